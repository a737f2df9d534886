// What an image file's first bytes say it is: raw sectors (a disk, a
// partitionless volume or a fixed VHD, read and written here), or one of the
// formats that QEMU's block layer reads and writes (qemu-nbd serves them to
// the run). Each format is known by the magic its header begins with; the
// format is never guessed from a file's name, nor probed by QEMU, which
// would take a raw disk whose guest wrote a header there for that format.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace bootline {

enum class ImageFormat : std::uint8_t {
  /// Sectors as they are on the disk, from the file's first byte.
  kRaw,
  kQcow2,
  /// VirtualBox's disks.
  kVdi,
  /// VMware's sparse disks, in one file.
  kVmdk,
  /// Hyper-V's disks.
  kVhdx,
  /// Virtual PC's dynamic and differencing VHDs (a fixed VHD is raw
  /// sectors with a footer).
  kDynamicVhd,
  /// A format of QEMU's whose data may lie in files other than this one
  /// (qcow2's external data file, VMware's descriptor that names its
  /// extents), or a version QEMU does not read: writes could reach files
  /// the drive does not name, and the image is refused.
  kRefused,
};

/// The bytes of an image's start that FormatOf needs.
constexpr std::size_t kFormatProbeBytes = 512;

/// The format of the image that begins with `first` (kFormatProbeBytes
/// bytes, or all of a shorter file).
ImageFormat FormatOf(std::span<const std::uint8_t> first);

/// The name qemu-nbd knows `format` by; empty for kRaw and kRefused.
std::string_view QemuFormatName(ImageFormat format);

}  // namespace bootline
