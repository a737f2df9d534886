/*
 * Runs find first and find next over a folder's entries. Find first gathers all matches at once
 * into a list kept under a number, and writes that number and the index of the next match into the
 * find-data area. Find next works from these two alone and does not look at the folder again. A
 * list is dropped when find next runs past its end, or to keep no more than 64 of them.
 */
#include "dos/fat/image_search.h"

#include <algorithm>

#include "dos/little_endian.h"

namespace bootline {
namespace {

constexpr std::size_t kDriveOffset = 0;
constexpr std::size_t kPatternOffset = 1;
constexpr std::size_t kMaskOffset = 12;
constexpr std::size_t kSearchOffset = 13;
constexpr std::size_t kNextOffset = 17;
constexpr std::size_t kTimeOffset = 22;
constexpr std::size_t kDateOffset = 24;
constexpr std::size_t kSizeOffset = 26;
constexpr std::size_t kKeptSearches = 64;
constexpr FileAttributes kSpecialBits =
    FileAttributes::kHidden | FileAttributes::kSystem | FileAttributes::kDirectory;

void Put(FindArea& area, std::size_t offset, std::size_t width, std::uint32_t value) {
  PutLittleEndian(std::span(area.bytes).subspan(offset, width), value);
}

std::uint32_t Get(const FindArea& area, std::size_t offset) {
  return GetLittleEndian(std::span(area.bytes).subspan(offset, 4));
}

bool MaskAdmits(FileAttributes mask, FileAttributes attributes) {
  const bool label = HasAny(attributes, FileAttributes::kVolumeLabel);
  if (mask == FileAttributes::kVolumeLabel) return label;
  if (label) return false;
  const std::uint8_t special = std::uint8_t(attributes & kSpecialBits);
  // Read-only and archive bits never keep an entry out. A hidden system file (06h) under mask 02h
  // leaves 04h over, so it is refused.
  return (special & ~std::uint8_t(mask)) == 0;
}

void Fill(FindArea& area, const EntryFields& entry) {
  area.bytes[FindArea::kAttributeOffset] = std::uint8_t(entry.attributes);
  Put(area, kTimeOffset, 2, entry.time);
  Put(area, kDateOffset, 2, entry.date);
  Put(area, kSizeOffset, 4, entry.size);
  // Clears the whole name field first, so that a short name keeps no tail of a longer one before
  // it.
  std::fill(area.bytes.begin() + FindArea::kNameOffset, area.bytes.end(), 0);
  const std::string name = DosNameOfFcb(entry.name);
  std::copy(name.begin(), name.end(), area.bytes.begin() + FindArea::kNameOffset);
}

}  // namespace

DosStatus StartImageSearch(ImageSearches& searches, FindArea& area, char drive,
                           const FatFolder& folder, FatType type, std::string_view pattern,
                           FileAttributes mask) {
  // No search gets number 0, so after a failed find first, find next cannot go on with an older
  // search the area held.
  Put(area, kSearchOffset, 4, 0);
  const std::optional<FcbName> fcb = FcbOfPattern(pattern.empty() ? "*.*" : pattern);
  if (!fcb) return DosStatus::Error(DosError::kNoMoreFiles);
  std::vector<EntryFields> found;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const SlotKind kind = KindOf(folder.at(i));
    if (kind == SlotKind::kEnd) break;
    if (kind != SlotKind::kFile && kind != SlotKind::kLabel) continue;
    const EntryFields fields = FieldsOf(folder.at(i), type);
    if (FcbMatches(*fcb, fields.name) && MaskAdmits(mask, fields.attributes)) {
      found.push_back(fields);
    }
  }
  if (found.empty()) return DosStatus::Error(DosError::kNoMoreFiles);
  area.bytes[kDriveOffset] = std::uint8_t(drive);
  std::copy(fcb->begin(), fcb->end(), area.bytes.begin() + kPatternOffset);
  area.bytes[kMaskOffset] = std::uint8_t(mask);
  Fill(area, found.front());
  // Once the counter has wrapped, 0 is passed over, since it stands for no search.
  if (searches.next_search == 0) searches.next_search = 1;
  const std::uint32_t search = searches.next_search++;
  searches.found[search] = std::move(found);
  while (searches.found.size() > kKeptSearches) searches.found.erase(searches.found.begin());
  Put(area, kSearchOffset, 4, search);
  // Match 0 has already been given out by Fill above.
  Put(area, kNextOffset, 4, 1);
  return DosStatus::Ok();
}

DosStatus ContinueImageSearch(ImageSearches& searches, FindArea& area) {
  const auto it = searches.found.find(Get(area, kSearchOffset));
  const std::uint32_t next = Get(area, kNextOffset);
  if (it == searches.found.end() || next >= it->second.size()) {
    // A list that has run out is freed here; a further find next then fails because its number is
    // unknown.
    if (it != searches.found.end()) searches.found.erase(it);
    return DosStatus::Error(DosError::kNoMoreFiles);
  }
  Fill(area, it->second[next]);
  // The position lives in the area alone, and the stored list stays as it was.
  Put(area, kNextOffset, 4, next + 1);
  return DosStatus::Ok();
}

}  // namespace bootline
