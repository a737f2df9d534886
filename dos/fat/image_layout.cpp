/*
 * Works out where on a disk the FAT volume begins and how many bytes it may take, only reading.
 * The last sector is looked at first, because a "conectix" footer there shortens the room left for
 * the volume. The first sector then counts as a FAT boot sector if it parses as one, and is tried
 * as a partition table only if it does not. A failing read is passed on unchanged, while each
 * refusal is unknown media with its cause in words.
 */
#include "dos/fat/image_layout.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "dos/fat/fat_boot.h"
#include "dos/little_endian.h"

namespace bootline {
namespace {

constexpr std::size_t kSector = 512;
// Four entries of 16 bytes from 446 on end at 510, exactly where the signature bytes stand.
constexpr std::size_t kPartitionTable = 446;
constexpr std::size_t kPartitionEntry = 16;
constexpr std::size_t kVhdTypeOffset = 60;
constexpr std::uint32_t kVhdFixed = 2;

using Sector = std::array<std::uint8_t, kSector>;

DosStatus UnknownMedia(std::string why) {
  return DosStatus::Critical(CriticalCondition::kUnknownMedia).Because(std::move(why));
}

bool StartsWith(const Sector& sector, std::string_view magic) {
  return std::memcmp(sector.data(), magic.data(), magic.size()) == 0;
}

// VHD footer fields are big-endian, unlike those of the MBR: bytes 00 00 00 02 give 2.
std::uint32_t BigEndian32(const Sector& sector, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | sector[offset + i];
  return value;
}

bool IsFatPartitionType(std::uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C ||
         type == 0x0E;
}

bool HasBootSignature(const Sector& sector) {
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

// The first primary partition of a FAT type in the MBR `mbr`; unknown media
// when there is none (only other types, or FAT volumes inside an extended
// one) or it lies outside the disk.
DosResult<VolumeExtent> FatPartition(const Sector& mbr, std::uint64_t disk_bytes) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* entry = mbr.data() + kPartitionTable + i * kPartitionEntry;
    if (!IsFatPartitionType(entry[4])) continue;
    // Widened before the multiplication: a start of 8388608 sectors is 4 GiB, which 32 bits would
    // wrap to 0.
    const std::uint64_t start = std::uint64_t(GetLittleEndian({entry + 8, 4})) * kSector;
    const std::uint64_t count = std::uint64_t(GetLittleEndian({entry + 12, 4})) * kSector;
    const std::string number = std::to_string(i + 1);
    // The first entry of a FAT type decides alone: when it is unusable, later entries are not
    // tried.
    if (start == 0 || count == 0) {
      return {{}, UnknownMedia("the first FAT partition, number " + number + ", is empty")};
    }
    if (start >= disk_bytes) {
      return {{},
              UnknownMedia("the first FAT partition, number " + number +
                           ", begins past the disk's end")};
    }
    // A table may claim more than the disk holds, so the length is cut at its end. The subtraction
    // cannot wrap, since start is below disk_bytes here.
    return {VolumeExtent{ImageKind::kPartitioned, start, std::min(count, disk_bytes - start),
                         int(i + 1)},
            DosStatus::Ok()};
  }
  return {{},
          UnknownMedia("no primary partition of a FAT type (01, 04, 06, 0B, 0C, 0E) in "
                       "the partition table")};
}

// A partition table: the signature, and each entry's status byte 00h or 80h.
bool IsPartitionTable(const Sector& mbr) {
  if (!HasBootSignature(mbr)) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t status = mbr[kPartitionTable + i * kPartitionEntry];
    if (status != 0x00 && status != 0x80) return false;
  }
  return true;
}

DosResult<VolumeExtent> VolumeOnDisk(Disk& disk, ImageKind kind, std::uint64_t disk_bytes) {
  Sector first{};
  if (const DosStatus read = disk.ReadAt(0, first); !read.ok()) return {{}, read};
  if (IsExFatBootSector(first)) {
    return {{}, UnknownMedia("an exFAT volume, which is no FAT file system of DOS's")};
  }
  // Comes before the partition test, as a FAT boot sector usually ends in 55 AA too.
  if (ParseBootSector(first)) return {{kind, 0, disk_bytes}, DosStatus::Ok()};
  if (!IsPartitionTable(first)) {
    return {{},
            UnknownMedia("no FAT file system and no partition table in the first sector "
                         "(as a boot sector it has " +
                         BootSectorProblem(first) + ")")};
  }
  DosResult<VolumeExtent> partition = FatPartition(first, disk_bytes);
  if (!partition.ok()) return partition;
  // FatPartition answers kPartitioned; a fixed VHD keeps its own kind, and the partition number
  // still tells that it has a table.
  if (kind == ImageKind::kFixedVhd) partition.value.kind = kind;
  return partition;
}

}  // namespace

DosResult<VolumeExtent> LocateVolume(Disk& disk) {
  // Also keeps the subtraction of a sector from the size below from wrapping.
  if (disk.size() < kSector) {
    return {
        {},
        UnknownMedia("a disk of " + std::to_string(disk.size()) + " bytes, less than a sector")};
  }
  Sector last{};
  if (const DosStatus read = disk.ReadAt(disk.size() - kSector, last); !read.ok()) {
    return {{}, read};
  }
  if (StartsWith(last, "conectix")) {
    if (const std::uint32_t type = BigEndian32(last, kVhdTypeOffset); type != kVhdFixed) {
      return {{},
              UnknownMedia("a VHD footer of disk type " + std::to_string(type) +
                           " at the end, but no header of a dynamic disk at the start")};
    }
    // Leaving out the footer keeps it outside any extent: an image of 1049088 bytes offers
    // 1048576.
    return VolumeOnDisk(disk, ImageKind::kFixedVhd, disk.size() - kSector);
  }
  return VolumeOnDisk(disk, ImageKind::kPartitionless, disk.size());
}

}  // namespace bootline
