// Replacing files on a FAT volume without a moment of a half-made file. A
// replacement's data goes into free clusters first; then a record of it
// goes into its folder (fat_journal.h); then its chain into every FAT copy;
// then its directory entry is switched to the new chain in one sector write,
// the moment the file changes. Only once every replacement of the group
// stands in its place are the old chains freed and the records cleared
// (Settle); until then a failure puts back every entry the group switched
// (TakeBack). Each step is synced before the next.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "dos/fat/fat_directory.h"
#include "dos/fat/fat_volume.h"

namespace bootline {

/// A replacement made and written, not yet committed.
struct PendingReplacement {
  Cluster folder = 0;
  FcbName name{};
  /// The entry it replaces, when there is one, as it was read.
  std::optional<std::size_t> entry_index;
  RawEntry old_entry{};
  /// The chain of the file it replaces, as its size reaches it (an empty
  /// file has none, whatever its entry's first cluster says).
  std::vector<Cluster> old_chain;
  FileAttributes attributes = FileAttributes::kArchive;
  std::vector<std::uint8_t> data;
  /// Free clusters set aside for the data, in the order the chain takes.
  std::vector<Cluster> clusters;
};

/// A replacement that stands in its place while its old chain and its
/// record still wait.
struct PlacedReplacement {
  Cluster folder = 0;
  std::size_t entry_index = 0;
  RawEntry old_entry{};
  bool had_entry = false;
  std::vector<Cluster> old_chain;
  std::vector<Cluster> new_chain;
  std::optional<std::size_t> record_slot;
};

/// The number of folder slots a replacement needs free: one for its
/// record, and one for its entry when it is a new file.
std::size_t SlotsNeeded(const PendingReplacement& replacement);

/// Commits `group` in its order. On success each stands in its place and is
/// added to `placed`; on failure none of the group does (what it switched is
/// put back) and `placed` is as it was.
DosStatus CommitGroup(FatVolume& volume, std::span<PendingReplacement> group,
                      std::vector<PlacedReplacement>& placed);
/// Frees the old chains of `placed`, puts FSInfo right and clears the
/// records; `placed` is emptied.
DosStatus Settle(FatVolume& volume, std::vector<PlacedReplacement>& placed);
/// Puts back the entries of `placed`, the last first, and frees their new
/// chains; `placed` is emptied.
DosStatus TakeBack(FatVolume& volume, std::vector<PlacedReplacement>& placed);

}  // namespace bootline
