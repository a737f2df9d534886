// DOS attributes, time stamps and find-data of host entries.
//
// Read-only, hidden and system live in the extended attribute
// user.DOSATTRIB, in the hex-text form other DOS-serving hosts write ("0x2");
// a file whose owner write bit is clear is read-only too.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dos/dos_services.h"

namespace bootline {

/// The attribute bits of a user.DOSATTRIB value: its leading "0x" hex text,
/// which may be followed by a zero byte; nullopt for any other form.
std::optional<std::uint8_t> ParseDosAttrib(std::string_view value);

/// The attributes of the entry at `path` (followed through links) with
/// status `st`: read-only, hidden and system, and archive for a file or
/// directory for a folder.
FileAttributes AttributesAt(const std::string& path, const struct stat& st);
/// The same for an open file.
FileAttributes AttributesOfOpenFile(int fd, const struct stat& st);

/// A modification time in DOS form: both 0 outside 1980 to 2107.
struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosStamp DosStampOf(std::int64_t seconds_since_epoch);

/// One entry a search found, as find-data gives it.
struct FoundEntry {
  std::string dos_name;
  FileAttributes attributes = FileAttributes::kNormal;
  DosStamp stamp;
  std::uint32_t size = 0;
};

/// The entry of `st` under its DOS name; sizes beyond 32 bits are capped.
FoundEntry FoundEntryOf(std::string dos_name, FileAttributes attributes, const struct stat& st);

/// Bytes 21 to 42 of the area: attributes, time, date, size, name and zero.
void FillFindArea(FindArea& area, const FoundEntry& entry);

}  // namespace bootline
