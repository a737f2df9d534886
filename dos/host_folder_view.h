// The host folder that a DOS name's last component is in, listed as DOS sees
// it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"
#include "dos/host_paths.h"

namespace bootline {

/// The folder a name's last component is in, and what DOS sees there.
struct FolderView {
  NameParts parts;
  /// The real path of the drive's folder.
  std::string root;
  /// The real path of the folder, inside `root`.
  std::string folder;
  std::vector<HostEntry> entries;

  std::string PathOf(const HostEntry& entry) const { return folder + "/" + entry.host_name; }
  /// The entry the last component names; nullopt when it names none or is
  /// no plain DOS name.
  std::optional<HostEntry> Named() const;
};

/// Resolves `name` on its drive down to the folder of its last component
/// and lists that folder: the drive's answer when it has no folder (or one
/// whose real path cannot be found: a drive with no disk in it),
/// kPathNotFound for a missing folder on the way or one that cannot be
/// listed because it is not there.
DosResult<FolderView> ViewFolder(const VariableLookup& lookup, const std::string& working_directory,
                                 std::string_view name);

/// Where the entry at the view's `entry` leads inside the drive: its real
/// path, or nullopt for a link that leads out of the drive or dangles.
std::optional<std::string> ResolveEntry(const FolderView& view, const HostEntry& entry);

}  // namespace bootline
