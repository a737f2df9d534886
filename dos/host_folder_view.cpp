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
namespace {

// `real` is where the entry at `path` leads.
DosStatus RemoveEntry(const std::string& path, const std::string& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return AccessDenied();
  if (HasAny(AttributesAt(real, st), FileAttributes::kReadOnly)) return AccessDenied();
  if (::unlink(path.c_str()) == 0) return DosStatus::Ok();
  return StatusFromErrno(errno, errno == EIO ? HostSide::kWrite : HostSide::kLookup);
}

}  // namespace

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

DosStatus DeleteNamedIn(const FolderView& view) {
  const std::optional<HostEntry> entry = view.Named();
  const std::optional<std::string> real = entry ? ResolveEntry(view, *entry) : std::nullopt;
  if (!real) return DosStatus::Error(DosError::kFileNotFound);
  if (DosStatus removed = RemoveEntry(view.PathOf(*entry), *real); !removed.ok()) return removed;
  return SyncFolderAt(view.folder);
}

}  // namespace bootline
