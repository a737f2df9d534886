/*
 * Turns what the host knows of a file into DOS find-data. The text of the extended attribute is
 * parsed for stored bits, Combine joins these with the file's status, FoundEntryOf adds time stamp
 * and size, and FillFindArea writes the result into the caller's area. Failures are not reported:
 * an attribute that cannot be read counts as no stored bits, and a time outside the DOS range
 * becomes zero.
 */
#include "dos/host_attributes.h"

#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "dos/little_endian.h"

namespace bootline {
namespace {

constexpr const char* kDosAttribName = "user.DOSATTRIB";
// Keeps a stored value from changing the kind of an entry: "0x10" or "0x20" adds nothing, since
// Combine takes those bits from the status.
constexpr std::uint8_t kStoredBits = 0x07;  // read-only, hidden, system
constexpr std::size_t kTimeOffset = 22;
constexpr std::size_t kDateOffset = 24;
constexpr std::size_t kSizeOffset = 26;
constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// `length` is what getxattr returned: -1 when the attribute is missing or longer than the buffer,
// and both count as nothing stored.
std::optional<std::uint8_t> StoredBits(const std::array<char, 64>& buffer, ssize_t length) {
  if (length <= 0) return std::nullopt;
  return ParseDosAttrib(std::string_view(buffer.data(), std::size_t(length)));
}

FileAttributes Combine(std::optional<std::uint8_t> stored, const struct stat& st) {
  std::uint8_t bits = stored.value_or(0) & kStoredBits;
  if ((st.st_mode & S_IWUSR) == 0) bits |= std::uint8_t(FileAttributes::kReadOnly);
  const FileAttributes kind =
      S_ISDIR(st.st_mode) ? FileAttributes::kDirectory : FileAttributes::kArchive;
  return FileAttributes(bits) | kind;
}

// The time and date are 16-bit fields of the find-data area, the size 32-bit.
void PutField(FindArea& area, std::size_t offset, std::size_t width, std::uint32_t value) {
  PutLittleEndian(std::span(area.bytes).subspan(offset, width), value);
}

}  // namespace

std::optional<std::uint8_t> ParseDosAttrib(std::string_view value) {
  if (value.size() < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) {
    return std::nullopt;
  }
  unsigned low_bits = 0;
  std::size_t digits = 0;
  for (std::size_t i = 2; i < value.size(); ++i, ++digits) {
    const std::optional<int> digit = HexDigit(value[i]);
    if (!digit) break;
    // Only the low byte is kept as digits come in: "0x122" goes 0x01, 0x12, 0x22.
    low_bits = ((low_bits << 4) | unsigned(*digit)) & 0xFFu;
  }
  if (digits == 0) return std::nullopt;
  return std::uint8_t(low_bits);
}

FileAttributes AttributesAt(const std::string& path, const struct stat& st) {
  std::array<char, 64> buffer{};
  return Combine(
      StoredBits(buffer, getxattr(path.c_str(), kDosAttribName, buffer.data(), buffer.size())), st);
}

FileAttributes AttributesOfOpenFile(int fd, const struct stat& st) {
  std::array<char, 64> buffer{};
  return Combine(StoredBits(buffer, fgetxattr(fd, kDosAttribName, buffer.data(), buffer.size())),
                 st);
}

DosStamp DosStampOf(std::int64_t seconds_since_epoch) {
  const std::time_t when = std::time_t(seconds_since_epoch);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  const int year = local.tm_year + 1900;
  // The date has seven bits for the year, 0 to 127 from 1980, so a year outside the range would
  // not fit.
  if (year < kFirstDosYear || year > kLastDosYear) return {};
  DosStamp stamp;
  stamp.time = std::uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  stamp.date =
      std::uint16_t(((year - kFirstDosYear) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  return stamp;
}

FoundEntry FoundEntryOf(std::string dos_name, FileAttributes attributes, const struct stat& st) {
  FoundEntry entry;
  entry.dos_name = std::move(dos_name);
  entry.attributes = attributes;
  entry.stamp = DosStampOf(st.st_mtime);
  if (!S_ISDIR(st.st_mode)) {
    // The cap comes before the narrowing; a file of 4 GiB and one byte would otherwise show a size
    // of 1.
    entry.size = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(st.st_size),
                                                       std::numeric_limits<std::uint32_t>::max()));
  }
  return entry;
}

void FillFindArea(FindArea& area, const FoundEntry& entry) {
  // Starts at the attribute byte so that the search state before it stays: StartSearch has stored
  // its template there by now. Clearing the rest also supplies the zero after the name.
  std::fill(area.bytes.begin() + FindArea::kAttributeOffset, area.bytes.end(), 0);
  area.bytes[FindArea::kAttributeOffset] = std::uint8_t(entry.attributes);
  PutField(area, kTimeOffset, 2, entry.stamp.time);
  PutField(area, kDateOffset, 2, entry.stamp.date);
  PutField(area, kSizeOffset, 4, entry.size);
  // One byte is held back for that zero; a name longer than the room is cut.
  const std::size_t room = area.bytes.size() - FindArea::kNameOffset - 1;
  std::copy_n(entry.dos_name.begin(), std::min(room, entry.dos_name.size()),
              area.bytes.begin() + FindArea::kNameOffset);
}

}  // namespace bootline
