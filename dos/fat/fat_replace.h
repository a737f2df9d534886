// Replacing files on a FAT volume without a moment of a half-made file. The
// replacements of one commit go in one sequence (CommitFatReplacements), in
// the order their caller names them, each step synced before the next:
// every one's data written to free clusters, what those clusters held read
// first and kept; a record of each replacement (fat_journal.h) in a free
// slot of its folder; the new chains into every FAT copy; then each entry
// switched to its new chain in one sector write, the moment its file
// changes. Once every one stands, the old chains are freed, FSInfo is
// updated and the records are cleared. A commit that fails before that puts
// back what it wrote, down to the old bytes of the free clusters; a run
// killed on the way leaves its records, from which the next run mends the
// volume once it holds the lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dos/fat/fat_directory.h"
#include "dos/fat/fat_volume.h"

namespace bootline {

// A replacement's states:
//
//   made --> written --> synced --> recorded --> placed --> settled
//              |           |           |           |
//              +-----------+-----------+-----------+-----> taken back
//
//   made        free clusters set aside for its data, which waits in memory
//   written     its data in those clusters (what they held kept)
//   synced      the data on stable storage
//   recorded    its record in a free slot of its folder, synced
//   placed      its new chain in every FAT copy, then its entry switched to
//               the chain in one sector write, each synced: the file changed
//   settled     once all of the commit are placed: its old chain freed,
//               FSInfo updated, its record cleared
//   taken back  a step of the commit failed before all were placed: its
//               entry, its chain's FAT entries, its record's slot and its
//               clusters as they were
//
// A run killed between recorded and settled leaves the record; the next
// run mends from it (fat_journal.h).

/// A replacement made and written: what it replaces, and its data.
struct FatReplacement {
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
  /// Where a failure of its own steps is, as its cause tells it (its DOS
  /// name and the disk).
  std::string where;
};

/// The number of folder slots a replacement needs free: one for its
/// record, and one for its entry when it is a new file.
std::size_t SlotsNeeded(const FatReplacement& replacement);

/// Commits `replacements` as one, in the order given, through the states
/// above: every one placed and settled, or (on any refusal before all are
/// placed) every one taken back, so that the volume is as it was. Once all
/// are placed the commit has succeeded: what fails while they settle is
/// left for the next run to mend. Called with the image locked. The cause of
/// a failure in a step of one replacement is placed at its `where`; one of
/// the steps they share (a sync, the FAT) is left for the caller to place.
DosStatus CommitFatReplacements(FatVolume& volume, std::span<FatReplacement> replacements);

}  // namespace bootline
