#include "dos/disk/image_format.h"

#include <cstring>

namespace bootline {
namespace {

bool StartsWith(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

std::uint64_t BigEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size && at + i < bytes.size(); ++i) {
    value = (value << 8) | bytes[at + i];
  }
  return value;
}

// qcow2's header: the version (big-endian) at byte 4; from version 3 on, the
// incompatible features at byte 72, of which bit 2 says the guest's data is
// kept in another file.
constexpr std::size_t kQcowVersion = 4;
constexpr std::size_t kQcowIncompatible = 72;
constexpr std::uint64_t kQcowExternalData = 1u << 2;

ImageFormat Qcow2Format(std::span<const std::uint8_t> first) {
  const std::uint64_t version = BigEndian(first, kQcowVersion, 4);
  if (version == 2) return ImageFormat::kQcow2;
  if (version != 3 || first.size() < kQcowIncompatible + 8) return ImageFormat::kRefused;
  if (BigEndian(first, kQcowIncompatible, 8) & kQcowExternalData) return ImageFormat::kRefused;
  return ImageFormat::kQcow2;
}

// A VHD's footer (copied to the start of a dynamic or differencing one):
// the disk type, big-endian, at byte 60.
constexpr std::size_t kVhdType = 60;
constexpr std::uint64_t kVhdDynamic = 3;
constexpr std::uint64_t kVhdDifferencing = 4;

// VirtualBox's signature, little-endian, at byte 40h.
constexpr std::size_t kVdiSignatureAt = 0x40;
constexpr std::string_view kVdiSignature = "\x7F\x10\xDA\xBE";

}  // namespace

ImageFormat FormatOf(std::span<const std::uint8_t> first) {
  if (StartsWith(first, 0, "QFI\xFB")) return Qcow2Format(first);
  if (StartsWith(first, 0, "conectix")) {
    const std::uint64_t type = BigEndian(first, kVhdType, 4);
    if (type == kVhdDynamic || type == kVhdDifferencing) return ImageFormat::kDynamicVhd;
    return ImageFormat::kRefused;
  }
  if (StartsWith(first, 0, "vhdxfile")) return ImageFormat::kVhdx;
  if (StartsWith(first, kVdiSignatureAt, kVdiSignature)) return ImageFormat::kVdi;
  if (StartsWith(first, 0, "KDMV")) return ImageFormat::kVmdk;
  // A descriptor that names the disk's extents, and the other formats of
  // QEMU's own (qcow, QED) that it is not asked to serve here.
  if (StartsWith(first, 0, "# Disk DescriptorFile") || StartsWith(first, 0, "QED\0")) {
    return ImageFormat::kRefused;
  }
  return ImageFormat::kRaw;
}

std::string_view QemuFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kQcow2:
      return "qcow2";
    case ImageFormat::kVdi:
      return "vdi";
    case ImageFormat::kVmdk:
      return "vmdk";
    case ImageFormat::kVhdx:
      return "vhdx";
    case ImageFormat::kDynamicVhd:
      return "vpc";
    case ImageFormat::kRaw:
    case ImageFormat::kRefused:
      return "";
  }
  return "";
}

}  // namespace bootline
