#include "dos/host_folder_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "dos/host_attributes.h"
#include "dos/host_errors.h"
#include "dos/host_files.h"
#include "dos/host_names.h"
#include "dos/host_resolve.h"

namespace bootline {

std::optional<HostEntry> FolderView::Named() const {
  const std::optional<std::string> dos_name = DosNameOfComponent(parts.last);
  return dos_name ? FindEntry(entries, *dos_name) : std::nullopt;
}

std::optional<std::string> ResolveEntry(const FolderView& view, const HostEntry& entry) {
  return ResolveInside(view.root, view.PathOf(entry));
}

DosResult<FolderView> ViewFolder(const VariableLookup& lookup, const std::string& working_directory,
                                 std::string_view name) {
  FolderView view{SplitDosName(name), {}, {}, {}};
  DosResult<std::string> drive = DriveFolder(lookup, working_directory, view.parts.drive);
  if (!drive.ok()) return {{}, drive.status};
  std::optional<std::string> root = RealDriveRoot(drive.value);
  if (!root) return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  view.root = std::move(*root);
  DosResult<std::string> folder = WalkFolders(view.root, view.parts.folders);
  if (!folder.ok()) return {{}, folder.status};
  DosResult<std::vector<HostEntry>> listing = ListDosEntries(folder.value);
  if (!listing.ok()) return {{}, FolderStatus(listing.status)};
  view.folder = std::move(folder.value);
  view.entries = std::move(listing.value);
  return {std::move(view), DosStatus::Ok()};
}

}  // namespace bootline
