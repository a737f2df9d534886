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

/// Makes an empty replacement for `target_name` in `folder` (freshly
/// opened), open for writing, its name beginning with `own_prefix`: with the
/// permission bits, owner and group of `ownership` where the process may set
/// them (the host's defaults when there is none), and marked for archiving,
/// as DOS marks every file it writes.
DosResult<OpenHostFile> MakeReplacement(HostFd folder, std::string_view own_prefix,
                                        const std::string& target_name,
                                        const std::optional<FileOwnership>& ownership,
                                        Leftovers leftovers);

/// Syncs `file`, a replacement, renames it over its target and syncs the
/// folder; closes it. On a failure before the rename it is abandoned.
DosStatus CommitHostReplacement(OpenHostFile& file);

/// Removes every replacement of another process than the one whose names
/// begin with `own_prefix` from the open folder `folder`, whose names are
/// `items`; what cannot be removed stays.
void RemoveLeftoverReplacements(const HostFd& folder, const std::vector<FolderItem>& items,
                                std::string_view own_prefix);

}  // namespace bootline
