// Directory searches over host folders, and the search state that find
// first leaves in bytes 0 to 20 of the find-data area for find next.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dos/dos_services.h"
#include "dos/host_attributes.h"
#include "dos/host_folder_view.h"
#include "dos/host_names.h"
#include "dos/host_paths.h"

namespace bootline {

/// Whether a search with `mask` finds an entry with `attributes`, by the
/// DOS rules: ordinary files always (read-only and archive included); a
/// hidden file, a system file or a folder only when each of those bits it
/// has is in the mask; nothing when the mask asks for the volume label
/// alone, since a host folder has none.
bool MaskAdmits(FileAttributes mask, FileAttributes attributes);

/// The entries of the view's listing that `pattern` matches and `mask`
/// admits, in listing order. Entries that are neither regular files nor
/// folders, links that lead out of the drive or nowhere, and entries that
/// vanish while they are looked at are passed over.
std::vector<FoundEntry> CollectMatches(const FolderView& view, const FcbName& pattern,
                                       FileAttributes mask);

/// Which search an area belongs to and which of its entries comes next.
/// Search 0 is none.
struct SearchMark {
  std::uint32_t search = 0;
  std::uint32_t next = 0;
};

/// Bytes 0 to 12: the drive, the expanded pattern and the mask, as DOS keeps
/// them.
void StoreSearchTemplate(FindArea& area, char drive, const FcbName& pattern, FileAttributes mask);
/// Bytes 13 to 20.
void StoreSearchMark(FindArea& area, SearchMark mark);
SearchMark ReadSearchMark(const FindArea& area);

/// The searches that find first left with entries still to give, by number,
/// for find next to go on with. Searches that were never run to their end
/// are forgotten oldest first once there are too many.
struct SearchTable {
  std::map<std::uint32_t, std::vector<FoundEntry>> searches;
  std::uint32_t next_search = 1;
};

/// Forgets the search `area` held, if any, and clears its mark.
void DropSearch(SearchTable& table, FindArea& area);

/// Find first in the listed folder of `view`: fills `area` with the first
/// entry that its last component (a pattern) matches and `mask` admits, and
/// keeps the rest for find next. kNoMoreFiles when the pattern is no valid
/// pattern or nothing matches. The search `area` held before is forgotten
/// by the caller (DropSearch).
DosStatus StartSearch(SearchTable& table, FindArea& area, const FolderView& view,
                      FileAttributes mask);

/// Find next: fills `area` with the next entry of its search, forgetting the
/// search after its last entry. kNoMoreFiles when the area holds no search
/// or the search was forgotten or is used up.
DosStatus ContinueSearch(SearchTable& table, FindArea& area);

}  // namespace bootline
