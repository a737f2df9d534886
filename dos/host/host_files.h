// Host files behind DOS handles: opening for reading with the DOS refusals,
// moving bytes, syncing and closing.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dos/descriptor.h"
#include "dos/dos_services.h"
#include "dos/handle_table.h"
#include "dos/host/host_drive.h"
#include "dos/host/host_read_ahead.h"

namespace bootline {

/// How a committed replacement took its target's place, and so how it can
/// be taken back.
enum class Placement : std::uint8_t {
  /// Not in its place (yet).
  kNone,
  /// The two names were swapped in one step: the file it replaced now stands
  /// under the replacement's own name until it is settled or put back.
  kSwapped,
  /// There was no file to replace.
  kNew,
  /// Where names cannot be swapped: the file it replaced was moved aside to
  /// the replacement's second name, and the replacement then took the
  /// target's name where nothing stood. The file moved aside is the way back.
  kMovedAside,
};

/// Which version of which entry a run saw: the entry's device and inode, its
/// size and modification time then, which a change of its data moves on, and
/// its change time, which no program can set back (a write that keeps the
/// size and sets the modification time back still moves it on).
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  bool operator==(const FileVersion&) const = default;
};

/// Whether `a` and `b` are one file with the same data, whatever their change
/// times: the run's own renames and links move a file's change time on.
bool SameData(const FileVersion& a, const FileVersion& b);

/// The version `st` tells.
FileVersion VersionOf(const struct stat& st);

/// A host file by its identity, whatever names lead to it: its device and
/// inode.
using FileId = std::pair<dev_t, ino_t>;

/// The identity `st` tells.
inline FileId IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

/// Where a replacement stands until its commit: the folder of the file it
/// replaces, its own host name there (one no DOS name matches) and the host
/// name it takes at the commit.
struct ReplacementPlace {
  /// The folder, open for reading (a folder's sync needs that).
  HostFd folder;
  std::string own_name;
  /// The replacement's own file, by its device and inode: the only file
  /// under its names that the run may remove as its own.
  FileId own{};
  /// Its size and modification time once synced, by which it is known where
  /// a file system numbers its files by name (a link gets a number of its
  /// own there).
  FileVersion own_version{};
  /// Where the file it replaces is kept while it is renamed over, where
  /// names cannot be swapped.
  std::string second_name;
  std::string target_name;
  /// The entry that must leave `target_name` when the replacement takes its
  /// place: the one the run read there, or looked at under its lock; none
  /// where nothing stood. Anything else there was put by another program
  /// since, and the commit is taken back.
  std::optional<FileVersion> replaced;
  Placement placement = Placement::kNone;
};

/// A replacement's bytes go to the host in writes of at least this many
/// (all but the last), not in the sizes DOS transfers them in.
constexpr std::size_t kWriteBatchSize = 64 * 1024;

/// Where a file open for reading was opened: its drive and its real place.
struct ReadSource {
  const HostDrive* drive = nullptr;
  RealPlace place;
};

/// One open host file; its descriptor closes with it.
///
/// A replacement (an OpenHostFile with `replacing`) goes through these
/// states; CommitReplacementFiles takes it from written to its end:
///
///   made --write--> written --carry--> carried --sync--> synced
///    |                                                     |
///    | closed, or a step failed:                           | put in place,
///    | abandoned (its file removed,                        | checked, its
///    | the target as it was)                               | folder synced
///    v                                                     v
///   abandoned            taken back <--a later failure-- placed
///                        (the file it replaced                |
///                        in its place again)       all placed |
///                                                             v
///                                                          settled
///                                                 (the file it replaced gone)
///
/// "Placed" is one of the placements: swapped (the replaced file under the
/// replacement's own name), moved aside (the replaced file under its second
/// name, the replacement at the target) or new. A commit settles all its
/// replacements, or takes back every one placed, the last first; a
/// take-back that fails leaves the replaced file under the replacement's
/// own or second name, never removed. Abandoning, settling and taking back
/// remove a name only where it holds the replacement's own file or the file
/// it replaced (RemoveOwn, RemoveIfItIs); another program's file that comes
/// under a name of the run's is given back its place or kept (KeptName).
struct OpenHostFile {
  HostFd fd;
  /// Bytes were written since it was last put on stable storage.
  bool unsynced = false;
  /// A replacement's bytes that wait to go to the host.
  std::vector<std::uint8_t> pending;
  /// How many of a replacement's bytes went to the host so far.
  off_t sent = 0;
  /// Why a replacement lost bytes on their way to the host, if it did: it
  /// can then never reach stable storage, nor be committed.
  DosStatus loss;
  /// A replacement that is neither committed nor abandoned yet.
  std::optional<ReplacementPlace> replacing;
  /// A file open for reading hands its bytes out through this.
  std::optional<ReadAhead> read_ahead;
  /// Where a file open for reading was opened.
  std::optional<ReadSource> source;
  /// A replacement still to be given what a file carries, once its bytes are
  /// written: the file it takes after, or none (a new file of its own).
  bool carry_due = false;
  std::optional<ReadSource> carried_from;
  /// The mode bits it may keep of what it carries: a backup that takes the
  /// start-up file's access keeps no group or other bit the old backup
  /// lacked.
  mode_t permitted_bits = 07777;
  /// Its status when it was opened or made: its device and inode.
  struct stat identity {};
  /// The DOS name it was opened under.
  std::string dos_name;
  /// Where it is, for a failure's cause: its DOS name and host path.
  std::string where;
};

/// The open files by DOS handle number.
using HostHandles = HandleTable<OpenHostFile>;

/// Reads until `buffer` is full or the file ends.
DosResult<std::size_t> ReadHostFile(OpenHostFile& file, std::span<std::uint8_t> buffer);
/// Writes `bytes`: fewer when the disk fills up. A replacement's bytes wait
/// until kWriteBatchSize of them have gathered (or its sync): a full disk
/// met while they go out shows as a count of 0, since a replacement that lost
/// any of its bytes is of no use.
DosResult<std::size_t> WriteHostFile(OpenHostFile& file, std::span<const std::uint8_t> bytes);
/// Writes the first `count` bytes of `from`, a file open for reading, to
/// `to`, after what waits in it: in the kernel where the host can, else by
/// reading and writing. kDiskFull when the disk fills up; a file that holds
/// fewer bytes than that by now is a read fault.
DosStatus CopyHostFile(OpenHostFile& from, std::uint64_t count, OpenHostFile& to);
/// Sends the bytes that wait in `file`, a replacement, to the host (kDiskFull
/// when there is no room for them); a replacement that lost bytes is refused
/// with the reason it lost them.
DosStatus FlushHostFile(OpenHostFile& file);
/// Sends the bytes that wait in `file` to the host and has the disk begin to
/// write them, without waiting for it (a replacement's sync comes with its
/// commit).
DosStatus StartSync(OpenHostFile& file);
/// Puts what was written to `file` on stable storage, the bytes that wait
/// first (kDiskFull when there is no room for them). A replacement that lost
/// bytes is refused with the reason it lost them.
DosStatus SyncHostFile(OpenHostFile& file);
/// Closes `file`; a replacement is abandoned: its host file is removed. The
/// descriptor is closed whatever fails.
DosStatus CloseHostFile(OpenHostFile& file);

/// Whether `st` is the replacement's own file: its device and inode, or
/// (where a file system numbers a link anew) its size and modification time.
bool IsOwnFile(const ReplacementPlace& place, const struct stat& st);
/// Removes `name` from the replacement's folder only where it names the
/// replacement's own file (IsOwnFile). 0, or the errno of a removal that
/// failed.
int RemoveOwn(const ReplacementPlace& place, const std::string& name);

/// Removes `name` from the open folder `folder` only where it names the file
/// `id` now: anything else under it is another program's, and stays. 0, or
/// the errno of a removal that failed.
int RemoveIfItIs(int folder, const std::string& name, FileId id);

/// Puts the entries of the open folder `folder` on stable storage.
DosStatus SyncFolder(const HostFd& folder);

}  // namespace bootline
