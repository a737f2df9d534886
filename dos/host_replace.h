// Files written whole and put in place in one step. A replacement is made
// new beside the file it replaces, under a host name that begins with a dot
// (so no DOS name matches it and no listing shows it), written, put on
// stable storage, and renamed over its target; the folder is then synced so
// that the rename lasts. Until the rename the target is untouched; after it
// the target is the whole new file. A replacement that a dead process left
// behind is removed by the next one that holds the drive.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"
#include "dos/host_fd.h"
#include "dos/host_files.h"
#include "dos/host_paths.h"

namespace bootline {

/// Every replacement's host name begins with this, then the process id, a
/// dot and the target's host name.
inline constexpr std::string_view kReplacementPrefix = ".bootline-";

/// How the names of the replacements of process `pid` begin.
std::string OwnReplacementPrefix(pid_t pid);

/// What a new file takes from the file it replaces: permission bits, owner
/// and group.
struct FileOwnership {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};
FileOwnership OwnershipOf(const struct stat& st);

/// Whether to remove leftover replacements from the folder first (only
/// while the drive is held, when none can be another run's).
enum class Leftovers : std::uint8_t { kKeep, kRemove };

/// What a replacement is to take the place of: a name in a folder, and
/// whether an entry stands there now.
struct ReplacementGoal {
  std::string target_name;
  bool target_exists = false;
};

/// Makes an empty replacement for `goal` in `folder` (freshly opened), open
/// for writing, its name beginning with `own_prefix`: with the permission
/// bits, owner and group of `ownership` where the process may set them (the
/// host's defaults when there is none), and marked for archiving, as DOS
/// marks every file it writes.
DosResult<OpenHostFile> MakeReplacement(HostFd folder, std::string_view own_prefix,
                                        const ReplacementGoal& goal,
                                        const std::optional<FileOwnership>& ownership,
                                        Leftovers leftovers);

/// How a committed replacement took its target's place, and so how it can
/// be taken back.
enum class Placing : std::uint8_t {
  /// The two names were swapped in one step: the file it replaced now stands
  /// under the replacement's own name until it is settled or put back.
  kSwapped,
  /// There was no file to replace.
  kNew,
  /// Renamed over its target, where the file system swaps no names: the
  /// file it replaced is gone.
  kRenamed,
};

/// A replacement in its target's place.
struct PlacedReplacement {
  ReplacementPlace place;
  Placing placing = Placing::kRenamed;
};

/// Syncs `file`, a replacement, puts it in its target's place and syncs the
/// folder; closes it. On a failure before it takes the place it is
/// abandoned, and the result holds no place. A failed sync of the folder
/// comes back with the place taken, so that the caller can put it back.
DosResult<std::optional<PlacedReplacement>> CommitHostReplacement(OpenHostFile& file);

/// Puts back the file `placed` replaced (or removes the new file where there
/// was none), as well as the file system allows, and syncs the folder.
void TakeBackReplacement(const PlacedReplacement& placed);

/// Lets the replacement stay: removes the file it replaced, kept till now.
void SettleReplacement(const PlacedReplacement& placed);

/// Removes every replacement of another process than the one whose names
/// begin with `own_prefix` from the open folder `folder`, whose names are
/// `items`; what cannot be removed stays.
void RemoveLeftoverReplacements(const HostFd& folder, const std::vector<FolderItem>& items,
                                std::string_view own_prefix);

}  // namespace bootline
