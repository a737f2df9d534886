// A FAT12, FAT16 or FAT32 volume on a disk (disk.h): sector I/O within the
// volume, the FAT's entries (read from one copy, written alike into every
// copy that is kept), cluster chains followed with range and loop checks,
// free clusters found from a hint, and FAT32's FSInfo sector. The FAT
// sectors read are those of the chains followed and of the free clusters
// looked for from the hint on (all of the copy only where FSInfo's free
// count is counted again after a killed run), each once while the volume
// stands; ForgetCache forgets them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/disk/disk.h"
#include "dos/fat/fat_boot.h"
#include "dos/fat/image_layout.h"

namespace bootline {

/// A cluster number.
using Cluster = std::uint32_t;

/// One change of the FAT: entry `cluster` gets `value`.
struct FatChange {
  Cluster cluster = 0;
  std::uint32_t value = 0;
};

/// A chain, a directory or a boot sector that cannot be right: data error,
/// `why` its cause ("the FAT chain of AUTOEXEC.BAT is damaged: ...").
DosStatus Damaged(std::string why);

/// `status` with its cause placed at `where` (PlacedAt) where it failed or
/// carries a cause; a plain success as it is.
inline DosStatus PlacedIfCaused(DosStatus status, std::string_view where) {
  if (status.ok() && !status.cause) return status;
  return PlacedAt(std::move(status), where);
}

class FatVolume {
 public:
  /// Finds and checks the volume of `disk`: unknown media when there is no
  /// FAT volume (or one of a refused kind), or when the volume reaches past
  /// the disk's end, its cause what is wrong.
  static DosResult<FatVolume> Mount(Disk disk);

  const FatGeometry& geometry() const { return g_; }
  const VolumeExtent& extent() const { return extent_; }
  Disk& disk() { return disk_; }
  /// Forgets the FAT sectors read (another process may have written them
  /// since) and takes the allocation hint from FSInfo again.
  void ForgetCache();

  /// Reads or writes whole sectors from `sector` on (counted from the
  /// volume's first sector); never outside the volume.
  DosStatus ReadSectors(std::uint64_t sector, std::span<std::uint8_t> bytes);
  DosStatus WriteSectors(std::uint64_t sector, std::span<const std::uint8_t> bytes);
  /// The first sector of data cluster `cluster`.
  std::uint64_t ClusterSector(Cluster cluster) const;

  /// The FAT entry of `cluster` (2 to max_cluster) in the copy that is read.
  DosResult<std::uint32_t> Entry(Cluster cluster);
  /// The entry of `cluster` in FAT copy `copy`, read from the disk.
  DosResult<std::uint32_t> EntryInCopy(std::uint32_t copy, Cluster cluster);
  /// Writes `changes` into every FAT copy kept, copy after copy, each in
  /// the order given at the grain of its sectors: a process killed between
  /// two writes leaves each copy with a prefix of the changes made.
  DosStatus Apply(std::span<const FatChange> changes);

  bool IsEndOfChain(std::uint32_t value) const;
  /// The value that ends a chain.
  std::uint32_t EndOfChain() const;
  /// The value that marks a bad cluster.
  std::uint32_t BadCluster() const;
  /// The clusters of the chain that starts at `first`, at most `limit` of
  /// them: damaged when a link leaves the data area, meets a free or bad
  /// cluster, or the chain runs past `limit` (a loop), the cause naming the
  /// chain as `owner` ("AUTOEXEC.BAT", "the root folder").
  DosResult<std::vector<Cluster>> Chain(Cluster first, std::uint64_t limit, std::string_view owner);
  /// Up to `count` free clusters, none of `taken`, looked for from the
  /// allocation hint on (then from the start), in ascending order: fewer
  /// only when the volume has no more.
  DosResult<std::vector<Cluster>> FindFree(std::size_t count, const std::set<Cluster>& taken);

  /// FAT32: puts `freed` minus `allocated` on FSInfo's free count, when it
  /// holds one, and `next` as its hint. Nothing elsewhere.
  DosStatus UpdateFsInfo(std::int64_t freed_minus_allocated, Cluster next);
  /// FAT32: counts the free clusters (the whole FAT) and puts the count on
  /// FSInfo: used only to mend after a killed run.
  DosStatus RecountFsInfo();
  /// FAT32: marks FSInfo's free count unknown (as the format allows), on the
  /// disk, before a mending changes the FAT: a mending that is killed in turn
  /// then leaves no count that is wrong. RecountFsInfo puts it back.
  DosStatus ForgetFreeCount();
  /// FAT32: whether FSInfo holds no free count (unknown, as a killed mending
  /// leaves it), which the next run that holds the volume counts again.
  /// False for other volumes and where FSInfo is not to be read.
  DosResult<bool> FreeCountUnknown();

 private:
  /// FAT32: the FSInfo sector as read, where the volume has a valid one;
  /// empty otherwise.
  DosResult<std::vector<std::uint8_t>> FsInfoSector();

  DosResult<std::span<std::uint8_t>> FatSector(std::uint32_t index);
  /// The bytes of the entry at `offset` in the FAT, as a little-endian
  /// number, read through the sectors kept of the copy that is read.
  DosResult<std::uint32_t> EntryBytes(std::uint64_t offset);
  std::uint64_t EntryOffset(Cluster cluster) const;
  std::uint32_t EntryWidth() const;

  Disk disk_;
  VolumeExtent extent_;
  FatGeometry g_;
  /// Sectors of the FAT copy that is read, by their index in the FAT.
  std::map<std::uint32_t, std::vector<std::uint8_t>> fat_cache_;
  Cluster hint_ = 2;
};

}  // namespace bootline
