// The MS-DOS services the program calls, as one interface.
//
// Everything above dos/ reaches files, drives and directories only through
// DosServices. HostDos (host_dos.h) serves them from host folders; tests put a
// fault-injecting double (fault_dos.h) in front of it at this boundary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
  kNoMoreFiles = 0x12,
  kSharingViolation = 0x20,
  kLockViolation = 0x21,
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
  kNoDirectoryRoom = 0x52,
};

/// How one DOS call came back: success, an error return, or a critical
/// condition that abandoned the call (the handler never retries).
struct DosStatus {
  DosError error = DosError::kNone;
  std::optional<CriticalCondition> critical;

  bool ok() const { return error == DosError::kNone && !critical; }
  static DosStatus Ok() { return {}; }
  static DosStatus Error(DosError e) { return {e, std::nullopt}; }
  static DosStatus Critical(CriticalCondition c) { return {DosError::kNone, c}; }
};

/// A value that a call gives on success, with its status.
template <typename T>
struct DosResult {
  T value{};
  DosStatus status;
  bool ok() const { return status.ok(); }
};

/// A DOS file handle.
enum class DosHandle : std::uint16_t {};

/// Access of an open (function 3Dh), always in compatibility sharing mode.
enum class OpenAccess : std::uint8_t { kRead = 0x00, kWrite = 0x01 };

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

/// The DOS version (function 30h).
struct DosVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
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

  /// Opens an existing file for `access` in compatibility sharing mode and
  /// gives its handle, positioned at the start (function 3Dh). Refusals:
  /// kFileNotFound, kPathNotFound, kTooManyOpenFiles, kAccessDenied (a folder,
  /// a read-only file opened for writing).
  virtual DosResult<DosHandle> Open(std::string_view name, OpenAccess access) = 0;
  /// Makes the file with these attributes, or cuts an existing one to length
  /// 0, and gives a handle open for reading and writing (function 3Ch).
  virtual DosResult<DosHandle> Create(std::string_view name, FileAttributes attributes) = 0;
  /// Reads up to `buffer.size()` bytes at the handle's position: the count
  /// read, 0 at the end of the file (function 3Fh).
  virtual DosResult<std::size_t> Read(DosHandle handle, std::span<std::uint8_t> buffer) = 0;
  /// Writes `bytes` at the handle's position: the count written, fewer than
  /// asked when the disk is full. An empty span cuts the file at its position
  /// (function 40h).
  virtual DosResult<std::size_t> Write(DosHandle handle, std::span<const std::uint8_t> bytes) = 0;
  /// Moves the handle's position to the end of its file (function 42h,
  /// method 2, distance 0).
  virtual DosStatus SeekToEnd(DosHandle handle) = 0;
  /// Closes the handle, which is free again whatever the answer (function
  /// 3Eh). Closing a file that was written commits it to stable storage, as
  /// the DOS close commits a file.
  virtual DosStatus Close(DosHandle handle) = 0;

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

  /// Removes the ordinary file `name` names (function 41h): kFileNotFound
  /// when there is none, kAccessDenied for a read-only file or a folder.
  virtual DosStatus Delete(std::string_view name) = 0;
  /// The extended error code of the last failed call (function 59h).
  virtual ExtendedError LastExtendedError() = 0;
  /// Writes every waiting disk buffer to its disk (function 0Dh).
  virtual void DiskReset() = 0;
};

}  // namespace bootline
