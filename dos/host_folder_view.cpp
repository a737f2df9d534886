#include "dos/host_folder_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "dos/host_attributes.h"
#include "dos/host_errors.h"
#include "dos/host_files.h"
#include "dos/host_names.h"

namespace bootline {
namespace {

DosStatus RemoveEntry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return DosStatus::Error(DosError::kAccessDenied);
  if (HasAny(AttributesAt(path, st), FileAttributes::kReadOnly)) {
    return DosStatus::Error(DosError::kAccessDenied);
  }
  if (::unlink(path.c_str()) == 0) return DosStatus::Ok();
  return StatusFromErrno(errno, errno == EIO ? HostSide::kWrite : HostSide::kLookup);
}

}  // namespace

std::optional<HostEntry> FolderView::Named() const {
  const std::optional<std::string> dos_name = DosNameOfComponent(parts.last);
  return dos_name ? FindEntry(entries, *dos_name) : std::nullopt;
}

DosResult<FolderView> ViewFolder(const VariableLookup& lookup, const std::string& working_directory,
                                 std::string_view name) {
  FolderView view{SplitDosName(name), {}, {}};
  DosResult<std::string> root = DriveFolder(lookup, working_directory, view.parts.drive);
  if (!root.ok()) return {{}, root.status};
  DosResult<std::string> folder = WalkFolders(root.value, view.parts.folders);
  if (!folder.ok()) return {{}, folder.status};
  DosResult<std::vector<HostEntry>> listing = ListDosEntries(folder.value);
  if (!listing.ok()) return {{}, FolderStatus(listing.status)};
  view.folder = std::move(folder.value);
  view.entries = std::move(listing.value);
  return {std::move(view), DosStatus::Ok()};
}

DosStatus DeleteNamedIn(const FolderView& view) {
  const std::optional<HostEntry> entry = view.Named();
  if (!entry) return DosStatus::Error(DosError::kFileNotFound);
  if (DosStatus removed = RemoveEntry(view.PathOf(*entry)); !removed.ok()) return removed;
  return SyncFolder(view.folder);
}

}  // namespace bootline
