#include "dos/fat/fat_volume.h"

#include <algorithm>

#include "dos/little_endian.h"

namespace bootline {
namespace {

// A FAT32 entry holds its value in the low 28 bits; reading drops the top four and writing keeps
// them as they were.
constexpr std::uint32_t kFat32Mask = 0x0FFFFFFF;
constexpr std::uint32_t kFsInfoLead = 0x41615252;
constexpr std::uint32_t kFsInfoStruct = 0x61417272;
constexpr std::uint32_t kFsInfoTrail = 0xAA550000;
constexpr std::size_t kFreeCountOffset = 488;
constexpr std::size_t kNextFreeOffset = 492;
constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

// A run of whole FAT sectors to write, with their bytes as they stood when
// the run was closed.
struct WriteUnit {
  // Both ends are inclusive and count from the start of a FAT, not of the volume, so one unit
  // serves each copy once that copy's base is added.
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::vector<std::uint8_t> bytes;
};

bool FsInfoValid(std::span<const std::uint8_t> s) {
  return GetLittleEndian(s.subspan(0, 4)) == kFsInfoLead &&
         GetLittleEndian(s.subspan(484, 4)) == kFsInfoStruct &&
         GetLittleEndian(s.subspan(508, 4)) == kFsInfoTrail;
}

}  // namespace

DosStatus Damaged(std::string why) {
  return DosStatus::Critical(CriticalCondition::kDataError).Because(std::move(why));
}

namespace {

// A sector asked for outside the volume: a number on the volume that
// cannot be right.
DosStatus OutsideTheVolume(std::uint64_t sector, std::uint64_t count, std::uint64_t total) {
  return Damaged("sectors " + std::to_string(sector) + " to " + std::to_string(sector + count) +
                 " lie outside the volume's " + std::to_string(total) + " sectors");
}

DosStatus OutsideTheData(Cluster cluster, Cluster max) {
  return Damaged("cluster " + std::to_string(cluster) + " lies outside the data area (2 to " +
                 std::to_string(max) + ")");
}

}  // namespace

DosResult<FatVolume> FatVolume::Mount(Disk disk) {
  const DosResult<VolumeExtent> extent = LocateVolume(disk);
  if (!extent.ok()) return {{}, extent.status};
  std::vector<std::uint8_t> boot(512);
  if (const DosStatus read = disk.ReadAt(extent.value.offset, boot); !read.ok()) {
    return {{}, read};
  }
  const std::optional<FatGeometry> geometry = ParseBootSector(boot);
  const std::string in =
      extent.value.partition == 0
          ? std::string("on the disk")
          : "in the first FAT partition (number " + std::to_string(extent.value.partition) + ")";
  if (!geometry) {
    return {{},
            DosStatus::Critical(CriticalCondition::kUnknownMedia)
                .Because("no FAT file system " + in + ": its boot sector has " +
                         BootSectorProblem(boot))};
  }
  if (geometry->volume_bytes() > extent.value.length) {
    return {
        {},
        DosStatus::Critical(CriticalCondition::kUnknownMedia)
            .Because("the FAT volume " + in + " is " + std::to_string(geometry->volume_bytes()) +
                     " bytes long, but the disk holds only " + std::to_string(extent.value.length) +
                     " bytes for it")};
  }
  FatVolume volume;
  volume.disk_ = std::move(disk);
  volume.extent_ = extent.value;
  volume.g_ = *geometry;
  volume.ForgetCache();
  return {std::move(volume), DosStatus::Ok()};
}

// Drops the cached FAT sectors, so the next entry read goes to the disk, and restarts the free
// search at FSInfo's next-free cluster. Where FSInfo is absent, unreadable or names a cluster out
// of range, the search starts at 2; a read failure here is not reported.
void FatVolume::ForgetCache() {
  fat_cache_.clear();
  hint_ = 2;
  const DosResult<std::vector<std::uint8_t>> sector = FsInfoSector();
  if (sector.value.empty()) return;
  const std::uint32_t next = GetLittleEndian(std::span(sector.value).subspan(kNextFreeOffset, 4));
  if (next >= 2 && next <= g_.max_cluster()) hint_ = next;
}

DosStatus FatVolume::ReadSectors(std::uint64_t sector, std::span<std::uint8_t> bytes) {
  const std::uint64_t count = bytes.size() / g_.bytes_per_sector;
  if (sector > g_.total_sectors || count > g_.total_sectors - sector) {
    return OutsideTheVolume(sector, count, g_.total_sectors);
  }
  return disk_.ReadAt(extent_.offset + sector * g_.bytes_per_sector, bytes);
}

DosStatus FatVolume::WriteSectors(std::uint64_t sector, std::span<const std::uint8_t> bytes) {
  const std::uint64_t count = bytes.size() / g_.bytes_per_sector;
  if (sector > g_.total_sectors || count > g_.total_sectors - sector) {
    return OutsideTheVolume(sector, count, g_.total_sectors);
  }
  return disk_.WriteAt(extent_.offset + sector * g_.bytes_per_sector, bytes);
}

// Data clusters are numbered from 2, and the range is not checked here. With first_data_sector 100
// and 4 sectors per cluster, cluster 5 starts at sector 100 + 3 * 4 = 112.
std::uint64_t FatVolume::ClusterSector(Cluster cluster) const {
  return g_.first_data_sector + std::uint64_t(cluster - 2) * g_.sectors_per_cluster;
}

std::uint64_t FatVolume::EntryOffset(Cluster cluster) const {
  switch (g_.type) {
    case FatType::kFat12:
      // Twelve bits are one and a half bytes: cluster 2 starts at byte 3 and cluster 3 at byte 4,
      // sharing a byte. Cluster 341 starts at byte 511, so with 512-byte sectors its two bytes lie
      // in different sectors.
      return std::uint64_t(cluster) + cluster / 2;
    case FatType::kFat16:
      return std::uint64_t(cluster) * 2;
    case FatType::kFat32:
      return std::uint64_t(cluster) * 4;
  }
  return 0;
}

std::uint32_t FatVolume::EntryWidth() const {
  return g_.type == FatType::kFat32 ? 4 : 2;
}

// Takes an index within the FAT and reads the sector on first use only. The span points into the
// cache itself: it must not be used after ForgetCache.
DosResult<std::span<std::uint8_t>> FatVolume::FatSector(std::uint32_t index) {
  auto it = fat_cache_.find(index);
  if (it == fat_cache_.end()) {
    std::vector<std::uint8_t> bytes(g_.bytes_per_sector);
    const std::uint64_t sector =
        g_.reserved_sectors + std::uint64_t(g_.read_fat) * g_.fat_sectors + index;
    if (const DosStatus read = ReadSectors(sector, bytes); !read.ok()) return {{}, read};
    it = fat_cache_.emplace(index, std::move(bytes)).first;
  }
  return {it->second, DosStatus::Ok()};
}

namespace {

std::uint32_t DecodeEntry(FatType type, Cluster cluster, std::uint32_t raw) {
  switch (type) {
    case FatType::kFat12:
      return (cluster & 1) != 0 ? (raw >> 4) : (raw & 0xFFF);
    case FatType::kFat16:
      return raw & 0xFFFF;
    case FatType::kFat32:
      return raw & kFat32Mask;
  }
  return 0;
}

// Puts `value` into `raw` without disturbing the bits that belong to others. On FAT12 these are
// four bits of the neighbouring entry: for cluster 3, raw 0x5AB7 and value 0x004 give 0x0047, the
// low 7 being cluster 2's. A FAT12 value must fit in 12 bits, as it is not masked.
std::uint32_t EncodeEntry(FatType type, Cluster cluster, std::uint32_t raw, std::uint32_t value) {
  switch (type) {
    case FatType::kFat12:
      return (cluster & 1) != 0 ? ((raw & 0x000F) | (value << 4)) : ((raw & 0xF000) | value);
    case FatType::kFat16:
      return value;
    case FatType::kFat32:
      return (raw & ~kFat32Mask) | (value & kFat32Mask);
  }
  return 0;
}

}  // namespace

// Gathers the entry low byte first, looking up the sector for each byte, because a FAT12 entry can
// cross a sector boundary.
DosResult<std::uint32_t> FatVolume::EntryBytes(std::uint64_t offset) {
  std::uint32_t raw = 0;
  for (std::uint32_t i = 0; i < EntryWidth(); ++i) {
    const DosResult<std::span<std::uint8_t>> sector =
        FatSector(std::uint32_t((offset + i) / g_.bytes_per_sector));
    if (!sector.ok()) return {0, sector.status};
    raw |= std::uint32_t(sector.value[(offset + i) % g_.bytes_per_sector]) << (8 * i);
  }
  return {raw, DosStatus::Ok()};
}

DosResult<std::uint32_t> FatVolume::Entry(Cluster cluster) {
  if (cluster < 2 || cluster > g_.max_cluster()) {
    return {0, OutsideTheData(cluster, g_.max_cluster())};
  }
  const DosResult<std::uint32_t> raw = EntryBytes(EntryOffset(cluster));
  if (!raw.ok()) return raw;
  return {DecodeEntry(g_.type, cluster, raw.value), DosStatus::Ok()};
}

DosResult<std::uint32_t> FatVolume::EntryInCopy(std::uint32_t copy, Cluster cluster) {
  if (cluster < 2 || cluster > g_.max_cluster()) {
    return {0, OutsideTheData(cluster, g_.max_cluster())};
  }
  if (copy >= g_.fat_count) {
    return {0, Damaged("FAT " + std::to_string(copy) + " of " + std::to_string(g_.fat_count))};
  }
  const std::uint64_t offset = EntryOffset(cluster);
  const std::uint64_t first = offset / g_.bytes_per_sector;
  const std::uint64_t last = (offset + EntryWidth() - 1) / g_.bytes_per_sector;
  std::vector<std::uint8_t> bytes((last - first + 1) * g_.bytes_per_sector);
  const std::uint64_t base = g_.reserved_sectors + std::uint64_t(copy) * g_.fat_sectors;
  if (const DosStatus read = ReadSectors(base + first, bytes); !read.ok()) return {0, read};
  const std::size_t at = std::size_t(offset - first * g_.bytes_per_sector);
  const std::uint32_t raw = GetLittleEndian(std::span(bytes).subspan(at, EntryWidth()));
  return {DecodeEntry(g_.type, cluster, raw), DosStatus::Ok()};
}

DosStatus FatVolume::Apply(std::span<const FatChange> changes) {
  std::vector<WriteUnit> units;
  const auto close_unit = [&] {
    WriteUnit& unit = units.back();
    for (std::uint32_t s = unit.first; s <= unit.last; ++s) {
      const std::vector<std::uint8_t>& cached = fat_cache_.at(s);
      unit.bytes.insert(unit.bytes.end(), cached.begin(), cached.end());
    }
  };
  for (const FatChange& change : changes) {
    if (change.cluster < 2 || change.cluster > g_.max_cluster()) {
      return OutsideTheData(change.cluster, g_.max_cluster());
    }
    const std::uint64_t offset = EntryOffset(change.cluster);
    const auto first = std::uint32_t(offset / g_.bytes_per_sector);
    const auto last = std::uint32_t((offset + EntryWidth() - 1) / g_.bytes_per_sector);
    const DosResult<std::uint32_t> raw = EntryBytes(offset);
    if (!raw.ok()) return raw.status;
    const std::uint32_t encoded = EncodeEntry(g_.type, change.cluster, raw.value, change.value);
    for (std::uint32_t i = 0; i < EntryWidth(); ++i) {
      fat_cache_.at(
          std::uint32_t((offset + i) / g_.bytes_per_sector))[(offset + i) % g_.bytes_per_sector] =
          std::uint8_t(encoded >> (8 * i));
    }
    if (!units.empty() && first <= units.back().last + 1 && last + 1 >= units.back().first) {
      units.back().first = std::min(units.back().first, first);
      units.back().last = std::max(units.back().last, last);
      continue;
    }
    if (!units.empty()) close_unit();
    units.push_back({first, last, {}});
  }
  if (units.empty()) return DosStatus::Ok();
  close_unit();
  for (const std::uint32_t copy : g_.live_fats) {
    const std::uint64_t base = g_.reserved_sectors + std::uint64_t(copy) * g_.fat_sectors;
    for (const WriteUnit& unit : units) {
      if (const DosStatus wrote = WriteSectors(base + unit.first, unit.bytes); !wrote.ok()) {
        return wrote;
      }
    }
  }
  return DosStatus::Ok();
}

bool FatVolume::IsEndOfChain(std::uint32_t value) const {
  switch (g_.type) {
    case FatType::kFat12:
      return value >= 0xFF8;
    case FatType::kFat16:
      return value >= 0xFFF8;
    case FatType::kFat32:
      return value >= 0x0FFFFFF8;
  }
  return true;
}

std::uint32_t FatVolume::EndOfChain() const {
  switch (g_.type) {
    case FatType::kFat12:
      return 0xFFF;
    case FatType::kFat16:
      return 0xFFFF;
    case FatType::kFat32:
      return 0x0FFFFFFF;
  }
  return 0;
}

std::uint32_t FatVolume::BadCluster() const {
  return EndOfChain() - 8;
}

DosResult<std::vector<Cluster>> FatVolume::Chain(Cluster first, std::uint64_t limit,
                                                 std::string_view owner) {
  const auto damaged = [&](const std::string& why) {
    return DosResult<std::vector<Cluster>>{
        {}, Damaged("the FAT chain of " + std::string(owner) + " is damaged: " + why)};
  };
  std::vector<Cluster> chain;
  Cluster cluster = first;
  while (true) {
    if (cluster < 2 || cluster > g_.max_cluster()) {
      if (chain.empty()) {
        return damaged("it begins at cluster " + std::to_string(cluster) +
                       ", outside the data area (2 to " + std::to_string(g_.max_cluster()) + ")");
      }
      const std::string from = "cluster " + std::to_string(chain.back());
      if (cluster == 0) return damaged(from + " leads to a free cluster");
      if (cluster == BadCluster()) return damaged(from + " leads to a cluster marked bad");
      return damaged(from + " leads to cluster " + std::to_string(cluster) +
                     ", outside the data area (2 to " + std::to_string(g_.max_cluster()) + ")");
    }
    if (chain.size() >= limit) {
      return damaged(std::find(chain.begin(), chain.end(), cluster) != chain.end()
                         ? "it loops back to cluster " + std::to_string(cluster)
                         : "it runs on past " + std::to_string(limit) + " clusters");
    }
    chain.push_back(cluster);
    const DosResult<std::uint32_t> next = Entry(cluster);
    if (!next.ok()) return {{}, next.status};
    if (IsEndOfChain(next.value)) return {std::move(chain), DosStatus::Ok()};
    cluster = next.value;
  }
}

// Searches once round the FAT from the hint, passing over clusters in `taken`, which the FAT still
// shows as free. Finding too few is no error: the caller must compare the size of the result with
// `count`. The clusters stay free in the FAT until a chain is applied.
DosResult<std::vector<Cluster>> FatVolume::FindFree(std::size_t count,
                                                    const std::set<Cluster>& taken) {
  std::vector<Cluster> found;
  if (count == 0) return {found, DosStatus::Ok()};
  Cluster start = hint_ < 2 || hint_ > g_.max_cluster() ? 2 : hint_;
  Cluster cluster = start;
  do {
    const DosResult<std::uint32_t> entry = Entry(cluster);
    if (!entry.ok()) return {{}, entry.status};
    if (entry.value == 0 && !taken.contains(cluster)) {
      found.push_back(cluster);
      if (found.size() == count) {
        // With a highest cluster of 10 and the hint at 9, a search for three may find 9, 10 and 2;
        // the hint becomes 3 and the result is sorted to 2, 9, 10, which keeps neighbours together
        // for joined writes.
        hint_ = cluster == g_.max_cluster() ? 2 : cluster + 1;
        std::sort(found.begin(), found.end());
        return {std::move(found), DosStatus::Ok()};
      }
    }
    cluster = cluster == g_.max_cluster() ? 2 : cluster + 1;
  } while (cluster != start);
  std::sort(found.begin(), found.end());
  return {std::move(found), DosStatus::Ok()};
}

// An empty value with an Ok status means there is no usable FSInfo; with a failure it means the
// read failed. Callers return that status, so a volume without FSInfo counts as success.
DosResult<std::vector<std::uint8_t>> FatVolume::FsInfoSector() {
  if (g_.type != FatType::kFat32 || g_.fsinfo_sector == 0) return {{}, DosStatus::Ok()};
  std::vector<std::uint8_t> sector(g_.bytes_per_sector);
  if (const DosStatus read = ReadSectors(g_.fsinfo_sector, sector); !read.ok()) return {{}, read};
  if (!FsInfoValid(sector)) return {{}, DosStatus::Ok()};
  return {std::move(sector), DosStatus::Ok()};
}

DosStatus FatVolume::UpdateFsInfo(std::int64_t freed_minus_allocated, Cluster next) {
  DosResult<std::vector<std::uint8_t>> sector = FsInfoSector();
  if (sector.value.empty()) return sector.status;
  const std::span<std::uint8_t> bytes(sector.value);
  const std::uint32_t count = GetLittleEndian(bytes.subspan(kFreeCountOffset, 4));
  // A count that is unknown or larger than the volume is left alone, as is one the change would
  // push out of range. A count of 100 with 3 clusters freed and 5 taken becomes 98.
  if (count != kUnknown && count <= g_.cluster_count) {
    const std::int64_t updated = std::int64_t(count) + freed_minus_allocated;
    if (updated >= 0 && updated <= std::int64_t(g_.cluster_count)) {
      PutLittleEndian(bytes.subspan(kFreeCountOffset, 4), std::uint32_t(updated));
    }
  }
  // A `next` of 0, passed when a commit took no clusters, or one past the last cluster leaves the
  // old hint standing.
  if (next >= 2 && next <= g_.max_cluster()) {
    PutLittleEndian(bytes.subspan(kNextFreeOffset, 4), next);
  }
  return WriteSectors(g_.fsinfo_sector, bytes);
}

// Marks the free count unknown and syncs, so the mark is on the disk before the caller goes on.
// UpdateFsInfo keeps the mark; RecountFsInfo replaces it with a real count.
DosStatus FatVolume::ForgetFreeCount() {
  DosResult<std::vector<std::uint8_t>> sector = FsInfoSector();
  if (sector.value.empty()) return sector.status;
  const std::span<std::uint8_t> bytes(sector.value);
  if (GetLittleEndian(bytes.subspan(kFreeCountOffset, 4)) == kUnknown) return DosStatus::Ok();
  PutLittleEndian(bytes.subspan(kFreeCountOffset, 4), kUnknown);
  if (const DosStatus written = WriteSectors(g_.fsinfo_sector, bytes); !written.ok()) {
    return written;
  }
  return disk().Sync();
}

DosResult<bool> FatVolume::FreeCountUnknown() {
  const DosResult<std::vector<std::uint8_t>> sector = FsInfoSector();
  if (sector.value.empty()) return {false, sector.status};
  return {GetLittleEndian(std::span(sector.value).subspan(kFreeCountOffset, 4)) == kUnknown,
          DosStatus::Ok()};
}

// Counts the zero entries over the whole FAT, through the cache, and leaves the next-free field as
// it was.
DosStatus FatVolume::RecountFsInfo() {
  DosResult<std::vector<std::uint8_t>> sector = FsInfoSector();
  if (sector.value.empty()) return sector.status;
  std::uint32_t free = 0;
  for (Cluster c = 2; c <= g_.max_cluster(); ++c) {
    const DosResult<std::uint32_t> entry = Entry(c);
    if (!entry.ok()) return entry.status;
    if (entry.value == 0) ++free;
  }
  PutLittleEndian(std::span(sector.value).subspan(kFreeCountOffset, 4), free);
  return WriteSectors(g_.fsinfo_sector, sector.value);
}

}  // namespace bootline
