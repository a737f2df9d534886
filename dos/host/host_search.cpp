#include "dos/host/host_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "dos/little_endian.h"

namespace bootline {
namespace {

// Which search an area belongs to and which of its entries comes next.
// Search 0 is none.
struct SearchMark {
  std::uint32_t search = 0;
  std::uint32_t next = 0;
};

constexpr std::size_t kDriveOffset = 0;
constexpr std::size_t kPatternOffset = 1;
constexpr std::size_t kMaskOffset = 12;
constexpr std::size_t kSearchOffset = 13;
constexpr std::size_t kNextOffset = 17;
// Searches that were never run to their end are forgotten oldest first.
constexpr std::size_t kKeptSearches = 64;
constexpr FileAttributes kSpecialBits =
    FileAttributes::kHidden | FileAttributes::kSystem | FileAttributes::kDirectory;

// The search mark is two 32-bit fields of the area's 21 bytes of search state.
constexpr std::size_t kMarkFieldWidth = 4;

void Put32(FindArea& area, std::size_t offset, std::uint32_t value) {
  PutLittleEndian(std::span(area.bytes).subspan(offset, kMarkFieldWidth), value);
}

std::uint32_t Get32(const FindArea& area, std::size_t offset) {
  return GetLittleEndian(std::span(area.bytes).subspan(offset, kMarkFieldWidth));
}

std::uint32_t KeepSearch(SearchTable& table, std::vector<FoundEntry> found) {
  if (table.next_search == 0) table.next_search = 1;  // 0 marks no search
  const std::uint32_t search = table.next_search++;
  table.searches[search] = std::move(found);
  while (table.searches.size() > kKeptSearches) table.searches.erase(table.searches.begin());
  return search;
}

// Whether a search with `mask` finds an entry with `attributes`, by the
// DOS rules: ordinary files always (read-only and archive included); a
// hidden file, a system file or a folder only when each of those bits it
// has is in the mask; nothing when the mask asks for the volume label
// alone, since a host folder has none.
bool MaskAdmits(FileAttributes mask, FileAttributes attributes) {
  if (mask == FileAttributes::kVolumeLabel) return false;
  const std::uint8_t special = std::uint8_t(attributes & kSpecialBits);
  return (special & ~std::uint8_t(mask)) == 0;
}

// The entries of the view's listing that `pattern` matches and `mask`
// admits, in listing order. Entries that are neither regular files nor
// folders, links that lead out of the drive or nowhere, and entries that
// vanish while they are looked at are passed over; an entry that cannot be
// looked at (a failing disk) fails the search.
DosResult<std::vector<FoundEntry>> CollectMatches(const FolderView& view, const FcbName& pattern,
                                                  FileAttributes mask) {
  std::vector<FoundEntry> found;
  for (const HostEntry& entry : view.entries) {
    if (!FcbMatches(pattern, FcbOfDosName(entry.dos_name))) continue;
    const std::optional<RealPlace> real = ResolveEntry(view, entry);
    if (!real) continue;
    const DosResult<EntryStatus> facts = view.drive->FactsAt(*real);
    if (facts.status.error == DosError::kFileNotFound) continue;
    if (!facts.ok()) return {{}, facts.status};
    const struct stat& st = facts.value.st;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if (MaskAdmits(mask, facts.value.attributes)) {
      found.push_back(FoundEntryOf(entry.dos_name, facts.value.attributes, st));
    }
  }
  return {std::move(found), DosStatus::Ok()};
}

// Bytes 0 to 12: the drive, the expanded pattern and the mask, as DOS keeps
// them.
void StoreSearchTemplate(FindArea& area, char drive, const FcbName& pattern, FileAttributes mask) {
  area.bytes[kDriveOffset] = std::uint8_t(drive);
  std::copy(pattern.begin(), pattern.end(), area.bytes.begin() + kPatternOffset);
  area.bytes[kMaskOffset] = std::uint8_t(mask);
}

void StoreSearchMark(FindArea& area, SearchMark mark) {
  Put32(area, kSearchOffset, mark.search);
  Put32(area, kNextOffset, mark.next);
}

SearchMark ReadSearchMark(const FindArea& area) {
  return {Get32(area, kSearchOffset), Get32(area, kNextOffset)};
}

}  // namespace

void DropSearch(SearchTable& table, FindArea& area) {
  const SearchMark mark = ReadSearchMark(area);
  if (mark.search != 0) table.searches.erase(mark.search);
  StoreSearchMark(area, {});
}

DosStatus StartSearch(SearchTable& table, FindArea& area, const FolderView& view,
                      FileAttributes mask) {
  const std::optional<FcbName> fcb = FcbOfPattern(view.parts.last);
  if (!fcb) return DosStatus::Error(DosError::kNoMoreFiles);
  DosResult<std::vector<FoundEntry>> collected = CollectMatches(view, *fcb, mask);
  if (!collected.ok()) return collected.status;
  std::vector<FoundEntry>& found = collected.value;
  if (found.empty()) return DosStatus::Error(DosError::kNoMoreFiles);
  StoreSearchTemplate(area, view.parts.drive, *fcb, mask);
  FillFindArea(area, found.front());
  if (found.size() > 1) StoreSearchMark(area, {KeepSearch(table, std::move(found)), 1});
  return DosStatus::Ok();
}

DosStatus ContinueSearch(SearchTable& table, FindArea& area) {
  SearchMark mark = ReadSearchMark(area);
  const auto it = table.searches.find(mark.search);
  if (mark.search == 0 || it == table.searches.end() || mark.next >= it->second.size()) {
    DropSearch(table, area);
    return DosStatus::Error(DosError::kNoMoreFiles);
  }
  FillFindArea(area, it->second[mark.next]);
  if (++mark.next == it->second.size()) {
    table.searches.erase(it);
    mark = {};
  }
  StoreSearchMark(area, mark);
  return DosStatus::Ok();
}

}  // namespace bootline
