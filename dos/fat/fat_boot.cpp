/*
 * Turns the bytes of a boot sector into a FatGeometry, or into words that say why they give none.
 * Both public functions run the same Parse, so a sector is taken exactly when its problem text is
 * empty. The order of the steps matters: the basic fields are read and bounded first, the regions
 * and the FAT type are computed from them, and only then is it known whether the FAT32 fields
 * apply. The first problem found ends the parse.
 */
#include "dos/fat/fat_boot.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dos/little_endian.h"

namespace bootline {
namespace {

// Serves twice: as the smallest sector size taken and as the fewest bytes Parse needs before it
// reads fields at fixed offsets.
constexpr std::size_t kMinimumSector = 512;
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;
// The highest cluster number is the count plus 1, here 0x0FFFFFF6, which stays below FAT32's
// bad-cluster mark 0x0FFFFFF7.
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
constexpr std::uint16_t kMirroringOff = 0x80;
constexpr std::uint16_t kActiveFatMask = 0x0F;

// subspan checks no bounds: Parse must have checked the sector's length first.
std::uint32_t Field(std::span<const std::uint8_t> sector, std::size_t offset, std::size_t width) {
  return GetLittleEndian(sector.subspan(offset, width));
}

bool IsPowerOfTwo(std::uint32_t n) {
  // n & (n - 1) clears the lowest set bit: 512 gives 0, 768 leaves 512. Zero would pass that test,
  // so it is ruled out apart.
  return n != 0 && (n & (n - 1)) == 0;
}

// The jump to the boot code that every FAT boot sector starts with.
bool HasBootJump(std::span<const std::uint8_t> sector) {
  return (sector[0] == 0xEB && sector[2] == 0x90) || sector[0] == 0xE9;
}

FatType TypeOfCount(std::uint32_t clusters) {
  if (clusters <= kMaxFat12Clusters) return FatType::kFat12;
  if (clusters <= kMaxFat16Clusters) return FatType::kFat16;
  return FatType::kFat32;
}

// The bytes one FAT needs for its entries 0 to max_cluster.
std::uint64_t FatBytesNeeded(FatType type, std::uint32_t max_cluster) {
  // Entries 0 and 1 belong to no cluster but take up room in the FAT all the same.
  const std::uint64_t entries = std::uint64_t(max_cluster) + 1;
  switch (type) {
    case FatType::kFat12:
      // Two entries share three bytes, and an odd last one is rounded up: 2849 entries need (8547
      // + 1) / 2 = 4274 bytes.
      return (entries * 3 + 1) / 2;
    case FatType::kFat16:
      return entries * 2;
    case FatType::kFat32:
      return entries * 4;
  }
  return 0;
}

// Each check of the boot sector gives what is wrong with it, "" where
// nothing is.
std::string ReadBasicFields(std::span<const std::uint8_t> s, FatGeometry& g) {
  g.bytes_per_sector = Field(s, 11, 2);
  g.sectors_per_cluster = Field(s, 13, 1);
  g.reserved_sectors = Field(s, 14, 2);
  g.fat_count = Field(s, 16, 1);
  g.root_entries = Field(s, 17, 2);
  const std::uint32_t total16 = Field(s, 19, 2);
  // The 16-bit count is 0 where the 32-bit one is used instead; the FAT size below follows the
  // same rule.
  g.total_sectors = total16 != 0 ? total16 : Field(s, 32, 4);
  const std::uint32_t fat16 = Field(s, 22, 2);
  g.fat_sectors = fat16 != 0 ? fat16 : Field(s, 36, 4);
  if (g.bytes_per_sector < kMinimumSector || g.bytes_per_sector > 4096 ||
      !IsPowerOfTwo(g.bytes_per_sector)) {
    return "a sector size of " + std::to_string(g.bytes_per_sector) +
           " bytes (512, 1024, 2048 or 4096 are FAT's)";
  }
  // With 4096-byte sectors, 16 sectors a cluster is the most that passes: 32 would make 128 KiB.
  if (!IsPowerOfTwo(g.sectors_per_cluster) || g.sectors_per_cluster > 128 ||
      g.cluster_bytes() > 65536) {
    return std::to_string(g.sectors_per_cluster) +
           " sectors a cluster (a power of two, at most 64 KiB, is FAT's)";
  }
  if (g.reserved_sectors < 1) return "no reserved sector";
  if (g.fat_count < 1 || g.fat_count > 16) return std::to_string(g.fat_count) + " FATs";
  if (g.fat_sectors < 1 || (fat16 == 0 && Field(s, 36, 4) == 0)) return "FATs of no sectors";
  if (g.total_sectors < 1) return "a volume of no sectors";
  return {};
}

std::string PlaceRegions(FatGeometry& g) {
  // A root folder that ends inside a sector leaves the rest of that sector
  // to no one: other tools read it as the first data, or refuse the volume.
  if ((std::uint64_t(g.root_entries) * 32) % g.bytes_per_sector != 0) {
    return "a root folder of " + std::to_string(g.root_entries) +
           " entries, which do not fill whole sectors";
  }
  g.root_dir_sectors = (g.root_entries * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
  // Widened before multiplying, since 16 FATs of a 32-bit size can pass 32 bits. One reserved
  // sector and two FATs of 9 put the root at sector 19; 224 root entries take 14 sectors, so data
  // start at 33.
  g.first_root_sector = g.reserved_sectors + std::uint64_t(g.fat_count) * g.fat_sectors;
  g.first_data_sector = g.first_root_sector + g.root_dir_sectors;
  // Must come before the subtraction below, which is unsigned and would wrap.
  if (g.first_data_sector >= g.total_sectors) {
    return "FATs and a root folder that fill the volume's " + std::to_string(g.total_sectors) +
           " sectors";
  }
  // Rounds down: sectors at the end that do not fill a cluster belong to none.
  const std::uint64_t clusters = (g.total_sectors - g.first_data_sector) / g.sectors_per_cluster;
  if (clusters < 1) return "no room for a cluster";
  if (clusters > kMaxFat32Clusters)
    return std::to_string(clusters) + " clusters, more than FAT32 has";
  g.cluster_count = std::uint32_t(clusters);
  g.type = TypeOfCount(g.cluster_count);
  // Only a FAT that is too small is refused; spare sectors in it are fine.
  if (FatBytesNeeded(g.type, g.max_cluster()) > std::uint64_t(g.fat_sectors) * g.bytes_per_sector) {
    return "FATs of " + std::to_string(g.fat_sectors) +
           (g.fat_sectors == 1 ? " sector" : " sectors") + ", too small for " +
           std::to_string(g.cluster_count) + " clusters";
  }
  return {};
}

std::string ReadFat32Fields(std::span<const std::uint8_t> s, FatGeometry& g) {
  if (g.root_entries != 0 || Field(s, 22, 2) != 0) {
    return "the fields of FAT12 or FAT16 on a volume of FAT32's cluster count";
  }
  g.root_cluster = Field(s, 44, 4);
  if (g.root_cluster < 2 || g.root_cluster > g.max_cluster()) {
    return "a root folder at cluster " + std::to_string(g.root_cluster) + ", outside the data area";
  }
  const std::uint32_t fsinfo = Field(s, 48, 2);
  // A number outside the reserved sectors counts as no FSInfo and does not refuse the volume.
  g.fsinfo_sector = fsinfo >= 1 && fsinfo < g.reserved_sectors ? fsinfo : 0;
  const std::uint32_t flags = Field(s, 40, 2);
  if ((flags & kMirroringOff) != 0) {
    // Flags of 0x81 mean that FAT 1 alone is read and kept up to date; with two FATs that is in
    // range.
    g.read_fat = flags & kActiveFatMask;
    if (g.read_fat >= g.fat_count) {
      return "FAT " + std::to_string(g.read_fat) + " active of " + std::to_string(g.fat_count);
    }
    g.live_fats = {g.read_fat};
  }
  return {};
}

std::string Parse(std::span<const std::uint8_t> sector, FatGeometry& g) {
  if (sector.size() < kMinimumSector) return "a boot sector shorter than 512 bytes";
  if (!HasBootJump(sector)) return "no jump to boot code at its start";
  if (std::string problem = ReadBasicFields(sector, g); !problem.empty()) return problem;
  if (std::string problem = PlaceRegions(g); !problem.empty()) return problem;
  if (g.type == FatType::kFat32) {
    if (std::string problem = ReadFat32Fields(sector, g); !problem.empty()) return problem;
  } else if (g.root_entries == 0) {
    return "no root folder on a volume of FAT12's or FAT16's cluster count";
  }
  // Still empty unless ReadFat32Fields found mirroring off: then all copies are kept and read_fat
  // stays 0.
  if (g.live_fats.empty()) {
    for (std::uint32_t i = 0; i < g.fat_count; ++i) g.live_fats.push_back(i);
  }
  return {};
}

}  // namespace

std::optional<FatGeometry> ParseBootSector(std::span<const std::uint8_t> sector) {
  FatGeometry g;
  if (!Parse(sector, g).empty()) return std::nullopt;
  return g;
}

std::string BootSectorProblem(std::span<const std::uint8_t> sector) {
  FatGeometry g;
  return Parse(sector, g);
}

bool IsExFatBootSector(std::span<const std::uint8_t> sector) {
  constexpr char kName[] = "EXFAT   ";
  // The name's 8 bytes start at offset 3, hence the 11; the literal's closing zero is not
  // compared.
  return sector.size() >= 11 && std::memcmp(sector.data() + 3, kName, 8) == 0;
}

}  // namespace bootline
