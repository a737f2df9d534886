// The boot sector of a FAT volume: its BIOS parameter block and what follows
// from it (where the FATs, the root directory and the data area lie, and
// whether the FAT is of 12, 16 or 32 bits, which the cluster count decides).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bootline {

enum class FatType : std::uint8_t { kFat12 = 12, kFat16 = 16, kFat32 = 32 };

struct FatGeometry {
  FatType type = FatType::kFat12;
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t reserved_sectors = 0;
  std::uint32_t fat_count = 0;
  std::uint32_t root_entries = 0;
  std::uint64_t total_sectors = 0;
  std::uint32_t fat_sectors = 0;
  /// FAT32: the first cluster of the root directory.
  std::uint32_t root_cluster = 0;
  /// FAT32: the FSInfo sector, 0 when there is none.
  std::uint32_t fsinfo_sector = 0;
  /// The FAT copies that are kept: every one, or on FAT32 with mirroring off
  /// only the active one.
  std::vector<std::uint32_t> live_fats;
  /// The FAT copy that is read.
  std::uint32_t read_fat = 0;

  std::uint32_t root_dir_sectors = 0;
  std::uint64_t first_root_sector = 0;
  std::uint64_t first_data_sector = 0;
  std::uint32_t cluster_count = 0;

  std::uint32_t cluster_bytes() const { return bytes_per_sector * sectors_per_cluster; }
  /// The highest cluster number of the data area.
  std::uint32_t max_cluster() const { return cluster_count + 1; }
  std::uint64_t volume_bytes() const { return total_sectors * bytes_per_sector; }
};

/// The geometry the boot sector `sector` (at least 512 bytes) gives, or
/// nullopt when it is no consistent FAT boot sector: a field out of range,
/// FATs too small for the clusters, regions that overlap or leave the volume.
std::optional<FatGeometry> ParseBootSector(std::span<const std::uint8_t> sector);

/// What is wrong with `sector` as a FAT boot sector, as a cause tells it
/// ("a sector size of 300 bytes (512, 1024, 2048 or 4096 are FAT's)"); ""
/// where ParseBootSector takes it.
std::string BootSectorProblem(std::span<const std::uint8_t> sector);

/// Whether `sector` is the boot sector of an exFAT volume (which is no FAT
/// volume here).
bool IsExFatBootSector(std::span<const std::uint8_t> sector);

}  // namespace bootline
