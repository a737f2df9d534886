// Directory searches over the entries of a FAT folder, with the search
// state that find first leaves in bytes 0 to 20 of the find-data area.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"
#include "dos/fat/fat_directory.h"

namespace bootline {

/// What find first found and find next still has to give, by search.
struct ImageSearches {
  std::map<std::uint32_t, std::vector<EntryFields>> found;
  std::uint32_t next_search = 1;
};

/// Find first in `folder`: the 8.3 entries that `pattern` (the last
/// component, * and ? allowed) matches and `mask` admits by the DOS rules
/// (hidden, system and folder entries only when each of their bits is in
/// the mask; the volume label only when the mask is the label bit alone).
/// kNoMoreFiles when none is.
DosStatus StartImageSearch(ImageSearches& searches, FindArea& area, char drive,
                           const FatFolder& folder, FatType type, std::string_view pattern,
                           FileAttributes mask);
/// Find next of the search `area` holds.
DosStatus ContinueImageSearch(ImageSearches& searches, FindArea& area);

}  // namespace bootline
