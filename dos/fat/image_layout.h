// Where the FAT volume lies on a disk (the disk layer has already served
// the images of QEMU's formats as the disks they hold): a disk with an MBR
// (the first primary partition of a FAT type), a partitionless one (a floppy
// or a "superfloppy" volume from its first sector on), or a fixed VHD (raw
// sectors followed by a 512-byte footer that begins "conectix", which is
// never written). Another VHD footer, exFAT volumes and partitions inside
// an extended partition are refused.
#pragma once

#include <cstdint>

#include "dos/disk/disk.h"

namespace bootline {

/// What kind of image holds the volume.
enum class ImageKind : std::uint8_t { kPartitionless, kPartitioned, kFixedVhd };

/// The volume's bytes inside the image.
struct VolumeExtent {
  ImageKind kind = ImageKind::kPartitionless;
  std::uint64_t offset = 0;
  /// The bytes the volume may take, up to the image's end or the VHD footer.
  std::uint64_t length = 0;
  /// The number of its partition in the MBR (1 to 4), 0 for none.
  int partition = 0;
};

/// Finds the volume on `disk`. A disk of a refused kind, or with no FAT
/// volume where it should be, is unknown media, its cause what was found
/// there instead; a failing read comes back as it failed.
DosResult<VolumeExtent> LocateVolume(Disk& disk);

}  // namespace bootline
