/*
 * Turns a DOS name into the listing of the host folder that holds its last component, and answers
 * questions about the entries there. ViewFolder finds the drive's root, walks the folders below it
 * and lists the last one; Named and ResolveEntry then read that view without changing it. A
 * HeldDriveView, when given, is filled on the way and spares later calls the same lookups.
 */
#include "dos/host_folder_view.h"

#include <dirent.h>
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
  // FindEntry searches by halves, so `entries` must stay sorted by DOS name.
  const std::optional<std::string> dos_name = DosNameOfComponent(parts.last);
  return dos_name ? FindEntry(entries, *dos_name) : std::nullopt;
}

DosResult<EntryFacts> FactsOf(const std::string& real, HeldDriveView* held) {
  if (held != nullptr) {
    if (const auto it = held->facts.find(real); it != held->facts.end()) {
      return {it->second, DosStatus::Ok()};
    }
  }
  EntryFacts facts;
  if (::stat(real.c_str(), &facts.st) != 0) return {{}, StatusFromErrno(errno, HostSide::kLookup)};
  const DosResult<FileAttributes> attributes = AttributesAt(real, facts.st);
  if (!attributes.ok()) return {{}, attributes.status};
  facts.attributes = attributes.value;
  // A failed stat or attribute lookup has returned by now, so failures are not kept and the next
  // call asks the host again.
  if (held != nullptr) held->facts.insert_or_assign(real, facts);
  return {facts, DosStatus::Ok()};
}

std::optional<std::string> ResolveEntry(const FolderView& view, const HostEntry& entry) {
  if (entry.type == DT_REG || entry.type == DT_DIR) return view.PathOf(entry);
  // Links come here, and so do entries whose type readdir left unknown.
  return ResolveInside(view.root, view.PathOf(entry));
}

DosResult<FolderView> ViewFolder(const VariableLookup& lookup, const std::string& working_directory,
                                 std::string_view name, HeldDriveView* held) {
  FolderView view{SplitDosName(name), {}, {}, {}};
  // An empty root means the drive is not resolved yet. Once it is set, the letter in `name` is not
  // looked at, so `held` must belong to that drive.
  if (held != nullptr && !held->root.empty()) {
    view.root = held->root;
  } else {
    DosResult<std::string> drive = DriveFolder(lookup, working_directory, view.parts.drive);
    if (!drive.ok()) return {{}, drive.status};
    std::optional<std::string> root = RealDriveRoot(drive.value);
    if (!root) return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
    view.root = std::move(*root);
    if (held != nullptr) held->root = view.root;
  }
  KeptListings* kept = held != nullptr ? &held->listings : nullptr;
  DosResult<std::string> folder = WalkFolders(view.root, view.parts.folders, kept);
  if (!folder.ok()) return {{}, folder.status};
  DosResult<std::vector<HostEntry>> listing = ListDosEntries(folder.value, kept);
  if (!listing.ok()) return {{}, FolderStatus(listing.status)};
  view.folder = std::move(folder.value);
  view.entries = std::move(listing.value);
  return {std::move(view), DosStatus::Ok()};
}

}  // namespace bootline
