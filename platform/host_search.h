// Directory searches over host folders, and the search state that find
// first leaves in bytes 0 to 20 of the find-data area for find next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos_services.h"
#include "platform/host_attributes.h"
#include "platform/host_names.h"
#include "platform/host_paths.h"

namespace bootline {

/// Whether a search with `mask` finds an entry with `attributes`, by the
/// DOS rules: ordinary files always (read-only and archive included); a
/// hidden file, a system file or a folder only when each of those bits it
/// has is in the mask; nothing when the mask asks for the volume label
/// alone, since a host folder has none.
bool MaskAdmits(FileAttributes mask, FileAttributes attributes);

/// The entries of `entries` (the listing of `folder`) that `pattern` matches
/// and `mask` admits, in listing order. Entries that are neither regular
/// files nor folders, or that vanish while they are looked at, are passed
/// over.
std::vector<FoundEntry> CollectMatches(const std::string& folder,
                                       const std::vector<HostEntry>& entries,
                                       const FcbName& pattern, FileAttributes mask);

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

}  // namespace bootline
