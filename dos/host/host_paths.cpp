/*
 * Turns DOS drive letters and names into pieces that can be looked up on the host, and host
 * folders into the lists DOS sees. A folder listing passes through two steps: raw directory
 * records become FolderItems, then these are reduced to one HostEntry for each DOS name, sorted.
 * The lookup by DOS name is a binary search and relies on that order. Nothing is kept between
 * calls.
 */
#include "dos/host/host_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "dos/descriptor.h"
#include "dos/dos_case.h"
#include "dos/dos_names.h"
#include "dos/host/host_errors.h"

namespace bootline {
namespace {

constexpr std::string_view kDriveVariablePrefix = "BOOTLINE_DRIVE_";

// A folder's names are read in pieces of this size: most folders in one.
constexpr std::size_t kFolderReadSize = 32 * 1024;

// Of two host names that DOS sees as one, the first in byte order; that is
// the upper-case one when there is one, since A to Z come before a to z.
bool Preferred(const HostEntry& candidate, const HostEntry& held) {
  return candidate.host_name < held.host_name;
}

void Keep(std::map<std::string, HostEntry>& by_dos_name, HostEntry entry) {
  // The entry is copied in, not moved, so it is still whole for the comparison when the name is
  // already held.
  auto [it, inserted] = by_dos_name.try_emplace(entry.dos_name, entry);
  if (!inserted && Preferred(entry, it->second)) it->second = std::move(entry);
}

}  // namespace

DosStatus FolderStatus(const DosStatus& status) {
  if (status.error == DosError::kFileNotFound) return AnsweredAs(status, DosError::kPathNotFound);
  return status;
}

DosResult<std::string> NamedDriveFolder(const VariableLookup& lookup,
                                        const std::string& working_directory, char letter) {
  letter = DosUpperCase(letter);
  if (letter < 'A' || letter > 'Z') {
    return {{}, DosStatus::Error(DosError::kInvalidDrive).Because("no such drive letter")};
  }
  const std::string variable = std::string(kDriveVariablePrefix) + letter;
  std::optional<std::string> folder = lookup(variable);
  // Only an unset variable lets C fall back to the working directory; one set to "" stays empty
  // and is refused below like any unnamed drive.
  if (!folder && letter == 'C') {
    // A working directory that cannot be named (removed while the shell stood
    // in it) is a folder that is not there: drive C with no disk in it.
    if (working_directory.empty()) {
      return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)
                      .BecauseAt("C: (the working directory, " + variable + " being unset)",
                                 "it has no name: removed while the shell stood in it?")};
    }
    folder = working_directory;
  }
  if (!folder || folder->empty()) {
    return {{}, DosStatus::Error(DosError::kInvalidDrive)
                    .BecauseAt(std::string{letter, ':'} + " (" + variable + ")",
                               "no folder or disk named for the drive")};
  }
  return {*folder, DosStatus::Ok()};
}

NameParts SplitDosName(std::string_view name) {
  NameParts parts;
  if (name.size() >= 2 && name[1] == ':') {
    parts.drive = name[0];
    name.remove_prefix(2);
  }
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

DosResult<std::vector<FolderItem>> ReadFolder(int fd) {
  std::vector<FolderItem> items;
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kFolderReadSize);
  for (;;) {
    // Each call goes on from the descriptor's own offset, so the caller must pass one that has not
    // been read yet.
    const ssize_t got = ::getdents64(fd, buffer.get(), kFolderReadSize);
    if (got == 0) break;
    // A failure part way drops the names already gathered: a partial listing is never returned.
    if (got < 0) return {{}, StatusFromErrno(errno, HostSide::kRead, "getdents64")};
    for (ssize_t at = 0; at < got;) {
      const auto* item = reinterpret_cast<const dirent64*>(buffer.get() + at);
      items.push_back(FolderItem{item->d_name, item->d_type});
      // Records vary in length, so the step is the record's own.
      at += item->d_reclen;
    }
  }
  return {std::move(items), DosStatus::Ok()};
}

std::vector<HostEntry> DosEntriesOf(const std::vector<FolderItem>& items) {
  std::map<std::string, HostEntry> by_dos_name;
  for (const FolderItem& item : items) {
    if (std::optional<std::string> dos_name = DosNameOfHostEntry(item.name)) {
      Keep(by_dos_name, HostEntry{item.name, std::move(*dos_name), item.type});
    }
  }
  std::vector<HostEntry> entries;
  entries.reserve(by_dos_name.size());
  for (auto& [dos_name, entry] : by_dos_name) entries.push_back(std::move(entry));
  return entries;
}

std::optional<HostEntry> FindEntry(const std::vector<HostEntry>& entries,
                                   std::string_view dos_name) {
  // The comparison is byte for byte, so the name must already be in the form the entries hold.
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), dos_name,
      [](const HostEntry& entry, std::string_view name) { return entry.dos_name < name; });
  // The search stops at the first name not less than the one sought: B among A and C lands on C,
  // which is no match.
  if (it == entries.end() || it->dos_name != dos_name) return std::nullopt;
  return *it;
}

}  // namespace bootline
