// Host paths kept inside a drive's folder. Names are found among the entries
// of the drive's own folders, but an entry may be a symbolic link: one whose
// target stays inside the drive is followed, as a file server follows it; one
// that leads out of the drive, dangles or loops stands for no file at all.
#pragma once

#include <optional>
#include <string>

#include "dos/dos_services.h"
#include "dos/host_fd.h"

namespace bootline {

/// The real path of the drive folder `folder` (links resolved); nullopt
/// when it cannot be resolved.
std::optional<std::string> RealDriveRoot(const std::string& folder);

/// Where the host path `path` really leads (every link resolved), when that
/// is `root` (a real drive root) or a path below it; nullopt when it leads
/// out of the drive, dangles or loops.
std::optional<std::string> ResolveInside(const std::string& root, const std::string& path);

/// Opens `real`, a real path inside `root` as ResolveInside gives it, one
/// component at a time from the root, none of them followed if it is a link
/// by now: nothing swapped in after the resolution can lead the open out of
/// the drive. `flags` are open(2)'s for the last component. The errno of the
/// first open that fails.
/// `root_fd`, when it is not -1, is `root` open already: the walk starts there.
DosResult<HostFd> OpenBeneath(const std::string& root, const std::string& real, int flags,
                              int root_fd = -1);

}  // namespace bootline
