/*
 * Filters a folder listing into the matches of one search and packs the search's state into the
 * find-data area. The area carries only a search number and an index, not the matches themselves,
 * so the caller must keep the returned list and store an advanced mark after each step.
 */
#include "platform/host_search.h"

#include <sys/stat.h>

#include <algorithm>

namespace bootline {
namespace {

constexpr std::size_t kDriveOffset = 0;
constexpr std::size_t kPatternOffset = 1;
constexpr std::size_t kMaskOffset = 12;
constexpr std::size_t kSearchOffset = 13;
constexpr std::size_t kNextOffset = 17;
constexpr FileAttributes kSpecialBits =
    FileAttributes::kHidden | FileAttributes::kSystem | FileAttributes::kDirectory;

// Lowest byte first, whatever the host's byte order: 0x0102 is stored as 02 01 00 00.
void Put32(FindArea& area, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) area.bytes[offset + i] = std::uint8_t(value >> (8 * i));
}

std::uint32_t Get32(const FindArea& area, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t(area.bytes[offset + i]) << (8 * i);
  return value;
}

}  // namespace

bool MaskAdmits(FileAttributes mask, FileAttributes attributes) {
  if (mask == FileAttributes::kVolumeLabel) return false;
  const std::uint8_t special = std::uint8_t(attributes & kSpecialBits);
  // One special bit missing from the mask is enough to refuse: a hidden folder under kHidden alone
  // leaves kDirectory over.
  return (special & ~std::uint8_t(mask)) == 0;
}

std::vector<FoundEntry> CollectMatches(const std::string& folder,
                                       const std::vector<HostEntry>& entries,
                                       const FcbName& pattern, FileAttributes mask) {
  std::vector<FoundEntry> found;
  for (const HostEntry& entry : entries) {
    if (!FcbMatches(pattern, FcbOfDosName(entry.dos_name))) continue;
    const std::string path = folder + "/" + entry.host_name;
    struct stat st {};
    // stat follows symbolic links, so a link is judged by its target and a dangling one is
    // skipped.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    const FileAttributes attributes = AttributesAt(path, st);
    if (MaskAdmits(mask, attributes)) found.push_back(FoundEntryOf(entry.dos_name, attributes, st));
  }
  return found;
}

void StoreSearchTemplate(FindArea& area, char drive, const FcbName& pattern, FileAttributes mask) {
  area.bytes[kDriveOffset] = std::uint8_t(drive);
  std::copy(pattern.begin(), pattern.end(), area.bytes.begin() + kPatternOffset);
  area.bytes[kMaskOffset] = std::uint8_t(mask);
}

// Leaves bytes 0 to 12 alone, so a mark can be advanced or cleared without touching the template.
void StoreSearchMark(FindArea& area, SearchMark mark) {
  Put32(area, kSearchOffset, mark.search);
  Put32(area, kNextOffset, mark.next);
}

SearchMark ReadSearchMark(const FindArea& area) {
  return {Get32(area, kSearchOffset), Get32(area, kNextOffset)};
}

}  // namespace bootline
