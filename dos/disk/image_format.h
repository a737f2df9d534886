// What an image file's first bytes say it is: raw sectors (a disk, a
// partitionless volume or a fixed VHD, read and written here), or one of the
// formats that QEMU's block layer reads and writes (qemu-nbd serves them to
// the run). Each format is known by the magic its header begins with; the
// format is never guessed from a file's name, nor probed by QEMU, which
// would take a raw disk whose guest wrote a header there for that format.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bootline {

enum class ImageFormat : std::uint8_t {
  /// Sectors as they are on the disk, from the file's first byte.
  kRaw,
  kQcow2,
  /// VirtualBox's dynamic and fixed disks.
  kVdi,
  /// VMware's sparse disks, in one file.
  kVmdk,
  /// Hyper-V's disks.
  kVhdx,
  /// Virtual PC's dynamic VHDs (a fixed VHD is raw sectors with a footer).
  kDynamicVhd,
  /// A format of QEMU's whose data may lie in files other than this one
  /// (qcow2's external data file, VMware's descriptor that names its
  /// extents, a differencing VHD, VDI, VHDX or sparse VMDK, which name a
  /// parent that QEMU would read as zeros or not at all), one that QEMU
  /// writes only in order (a streamOptimized VMDK), or a version QEMU does
  /// not read: the image is refused before anything serves it.
  kRefused,
};

/// What an image's header says it is, and for a refused one why, as the
/// user is told ("a differencing VHD, whose data lie partly in its parent").
struct FormatFinding {
  ImageFormat format = ImageFormat::kRaw;
  std::string refusal;
};

/// The bytes of an image's start that FormatOf needs.
constexpr std::size_t kFormatProbeBytes = 512;

/// The format of the image that begins with `first` (kFormatProbeBytes
/// bytes, or all of a shorter file).
FormatFinding FormatOf(std::span<const std::uint8_t> first);

/// `size` bytes of the image at `offset`: fewer, or none, where the image
/// ends before them or cannot be read.
using HeaderReader =
    std::function<std::vector<std::uint8_t>(std::uint64_t offset, std::size_t size)>;

/// `found`, FormatOf's answer for an image, once the parts of its header
/// beyond the first bytes are read through `read`: kRefused for a VHDX
/// whose metadata says it has a parent or holds a parent locator, and a
/// sparse VMDK whose embedded descriptor names a parent or that is
/// streamOptimized (compressed grains, written in order), or whose header
/// cannot be followed. Every other finding is given back as it is.
FormatFinding FormatBeyondFirstBytes(const FormatFinding& found, const HeaderReader& read);

/// The name qemu-nbd knows `format` by; empty for kRaw and kRefused.
std::string_view QemuFormatName(ImageFormat format);

}  // namespace bootline
