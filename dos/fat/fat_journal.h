// What a run that is killed leaves for the next one to mend. Before a
// replacement's chain is written into the FAT, a record of it goes into a
// free slot of its folder as a deleted (E5h) entry, which DOS and fsck pass
// over: the entry slot the replacement is to take, the first cluster of its
// new chain and that of the chain it replaces. Once the old chain is freed
// the record goes. The next run that holds the image reads the records in
// the folders of the files it names: where the entry shows the new chain the
// old one is freed, else the new one, in every FAT copy.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dos/fat/fat_directory.h"
#include "dos/fat/fat_volume.h"

namespace bootline {

struct JournalRecord {
  std::uint16_t entry_index = 0;
  Cluster new_first = 0;
  Cluster old_first = 0;
};

/// The deleted entry that holds `record`.
RawEntry EncodeRecord(const JournalRecord& record);
/// The record `raw` holds, if it is one.
std::optional<JournalRecord> DecodeRecord(const RawEntry& raw);
/// The slots of `folder` that hold a record: deleted entries, yet no free
/// slots for another entry or record.
std::vector<std::size_t> RecordSlots(const FatFolder& folder);
/// What a slot that held a record becomes: free (an end mark) when every
/// slot after it is free, else a deleted entry.
RawEntry ClearedSlot(const FatFolder& folder, std::size_t index);

/// The FAT changes that free the chain from `first`, as far as each FAT
/// copy still holds it (a copy may hold a prefix only, after a kill), the
/// last cluster first. Clusters whose entry is free in every copy are left.
DosResult<std::vector<FatChange>> FreeingChanges(FatVolume& volume, Cluster first);

/// Mends every record in folder `folder` (see above) and clears it; true
/// when there was any, and the volume's FSInfo then needs a recount.
DosResult<bool> MendFolder(FatVolume& volume, FatFolder& folder);

}  // namespace bootline
