// Drive folders by letter, prepared DOS names taken apart, and host folders
// listed as DOS sees them (host_drive.h walks names with these).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"
#include "dos/variable_lookup.h"

namespace bootline {

/// The host folder named for drive `letter` ('A' to 'Z', a to z accepted):
/// BOOTLINE_DRIVE_<LETTER>, or `working_directory` for an unset C; it may not
/// be there or be no folder. Error kInvalidDrive when there is no such
/// drive; Critical(kDriveNotReady) for an unset C when `working_directory` is
/// "" (the working directory could not be named).
DosResult<std::string> NamedDriveFolder(const VariableLookup& lookup,
                                        const std::string& working_directory, char letter);

/// A name taken apart: its drive, the folders on its path and its last
/// component ("" when it ends in a separator or names the root). A name
/// without "X:" is on the current drive, C; the current directory is the
/// root, so a path without a leading separator starts there too.
struct NameParts {
  char drive = 'C';
  std::vector<std::string> folders;
  std::string last;
};
NameParts SplitDosName(std::string_view name);

/// A host entry that DOS sees, under its DOS name.
struct HostEntry {
  std::string host_name;
  std::string dos_name;
  /// What readdir said the entry is (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN...).
  unsigned char type = 0;
};

/// One name that readdir gives, with its kind.
struct FolderItem {
  std::string name;
  unsigned char type = 0;
};

/// Every name in the folder open as `fd`, read from the folder's start in
/// large reads ("." and ".." included).
DosResult<std::vector<FolderItem>> ReadFolder(int fd);

/// The items that have DOS names, one for each DOS name (of names differing
/// in case only, the upper-case one, else the first in byte order), sorted
/// by DOS name byte for byte.
std::vector<HostEntry> DosEntriesOf(const std::vector<FolderItem>& items);

/// The answer for a folder that could not be listed: a folder that is not
/// there is a path not found.
DosStatus FolderStatus(const DosStatus& status);

/// The entry seen under `dos_name`, if any.
std::optional<HostEntry> FindEntry(const std::vector<HostEntry>& entries,
                                   std::string_view dos_name);

}  // namespace bootline
