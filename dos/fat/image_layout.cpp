#include "dos/fat/image_layout.h"

#include <array>
#include <cstring>
#include <optional>

#include "dos/fat/fat_boot.h"
#include "dos/little_endian.h"

namespace bootline {
namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kPartitionTable = 446;
constexpr std::size_t kPartitionEntry = 16;
constexpr std::size_t kVhdTypeOffset = 60;
constexpr std::uint32_t kVhdFixed = 2;

using Sector = std::array<std::uint8_t, kSector>;

DosStatus UnknownMedia() {
  return DosStatus::Critical(CriticalCondition::kUnknownMedia);
}

bool StartsWith(const Sector& sector, std::string_view magic) {
  return std::memcmp(sector.data(), magic.data(), magic.size()) == 0;
}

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

// The first primary partition of a FAT type in the MBR `mbr`; nullopt when
// there is none (only other types, or FAT volumes inside an extended one).
std::optional<VolumeExtent> FatPartition(const Sector& mbr, std::uint64_t disk_bytes) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* entry = mbr.data() + kPartitionTable + i * kPartitionEntry;
    if (!IsFatPartitionType(entry[4])) continue;
    const std::uint64_t start = std::uint64_t(GetLittleEndian({entry + 8, 4})) * kSector;
    const std::uint64_t count = std::uint64_t(GetLittleEndian({entry + 12, 4})) * kSector;
    if (start == 0 || count == 0 || start >= disk_bytes) return std::nullopt;
    return VolumeExtent{ImageKind::kPartitioned, start, std::min(count, disk_bytes - start)};
  }
  return std::nullopt;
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
  if (IsExFatBootSector(first)) return {{}, UnknownMedia()};
  if (ParseBootSector(first)) return {{kind, 0, disk_bytes}, DosStatus::Ok()};
  if (!IsPartitionTable(first)) return {{}, UnknownMedia()};
  std::optional<VolumeExtent> partition = FatPartition(first, disk_bytes);
  if (!partition) return {{}, UnknownMedia()};
  if (kind == ImageKind::kFixedVhd) partition->kind = kind;
  return {*partition, DosStatus::Ok()};
}

}  // namespace

DosResult<VolumeExtent> LocateVolume(Disk& disk) {
  if (disk.size() < kSector) return {{}, UnknownMedia()};
  Sector last{};
  if (const DosStatus read = disk.ReadAt(disk.size() - kSector, last); !read.ok()) {
    return {{}, read};
  }
  if (StartsWith(last, "conectix")) {
    if (BigEndian32(last, kVhdTypeOffset) != kVhdFixed) return {{}, UnknownMedia()};
    return VolumeOnDisk(disk, ImageKind::kFixedVhd, disk.size() - kSector);
  }
  return VolumeOnDisk(disk, ImageKind::kPartitionless, disk.size());
}

}  // namespace bootline
