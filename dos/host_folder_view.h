// The host folder that a DOS name's last component is in, listed as DOS sees
// it.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"
#include "dos/host_paths.h"

namespace bootline {

/// What a process knows of an entry it looked at: its status (links
/// followed) and its DOS attributes.
struct EntryFacts {
  struct stat st {};
  FileAttributes attributes = FileAttributes::kNormal;
};

/// What a process keeps of a drive while it holds it (see KeptListings): the
/// drive's real root, its folders' listings, the facts of the entries it
/// looked at by real path, and the folders rid of leftover replacements. What
/// the process changes itself it forgets (Forget).
struct HeldDriveView {
  std::string root;
  KeptListings listings;
  std::map<std::string, EntryFacts> facts;
  std::set<std::string> cleaned;

  /// Forgets what the process knew of `folder` and of its entry `host_name`.
  void Forget(const std::string& folder, const std::string& host_name) {
    listings.erase(folder);
    facts.erase(folder + "/" + host_name);
  }
};

/// The facts of the entry at real path `real`: from `held` when it knows
/// them, else looked up (and kept there, when `held` is given).
DosResult<EntryFacts> FactsOf(const std::string& real, HeldDriveView* held);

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
/// listed because it is not there. `held`, when the name's drive is held,
/// is what the process keeps of it.
DosResult<FolderView> ViewFolder(const VariableLookup& lookup, const std::string& working_directory,
                                 std::string_view name, HeldDriveView* held = nullptr);

/// Where the entry at the view's `entry` leads inside the drive: its real
/// path, or nullopt for a link that leads out of the drive or dangles. An
/// entry that readdir calls a file or a folder is no link: it is where it
/// is listed, with nothing to look up.
std::optional<std::string> ResolveEntry(const FolderView& view, const HostEntry& entry);

}  // namespace bootline
