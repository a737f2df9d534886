#include "dos/host/host_attributes.h"

#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "dos/host/host_errors.h"
#include "dos/little_endian.h"

namespace bootline {
namespace {

// A user.DOSATTRIB value is read into this many bytes first.
constexpr std::size_t kFirstTry = 256;
constexpr std::uint8_t kStoredBits = 0x07;  // read-only, hidden, system
constexpr std::string_view kArchiveText = "0x20";
constexpr std::size_t kTimeOffset = 22;
constexpr std::size_t kDateOffset = 24;
constexpr std::size_t kSizeOffset = 26;
constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;

std::optional<unsigned> HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  return std::nullopt;
}

// Samba's binary form: the text, then the record that the version names.
// Each record's fixed part in bytes, and whether its first word is the valid
// flags (versions 3 to 5) or the attributes come after a flags word that
// means something else (version 2) or first (version 1).
struct RecordLayout {
  std::size_t size;
  std::size_t attrib_offset;
  bool has_valid_flags;
};
constexpr std::array<RecordLayout, 5> kRecordLayouts{{
    {40, 0, false},  // 1: attrib, ea_size, size, alloc_size, create and change times
    {52, 4, false},  // 2: flags, attrib, ea_size, sizes, three times (then a name)
    {44, 4, true},   // 3: valid_flags, attrib, ea_size, sizes, create and change times
    {24, 4, true},   // 4: valid_flags, attrib, itime, create time
    {16, 4, true},   // 5: valid_flags, attrib, create time
}};
constexpr std::uint32_t kValidAttrib = 0x1;

std::uint32_t LittleEndianAt(std::span<const std::uint8_t> bytes, std::size_t offset,
                             std::size_t width) {
  return GetLittleEndian(bytes.subspan(offset, width));
}

constexpr std::size_t RoundUp(std::size_t offset, std::size_t unit) {
  return (offset + unit - 1) / unit * unit;
}

// Where the parts of a value in the binary form lie: the text ends at
// `text_end` (its zero byte), the two version words at `version_at`, the
// record at `record_at`.
struct RecordPlace {
  std::size_t text_end;
  std::size_t version_at;
  std::size_t record_at;
  const RecordLayout* layout;
};

std::optional<RecordPlace> LocateRecord(std::span<const std::uint8_t> value) {
  const auto text_end = std::find(value.begin(), value.end(), std::uint8_t{0});
  if (text_end == value.end()) return std::nullopt;
  const std::size_t text_size = std::size_t(text_end - value.begin());
  const std::size_t version_at = RoundUp(text_size + 1, 2);
  if (version_at + 4 > value.size()) return std::nullopt;
  const std::uint32_t version = LittleEndianAt(value, version_at, 2);
  if (version < 1 || version > kRecordLayouts.size()) return std::nullopt;
  if (LittleEndianAt(value, version_at + 2, 2) != version) return std::nullopt;
  const std::size_t record_at = RoundUp(version_at + 4, 4);
  const RecordLayout& layout = kRecordLayouts[version - 1];
  if (record_at + layout.size > value.size()) return std::nullopt;
  return RecordPlace{text_size, version_at, record_at, &layout};
}

// Whether the record holds the attributes at all.
bool HoldsAttributes(std::span<const std::uint8_t> value, const RecordPlace& place) {
  return !place.layout->has_valid_flags ||
         (LittleEndianAt(value, place.record_at, 4) & kValidAttrib) != 0;
}

// What the binary form says: no such form (nullopt), or its attributes,
// which a record whose valid flags leave them out does not hold.
struct BinaryValue {
  std::optional<FileAttributes> attributes;
};

std::optional<BinaryValue> ParseBinary(std::span<const std::uint8_t> value) {
  const std::optional<RecordPlace> place = LocateRecord(value);
  if (!place) return std::nullopt;
  if (!HoldsAttributes(value, *place)) return BinaryValue{};
  // DOS keeps the low byte of the 32-bit attributes.
  const auto bits =
      std::uint8_t(LittleEndianAt(value, place->record_at + place->layout->attrib_offset, 4));
  return BinaryValue{FileAttributes(bits)};
}

std::optional<FileAttributes> ParseHexText(std::span<const std::uint8_t> value) {
  if (value.size() < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) {
    return std::nullopt;
  }
  unsigned low_bits = 0;
  std::size_t digits = 0;
  for (; 2 + digits < value.size(); ++digits) {
    const std::optional<unsigned> digit = HexDigit(value[2 + digits]);
    if (!digit) break;
    low_bits = ((low_bits << 4) | *digit) & 0xFFu;
  }
  if (digits == 0) return std::nullopt;
  return FileAttributes(std::uint8_t(low_bits));
}

// How many hex digits follow the "0x" (or "0X") that `text` begins with; 0
// when it begins with none.
std::size_t HexDigitCount(std::span<const std::uint8_t> text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
  std::size_t digits = 0;
  while (2 + digits < text.size() && HexDigit(text[2 + digits])) ++digits;
  return digits;
}

// `text`, which holds a hex number of `digits` digits after its "0x", with
// the archive bit (20h) set and every other byte kept: the bit lies in the
// last digit but one, and a lone digit gets a "2" before it. A new letter
// takes the case of the letters there are.
std::vector<std::uint8_t> HexTextWithArchive(std::span<const std::uint8_t> text,
                                             std::size_t digits) {
  std::vector<std::uint8_t> result(text.begin(), text.end());
  const auto first = result.begin() + 2;
  const auto last = first + std::ptrdiff_t(digits);
  if (digits == 1) {
    result.insert(first, std::uint8_t('2'));
    return result;
  }
  const bool upper = std::any_of(first, last, [](std::uint8_t c) { return c >= 'A' && c <= 'F'; });
  std::uint8_t& digit = *(last - 2);
  const unsigned marked = *HexDigit(digit) | 0x2u;
  if (marked < 10) {
    digit = std::uint8_t('0' + marked);
  } else {
    digit = std::uint8_t((upper ? 'A' : 'a') + (marked - 10));
  }
  return result;
}

// A record's text: a hex text gets the archive bit too, any other text stays.
std::vector<std::uint8_t> RecordTextWithArchive(std::span<const std::uint8_t> text) {
  const std::size_t digits = HexDigitCount(text);
  if (digits > 0 && 2 + digits == text.size()) return HexTextWithArchive(text, digits);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The binary form with the archive bit set in the record's attributes, every
// other field byte for byte. A record whose valid flags leave the attributes
// out holds none: it gets the flag and the archive bit alone. A text that
// grows moves the version and the record to their alignment.
std::vector<std::uint8_t> RecordWithArchive(std::span<const std::uint8_t> value,
                                            const RecordPlace& place) {
  const std::vector<std::uint8_t> text = RecordTextWithArchive(value.first(place.text_end));
  std::vector<std::uint8_t> result;
  std::size_t record_at = place.record_at;
  if (text.size() == place.text_end) {
    result.assign(value.begin(), value.end());
    std::copy(text.begin(), text.end(), result.begin());
  } else {
    result = text;
    result.push_back(0);
    result.resize(RoundUp(result.size(), 2), 0);
    result.insert(result.end(), value.begin() + std::ptrdiff_t(place.version_at),
                  value.begin() + std::ptrdiff_t(place.version_at + 4));
    result.resize(RoundUp(result.size(), 4), 0);
    record_at = result.size();
    result.insert(result.end(), value.begin() + std::ptrdiff_t(place.record_at), value.end());
  }
  const std::span<std::uint8_t> attrib =
      std::span(result).subspan(record_at + place.layout->attrib_offset, 4);
  const auto archive = std::uint8_t(FileAttributes::kArchive);
  if (HoldsAttributes(value, place)) {
    attrib[0] |= archive;
  } else {
    result[record_at] |= kValidAttrib;
    PutLittleEndian(attrib, archive);
  }
  return result;
}

// Whether a failed read of the value means only that the file has none: no
// value, a file system that keeps none, or one the process may not read.
bool MeansNoValue(int error) {
  return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP || error == EACCES ||
         error == EPERM;
}

// The whole value of user.DOSATTRIB of the entry at `path` (followed through
// links): its size asked first, then its bytes; empty when there is none. A
// failure to read it (a failing disk) is said, never taken for no value: a
// hidden file must not pass for an ordinary one.
DosResult<std::vector<std::uint8_t>> ReadDosAttrib(const std::string& path) {
  // Most values fit a small buffer: one call reads them.
  std::vector<std::uint8_t> value(kFirstTry);
  if (const ssize_t read = getxattr(path.c_str(), kDosAttribName, value.data(), value.size());
      read >= 0) {
    value.resize(std::size_t(read));
    return {std::move(value), DosStatus::Ok()};
  }
  if (errno != ERANGE) {
    if (MeansNoValue(errno)) return {{}, DosStatus::Ok()};
    return {{}, StatusFromErrno(errno, HostSide::kRead, "getxattr user.DOSATTRIB")};
  }
  for (;;) {
    const ssize_t size = getxattr(path.c_str(), kDosAttribName, nullptr, 0);
    if (size == 0) return {{}, DosStatus::Ok()};
    if (size > 0) {
      value.resize(std::size_t(size));
      const ssize_t read = getxattr(path.c_str(), kDosAttribName, value.data(), value.size());
      if (read >= 0) {
        value.resize(std::size_t(read));
        return {std::move(value), DosStatus::Ok()};
      }
      if (errno == ERANGE) continue;  // the value grew in between
    }
    if (MeansNoValue(errno)) return {{}, DosStatus::Ok()};
    return {{}, StatusFromErrno(errno, HostSide::kRead, "getxattr user.DOSATTRIB")};
  }
}

FileAttributes Combine(std::optional<FileAttributes> stored, const struct stat& st) {
  std::uint8_t bits = std::uint8_t(stored.value_or(FileAttributes::kNormal)) & kStoredBits;
  if ((st.st_mode & S_IWUSR) == 0) bits |= std::uint8_t(FileAttributes::kReadOnly);
  const FileAttributes kind =
      S_ISDIR(st.st_mode) ? FileAttributes::kDirectory : FileAttributes::kArchive;
  return FileAttributes(bits) | kind;
}

// The time and date are 16-bit fields of the find-data area, the size 32-bit.
void PutField(FindArea& area, std::size_t offset, std::size_t width, std::uint32_t value) {
  PutLittleEndian(std::span(area.bytes).subspan(offset, width), value);
}

// A modification time in DOS form: both 0 outside 1980 to 2107.
DosStamp DosStampOf(std::int64_t seconds_since_epoch) {
  const std::time_t when = std::time_t(seconds_since_epoch);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  const int year = local.tm_year + 1900;
  if (year < kFirstDosYear || year > kLastDosYear) return {};
  DosStamp stamp;
  stamp.time = std::uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  stamp.date =
      std::uint16_t(((year - kFirstDosYear) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  return stamp;
}

}  // namespace

std::optional<FileAttributes> ParseDosAttrib(std::span<const std::uint8_t> value) {
  if (const std::optional<BinaryValue> binary = ParseBinary(value)) return binary->attributes;
  return ParseHexText(value);
}

std::vector<std::uint8_t> DosAttribWithArchive(std::span<const std::uint8_t> value) {
  if (const std::optional<RecordPlace> place = LocateRecord(value)) {
    return RecordWithArchive(value, *place);
  }
  if (const std::size_t digits = HexDigitCount(value); digits > 0) {
    return HexTextWithArchive(value, digits);
  }
  return std::vector<std::uint8_t>(kArchiveText.begin(), kArchiveText.end());
}

DosResult<FileAttributes> AttributesAt(const std::string& path, const struct stat& st) {
  const DosResult<std::vector<std::uint8_t>> value = ReadDosAttrib(path);
  if (!value.ok()) return {{}, value.status};
  return {Combine(ParseDosAttrib(value.value), st), DosStatus::Ok()};
}

FoundEntry FoundEntryOf(std::string dos_name, FileAttributes attributes, const struct stat& st) {
  FoundEntry entry;
  entry.dos_name = std::move(dos_name);
  entry.attributes = attributes;
  entry.stamp = DosStampOf(st.st_mtime);
  if (!S_ISDIR(st.st_mode)) {
    entry.size = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(st.st_size),
                                                       std::numeric_limits<std::uint32_t>::max()));
  }
  return entry;
}

void FillFindArea(FindArea& area, const FoundEntry& entry) {
  std::fill(area.bytes.begin() + FindArea::kAttributeOffset, area.bytes.end(), 0);
  area.bytes[FindArea::kAttributeOffset] = std::uint8_t(entry.attributes);
  PutField(area, kTimeOffset, 2, entry.stamp.time);
  PutField(area, kDateOffset, 2, entry.stamp.date);
  PutField(area, kSizeOffset, 4, entry.size);
  const std::size_t room = area.bytes.size() - FindArea::kNameOffset - 1;
  std::copy_n(entry.dos_name.begin(), std::min(room, entry.dos_name.size()),
              area.bytes.begin() + FindArea::kNameOffset);
}

}  // namespace bootline
