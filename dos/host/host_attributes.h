// DOS attributes, time stamps and find-data of host entries.
//
// Read-only, hidden and system live in the extended attribute
// user.DOSATTRIB, which DOS-serving hosts write in one of two forms: the hex
// text "0x2" (emulators, and Samba before it wrote the binary form) or
// Samba's binary form. A file whose owner write bit is clear is read-only too.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"

namespace bootline {

/// The extended attribute that keeps a file's DOS attributes.
inline constexpr const char* kDosAttribName = "user.DOSATTRIB";

/// The DOS attribute byte that a user.DOSATTRIB value holds, or nullopt when
/// it holds none. Two forms are read:
/// - Samba's binary form: a text ended by a zero byte (empty, or the
///   attributes in hex), padding to an even offset, a 16-bit version and the
///   same number again, padding to a multiple of four, then the version's
///   record, little-endian. Versions 1 and 2 always hold the attributes;
///   versions 3, 4 and 5 only when bit 0 of their first word (the valid
///   flags) is set. This form wins whenever the bytes make a whole record.
/// - The hex text "0x..." (or "0X..."), with or without a zero byte and
///   whatever follows it; the low byte of its number counts.
std::optional<FileAttributes> ParseDosAttrib(std::span<const std::uint8_t> value);

/// `value`, a user.DOSATTRIB value, with the archive bit (20h) set, in the
/// form it had, as DOS marks every file it writes:
/// - the binary form stays a record of its version: the attribute field gets
///   20h and every other field (the creation time above all) stays byte for
///   byte; a record whose valid flags leave the attributes out gets the flag
///   and 20h alone. A leading hex text is updated too, and where it grows the
///   version and the record move to their alignment.
/// - a hex text stays a hex text in its own style, whatever follows its
///   digits kept: "0x2" gives "0x22", "0X1A" "0X3A", "0x22" stays.
/// - a value in neither form, an empty one among them, gives "0x20".
std::vector<std::uint8_t> DosAttribWithArchive(std::span<const std::uint8_t> value);

/// The attributes of the entry at `path` (followed through links) with
/// status `st`: read-only, hidden and system, and archive for a file or
/// directory for a folder. A value that cannot be read (a failing disk) is
/// the failure's status, not an ordinary file.
DosResult<FileAttributes> AttributesAt(const std::string& path, const struct stat& st);

/// A modification time in DOS form: both 0 outside 1980 to 2107.
struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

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
