// The MS-DOS services the program calls, as one interface.
//
// Everything above dos/ reaches files, drives and directories only through
// DosServices. Two kinds serve them: HostDos (dos/host/host_dos.h) from host
// folders, FatDos (dos/fat/fat_dos.h) from the FAT volume on a disk
// image; DriveServices (dos/drives.h) sends each call to its drive's kind.
// Tests put a fault-injecting double (testing/fault_dos.h) in front of them
// at this boundary.
//
// The words of the house:
//   replacement  a file made new to take the place of the file a name
//                stands for (or of no file), written whole while the old one
//                stays untouched, and put in its place in one step at the
//                commit. Nothing is ever written into an existing file.
//   model        the file whose owner, mode and attributes a replacement
//                takes where it replaces no file (the backup's model is the
//                start-up file).
//   what a file carries
//                everything of a file but its bytes that a replacement must
//                keep: owner, group, mode, ACL, extended attributes, DOS
//                attributes (with the archive bit set, as DOS sets it).
//   hold         a run holds the files of its work (LockFiles): runs that
//                reach one file take turns, and what the run reads under
//                the hold is what decides its work.
//   place        a replacement takes its target's place: the two swapped
//                (a host folder) or the entry switched to the new data (an
//                image).
//   settle       once every replacement of a commit is in place, the files
//                they replaced go; nothing that fails then fails the commit.
//   take back    a commit that fails puts back, the last placed first, what
//                its replacements replaced, so that every file is as it was.
//   give up      a channel or replacement abandoned: its new file removed,
//                the file it was to replace untouched.
//   leftover     what a killed run left of its replacements (on a host
//                folder, a regular file under one of the program's dot
//                names; on an image, a record in a folder's free slot),
//                which the next run that holds the files removes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bootline {

/// Error codes that DOS calls answer with (the AX value on carry).
enum class DosError : std::uint8_t {
  kNone = 0x00,
  kInvalidFunction = 0x01,
  kFileNotFound = 0x02,
  kPathNotFound = 0x03,
  kTooManyOpenFiles = 0x04,
  kAccessDenied = 0x05,
  kInvalidHandle = 0x06,
  kInvalidAccess = 0x0C,
  kInvalidDrive = 0x0F,
  /// Names on two devices where one is needed (DOS's answer to a rename
  /// from one drive to another).
  kNotSameDevice = 0x11,
  kNoMoreFiles = 0x12,
  kSharingViolation = 0x20,
  kLockViolation = 0x21,
  /// The extended error "handle disk full" of DOS 4: no room left on the disk
  /// for what a call was to keep (a write gives a short count instead).
  kDiskFull = 0x27,
  /// Not a DOS code: a commit found that a file it was to replace is no
  /// longer the file the run read (another program replaced or changed it
  /// since). Nothing changed; the work may be done again on what stands now.
  /// Its extended error is a sharing violation.
  kFileChanged = 0xF0,
};

/// Codes that DOS hands the critical-error handler (interrupt 24h).
enum class CriticalCondition : std::uint8_t {
  kWriteProtected = 0x00,
  kUnknownUnit = 0x01,
  kDriveNotReady = 0x02,
  kUnknownCommand = 0x03,
  kDataError = 0x04,
  kBadRequest = 0x05,
  kSeekError = 0x06,
  kUnknownMedia = 0x07,
  kSectorNotFound = 0x08,
  kPrinterOutOfPaper = 0x09,
  kWriteFault = 0x0A,
  kReadFault = 0x0B,
  kGeneralFailure = 0x0C,
};

/// Extended error codes of function 59h that the failure tables look at.
enum class ExtendedError : std::uint8_t {
  kNone = 0x00,
  kSharingViolation = 0x20,
  kLockViolation = 0x21,
};

/// Why a call failed, in this machine's own terms, as the user is told it
/// once the run has ended: where (the DOS name and what it is on the host,
/// "C:\AUTOEXEC.BAT (/home/u/dos/AUTOEXEC.BAT)", once the services know it)
/// and what (the failing call and the system's text, "renameat2:
/// Input/output error", or the reason a refusal found). Made where the host's
/// answer becomes a DOS answer; the layers above only pass its line on.
struct FailureCause {
  std::string where;
  std::string what;
};

/// How one DOS call came back: success, an error return, or a critical
/// condition that abandoned the call (the handler never retries); a failure
/// may carry its cause.
struct DosStatus {
  DosError error = DosError::kNone;
  std::optional<CriticalCondition> critical;
  std::shared_ptr<const FailureCause> cause;

  bool ok() const { return error == DosError::kNone && !critical; }
  static DosStatus Ok() { return {}; }
  static DosStatus Error(DosError e) { return {e, std::nullopt, nullptr}; }
  static DosStatus Critical(CriticalCondition c) { return {DosError::kNone, c, nullptr}; }
  /// The same answer with `what` as its cause, unless it has one already.
  /// A success may carry one too: the cause of a short count (a full disk).
  DosStatus Because(std::string what) const;
  /// The same with a cause placed at `where` already.
  DosStatus BecauseAt(std::string where, std::string what) const;
};

/// The cause of a failure as one line ("" when it has none): its place, a
/// colon and what happened.
std::string CauseLine(const DosStatus& status);

/// `status` with its cause placed at `where` (a cause made for the purpose
/// where it has none), unless it was placed already: the call that failed
/// named a place of its own.
DosStatus PlacedAt(DosStatus status, std::string_view where);

/// `status` as the answer `error`, its cause kept.
DosStatus AnsweredAs(DosStatus status, DosError error);

/// Keeps the first failure: `first` takes `next` only while it is ok, so
/// that later steps are still carried out and the first one that failed is
/// the one reported, with its cause.
inline void KeepFirstFailure(DosStatus& first, const DosStatus& next) {
  if (first.ok()) first = next;
}

/// A value that a call gives on success, with its status.
template <typename T>
struct DosResult {
  T value{};
  DosStatus status;
  bool ok() const { return status.ok(); }
};

/// A DOS file handle.
enum class DosHandle : std::uint16_t {};

/// Directory-entry attribute bits.
enum class FileAttributes : std::uint8_t {
  kNormal = 0x00,
  kReadOnly = 0x01,
  kHidden = 0x02,
  kSystem = 0x04,
  kVolumeLabel = 0x08,
  kDirectory = 0x10,
  kArchive = 0x20,
};
constexpr FileAttributes operator|(FileAttributes a, FileAttributes b) {
  return FileAttributes(std::uint8_t(a) | std::uint8_t(b));
}
constexpr FileAttributes operator&(FileAttributes a, FileAttributes b) {
  return FileAttributes(std::uint8_t(a) & std::uint8_t(b));
}
constexpr bool HasAny(FileAttributes set, FileAttributes bits) {
  return (set & bits) != FileAttributes::kNormal;
}

/// The 43-byte find-data area that find first and find next fill. Bytes 0 to
/// 20 are the service's own search state; the name, ended by a zero byte,
/// starts at byte 30.
struct FindArea {
  static constexpr std::size_t kNameOffset = 30;
  static constexpr std::size_t kAttributeOffset = 21;
  std::array<std::uint8_t, 43> bytes{};

  /// The name field up to its zero byte ("AUTOEXEC.BAT").
  std::string Name() const;
};

/// The DOS version (function 30h): only its major number decides anything
/// here (sharing and extended errors from 3 on).
struct DosVersion {
  std::uint8_t major = 0;
};

/// The DOS services used by the program. Names passed in are prepared names:
/// drive letter, colon, full path from the root, upper case, 8.3 components.
/// No call ever prompts; a critical condition comes back in DosStatus. Each
/// call names the DOS function it stands for.
class DosServices {
 public:
  virtual ~DosServices() = default;

  /// The DOS version (function 30h); 3 or more has sharing and extended
  /// errors.
  virtual DosVersion Version() = 0;
  /// The current drive letter, 'A' to 'Z' (function 19h).
  virtual char CurrentDrive() = 0;
  /// Whether `drive` exists, asked as the free-space test (function 36h):
  /// ok, kInvalidDrive when it does not, or a critical condition when it is
  /// there but unusable.
  virtual DosStatus DriveExists(char drive) = 0;
  /// The path of the drive's current directory from its root, without a
  /// leading backslash ("" for the root, "DOS\UTIL" otherwise), or a refusal
  /// (function 47h).
  virtual DosResult<std::string> CurrentDirectory(char drive) = 0;

  /// Opens an existing file for reading in compatibility sharing mode and
  /// gives its handle, positioned at the start (function 3Dh, access 00h).
  /// Refusals: kFileNotFound, kPathNotFound, kTooManyOpenFiles, kAccessDenied
  /// (a folder, anything that is no regular file).
  virtual DosResult<DosHandle> Open(std::string_view name) = 0;
  /// Reads up to `buffer.size()` bytes at the handle's position: the count
  /// read, 0 at the end of the file (function 3Fh).
  virtual DosResult<std::size_t> Read(DosHandle handle, std::span<std::uint8_t> buffer) = 0;
  /// Writes `bytes` at the handle's position: the count written, fewer than
  /// asked when the disk is full (function 40h).
  virtual DosResult<std::size_t> Write(DosHandle handle, std::span<const std::uint8_t> bytes) = 0;
  /// Closes the handle, which is free again whatever the answer (function
  /// 3Eh). A replacement that was not committed is abandoned: its file is
  /// removed, and the file it was to replace stays as it was.
  virtual DosStatus Close(DosHandle handle) = 0;

  /// Files are never written in place: a file is written whole as a
  /// replacement, which takes the place of the file it replaces in one step
  /// when it is committed. This makes an empty replacement for the file
  /// `name` names (or for a new file of that name when there is none) and
  /// gives a handle open for writing; nothing that DOS lists changes until
  /// the commit. The replacement keeps the permissions and owner of the file
  /// it replaces; one with nothing to replace takes those of the file `model`
  /// names ("" for none). Refusals: kAccessDenied for a folder, anything that
  /// is no regular file and a read-only file; kFileNotFound for a hidden or
  /// system file; kPathNotFound for a name DOS cannot hold; kDiskFull,
  /// kTooManyOpenFiles and critical conditions.
  virtual DosResult<DosHandle> CreateReplacement(std::string_view name, std::string_view model) = 0;
  /// Puts the bytes written to the handle on stable storage (function 68h,
  /// commit file). A replacement's bytes reach it with their commit at the
  /// latest, before anything takes a place: a kind may only have the disk
  /// begin to write them here, so that the files of one commit are written
  /// side by side.
  virtual DosStatus CommitFile(DosHandle handle) = 0;
  /// Commits the replacements `handles` as one, in the order given: the
  /// bytes of every one reach stable storage first; then each takes the
  /// place of the file it replaces, and that place is made to last, the
  /// first before the second. The file each takes the place of must be the
  /// one the run read there (or found under its lock): kFileChanged where
  /// another program replaced or changed it since. On any refusal every one
  /// already in its place is put back, so that the files named are all as
  /// they were. Once all stand, the commit has succeeded: what fails after
  /// that (closing, removing the files replaced) is no failure. The files of
  /// one commit are of one kind of drive (host folders, which may be several
  /// drives, or one image): replacements on drives of two kinds are refused
  /// with kNotSameDevice before anything changes. Every handle is closed
  /// whatever the answer.
  virtual DosStatus CommitReplacements(std::span<const DosHandle> handles) = 0;

  /// Writes to replacement `to`, after the bytes written to it so far, the
  /// bytes that handle `from`, open for reading, has given so far from its
  /// file's start, as one Write of them would; the host copies them where it
  /// can. kDiskFull when the disk fills up (the replacement is of no use
  /// then), kInvalidHandle when `from` is no handle open for reading or `to`
  /// no replacement.
  virtual DosStatus CopyReadBytes(DosHandle from, DosHandle to) = 0;

  /// Waits until no other process holds any of the files the prepared names
  /// `names` reach (wherever each really is: another drive or name may reach
  /// the same file), then holds them until UnlockFiles or the end of the
  /// process, whichever comes first. What a process that died while holding
  /// them left behind of their replacements is removed.
  virtual DosStatus LockFiles(std::span<const std::string_view> names) = 0;
  /// Lets go of the files this process holds, if any.
  virtual void UnlockFiles() = 0;

  /// Makes `area` the transfer area that later searches fill (function 1Ah).
  /// The area must outlive the searches made with it.
  virtual void SetTransferArea(FindArea& area) = 0;
  /// Starts a search: the first entry matching `pattern` (wildcards allowed
  /// in its last component) that the attribute mask admits goes into the
  /// transfer area; kNoMoreFiles, kPathNotFound or a critical condition when
  /// there is none (function 4Eh).
  virtual DosStatus FindFirst(std::string_view pattern, FileAttributes mask) = 0;
  /// The next entry of the search the transfer area holds, into that area;
  /// kNoMoreFiles after the last (function 4Fh).
  virtual DosStatus FindNext() = 0;

  /// The extended error code of the last failed call (function 59h).
  virtual ExtendedError LastExtendedError() = 0;
  /// Writes every waiting disk buffer to its disk (function 0Dh).
  virtual void DiskReset() = 0;

  /// Where the prepared name `name` is on this machine, as a failure's cause
  /// tells the user: the name, and in brackets the host path or disk that
  /// holds it ("C:\AUTOEXEC.BAT (/home/u/dos/AUTOEXEC.BAT)"). Not a DOS
  /// service: the one text above this layer that tells of the host, and
  /// only to be shown.
  virtual std::string Whereabouts(std::string_view name) = 0;
};

}  // namespace bootline
