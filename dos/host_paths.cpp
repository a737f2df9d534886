/*
 * Maps DOS drives and paths onto host folders. DriveFolder gives the folder behind a letter,
 * SplitDosName cuts a name into its parts, and WalkFolders follows the folder parts down from a
 * root, listing each level to find the host's spelling. ListDosEntries returns one entry for each
 * DOS name in sorted order, and FindEntry's binary search depends on that order.
 */
#include "dos/host_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "dos/dos_case.h"
#include "dos/host_errors.h"
#include "dos/host_names.h"
#include "dos/host_resolve.h"

namespace bootline {
namespace {

constexpr std::string_view kDriveVariablePrefix = "BOOTLINE_DRIVE_";

// A link to a folder counts, since stat follows links; a failed stat counts as no folder.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Of two host names that DOS sees as one, the first in byte order; that is
// the upper-case one when there is one, since A to Z come before a to z.
bool Preferred(const HostEntry& candidate, const HostEntry& held) {
  return candidate.host_name < held.host_name;
}

void Keep(std::map<std::string, HostEntry>& by_dos_name, HostEntry entry) {
  // try_emplace gets a copy, so `entry` is still whole for the comparison and the move. If
  // README.TXT and readme.txt share a DOS name, README.TXT stays whichever readdir gives first, as
  // R (0x52) sorts before r (0x72).
  auto [it, inserted] = by_dos_name.try_emplace(entry.dos_name, entry);
  if (!inserted && Preferred(entry, it->second)) it->second = std::move(entry);
}

}  // namespace

// A missing folder comes back from the host as a missing file, which DOS tells apart; other
// failures pass unchanged.
DosStatus FolderStatus(const DosStatus& status) {
  if (status.error == DosError::kFileNotFound) return DosStatus::Error(DosError::kPathNotFound);
  return status;
}

DosResult<std::string> DriveFolder(const VariableLookup& lookup,
                                   const std::string& working_directory, char letter) {
  letter = DosUpperCase(letter);
  if (letter < 'A' || letter > 'Z') return {{}, DosStatus::Error(DosError::kInvalidDrive)};
  std::optional<std::string> folder = lookup(std::string(kDriveVariablePrefix) + letter);
  // Only an unset variable lets C fall back on the working directory: one set to an empty string
  // makes even C an invalid drive below.
  if (!folder && letter == 'C') {
    // A working directory that cannot be named (removed while the shell stood
    // in it) is a folder that is not there: drive C with no disk in it.
    if (working_directory.empty())
      return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
    folder = working_directory;
  }
  if (!folder || folder->empty()) return {{}, DosStatus::Error(DosError::kInvalidDrive)};
  if (!IsFolder(*folder)) return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  return {*folder, DosStatus::Ok()};
}

NameParts SplitDosName(std::string_view name) {
  NameParts parts;
  if (name.size() >= 2 && name[1] == ':') {
    parts.drive = name[0];
    name.remove_prefix(2);
  }
  // Just one leading separator goes, so \DOS and DOS split alike; a doubled separator leaves an
  // empty component in `folders`.
  if (!name.empty() && IsPathSeparator(name.front())) name.remove_prefix(1);
  std::string component;
  for (char c : name) {
    if (!IsPathSeparator(c)) {
      component += c;
      continue;
    }
    parts.folders.push_back(std::move(component));
    component.clear();
  }
  parts.last = std::move(component);
  return parts;
}

DosResult<std::vector<HostEntry>> ListDosEntries(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return {{}, StatusFromErrno(errno, HostSide::kLookup)};
  std::map<std::string, HostEntry> by_dos_name;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* item = readdir(dir.get());
    if (item == nullptr) break;
    if (std::optional<std::string> dos_name = DosNameOfHostEntry(item->d_name)) {
      Keep(by_dos_name, HostEntry{item->d_name, std::move(*dos_name)});
    }
  }
  if (errno != 0) return {{}, StatusFromErrno(errno, HostSide::kRead)};
  std::vector<HostEntry> entries;
  // The map is walked in key order, which gives the sorting FindEntry needs.
  for (auto& [dos_name, entry] : by_dos_name) entries.push_back(std::move(entry));
  return {std::move(entries), DosStatus::Ok()};
}

std::optional<HostEntry> FindEntry(const std::vector<HostEntry>& entries,
                                   std::string_view dos_name) {
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), dos_name,
      [](const HostEntry& entry, std::string_view name) { return entry.dos_name < name; });
  // lower_bound stops at the first name not less than the one sought, which may be a different
  // name.
  if (it == entries.end() || it->dos_name != dos_name) return std::nullopt;
  return *it;
}

DosResult<std::string> WalkFolders(const std::string& root,
                                   const std::vector<std::string>& folders) {
  std::string path = root;
  for (const std::string& component : folders) {
    DosResult<std::vector<HostEntry>> listing = ListDosEntries(path);
    if (!listing.ok()) return {{}, FolderStatus(listing.status)};
    const std::optional<std::string> dos_name = DosNameOfComponent(component);
    const std::optional<HostEntry> entry =
        dos_name ? FindEntry(listing.value, *dos_name) : std::nullopt;
    // The check is against `root`, not `path`: a link may lead to another folder of the drive, but
    // not out of it.
    std::optional<std::string> real =
        entry ? ResolveInside(root, path + "/" + entry->host_name) : std::nullopt;
    if (!real || !IsFolder(*real)) return {{}, DosStatus::Error(DosError::kPathNotFound)};
    // The next component is looked up under the real path, with links already followed.
    path = std::move(*real);
  }
  return {std::move(path), DosStatus::Ok()};
}

}  // namespace bootline
