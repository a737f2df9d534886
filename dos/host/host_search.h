// Directory searches over host folders, and the search state that find
// first leaves in bytes 0 to 20 of the find-data area for find next.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dos/dos_names.h"
#include "dos/dos_services.h"
#include "dos/host/host_attributes.h"
#include "dos/host/host_drive.h"
#include "dos/host/host_paths.h"

namespace bootline {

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
