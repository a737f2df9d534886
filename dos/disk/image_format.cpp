#include "dos/disk/image_format.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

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

FormatFinding Served(ImageFormat format) {
  return {format, {}};
}

FormatFinding Refused(std::string why) {
  return {ImageFormat::kRefused, std::move(why)};
}

FormatFinding Qcow2Format(std::span<const std::uint8_t> first) {
  const std::uint64_t version = BigEndian(first, kQcowVersion, 4);
  if (version == 2) return Served(ImageFormat::kQcow2);
  if (version != 3) {
    return Refused(version == 1 ? "a qcow image of QEMU's first version, which is not served"
                                : "a qcow2 image of version " + std::to_string(version) +
                                      ", which is not served (only versions 2 and 3 are)");
  }
  if (first.size() < kQcowIncompatible + 8) return Refused("a qcow2 header cut short");
  if (BigEndian(first, kQcowIncompatible, 8) & kQcowExternalData) {
    return Refused("a qcow2 image whose data lie in an external data file");
  }
  return Served(ImageFormat::kQcow2);
}

std::uint64_t LittleEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | (at + i < bytes.size() ? bytes[at + i] : 0);
  }
  return value;
}

bool AllZero(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  if (bytes.size() < at + size) return false;
  return std::all_of(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + size),
                     [](std::uint8_t b) { return b == 0; });
}

// A VHD's footer (copied to the start of a dynamic or differencing one):
// the disk type, big-endian, at byte 60. A differencing disk's blocks that
// it has not written lie in its parent, which QEMU's driver does not read.
constexpr std::size_t kVhdType = 60;
constexpr std::uint64_t kVhdDynamic = 3;
constexpr std::uint64_t kVhdDifferencing = 4;

// VirtualBox's header: its signature, little-endian, at byte 40h; the image
// type at 4Ch (1 dynamic, 2 fixed; undo and differencing images read through
// others); the link's and the parent's UUIDs at 1A8h and 1B8h, zero for an
// image of its own.
constexpr std::size_t kVdiSignatureAt = 0x40;
constexpr std::string_view kVdiSignature = "\x7F\x10\xDA\xBE";
constexpr std::size_t kVdiType = 0x4C;
constexpr std::size_t kVdiLinkUuid = 0x1A8;
constexpr std::size_t kVdiParentUuid = 0x1B8;
constexpr std::size_t kUuidBytes = 16;

constexpr std::uint64_t kVdiUndo = 3;
constexpr std::uint64_t kVdiDifferencing = 4;

FormatFinding VdiFormat(std::span<const std::uint8_t> first) {
  const std::uint64_t type = LittleEndian(first, kVdiType, 4);
  if (type == kVdiUndo) return Refused("an undo VDI, whose data lie partly in its parent");
  if (type == kVdiDifferencing) {
    return Refused("a differencing VDI, whose data lie partly in its parent");
  }
  if (type != 1 && type != 2) {
    return Refused("a VDI of image type " + std::to_string(type) + ", neither dynamic nor fixed");
  }
  if (!AllZero(first, kVdiLinkUuid, kUuidBytes) || !AllZero(first, kVdiParentUuid, kUuidBytes)) {
    return Refused("a VDI that names a parent, whose data lie partly in it");
  }
  return Served(ImageFormat::kVdi);
}

// VHDX: the region table at 192 KiB (its copy at 256 KiB): "regi", a
// checksum, the count of 32-byte entries from byte 16, each a GUID, the
// region's offset (8 bytes) and length (4). The metadata region begins with
// "metadata" and the count of its 32-byte items (2 bytes at byte 10), from
// byte 32: each a GUID, its offset in the region and its length (4 bytes
// each). The file parameters' second word says, in bit 1, that the disk has
// a parent; a parent locator item names it. GUIDs as they lie in the file.
constexpr std::uint64_t kVhdxRegionTables[] = {192 * 1024, 256 * 1024};
constexpr std::size_t kVhdxRegionTableBytes = 64 * 1024;
constexpr std::size_t kVhdxMetadataTableBytes = 64 * 1024;
constexpr std::string_view kVhdxMetadataRegion =
    "\x06\xA2\x7C\x8B\x90\x47\x9A\x4B\xB8\xFE\x57\x5F\x05\x0F\x88\x6E";
constexpr std::string_view kVhdxFileParameters =
    "\x37\x67\xA1\xCA\x36\xFA\x43\x4D\xB3\xB6\x33\xF0\xAA\x44\xE7\x6B";
constexpr std::string_view kVhdxParentLocator =
    "\x2D\x5F\xD3\xA8\x0B\xB3\x4D\x45\xAB\xF7\xD3\xD8\x48\x34\xAB\x0C";
constexpr std::uint64_t kVhdxHasParent = 1u << 1;

// Whether the metadata region at `offset` says the disk has a parent;
// nullopt where it is no metadata region.
std::optional<bool> VhdxMetadataNamesParent(std::uint64_t offset, const HeaderReader& read) {
  const std::vector<std::uint8_t> table = read(offset, kVhdxMetadataTableBytes);
  if (!StartsWith(table, 0, "metadata")) return std::nullopt;
  const std::uint64_t count = LittleEndian(table, 10, 2);
  if (32 + count * 32 > table.size()) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = std::size_t(32 + i * 32);
    if (StartsWith(table, at, kVhdxParentLocator)) return true;
    if (!StartsWith(table, at, kVhdxFileParameters)) continue;
    const std::uint64_t item = LittleEndian(table, at + 16, 4);
    const std::vector<std::uint8_t> parameters = read(offset + item, 8);
    if (parameters.size() < 8) return std::nullopt;
    if (LittleEndian(parameters, 4, 4) & kVhdxHasParent) return true;
  }
  return false;
}

FormatFinding VhdxFormat(const HeaderReader& read) {
  bool read_one = false;
  for (const std::uint64_t at : kVhdxRegionTables) {
    const std::vector<std::uint8_t> table = read(at, kVhdxRegionTableBytes);
    if (!StartsWith(table, 0, "regi")) continue;
    const std::uint64_t count = LittleEndian(table, 8, 4);
    if (16 + count * 32 > table.size()) {
      return Refused("a VHDX whose region table cannot be followed");
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t entry = std::size_t(16 + i * 32);
      if (!StartsWith(table, entry, kVhdxMetadataRegion)) continue;
      const std::optional<bool> parent =
          VhdxMetadataNamesParent(LittleEndian(table, entry + 16, 8), read);
      if (!parent) return Refused("a VHDX whose metadata cannot be followed");
      if (*parent) return Refused("a differencing VHDX, whose data lie partly in its parent");
      read_one = true;
    }
  }
  if (!read_one) return Refused("a VHDX with no region table that names its metadata");
  return Served(ImageFormat::kVhdx);
}

// A sparse VMDK's header, little-endian: the flags at byte 8 (bit 16:
// compressed grains), the embedded descriptor's sector and its count of
// sectors at bytes 28 and 36, the compression at byte 77. The descriptor
// names a parent by its parentCID (ffffffff: none) and parentFileNameHint;
// its createType says "streamOptimized" for a disk written in order.
constexpr std::size_t kVmdkFlags = 8;
constexpr std::uint64_t kVmdkCompressed = 1u << 16;
constexpr std::size_t kVmdkDescriptorSector = 28;
constexpr std::size_t kVmdkDescriptorSectors = 36;
constexpr std::size_t kVmdkCompression = 77;
constexpr std::uint64_t kVmdkLongestDescriptor = 64 * 1024;

// The value of `key` in the descriptor's text: what follows "key=" on its
// line, quotes and blanks taken off; nullopt where no line sets it.
std::optional<std::string> DescriptorValue(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || !line.substr(start).starts_with(key)) continue;
    line = line.substr(start + key.size());
    const std::size_t equals = line.find_first_not_of(" \t");
    if (equals == std::string_view::npos || line[equals] != '=') continue;
    std::string value(line.substr(equals + 1));
    std::erase_if(value, [](char c) { return c == '"' || c == ' ' || c == '\t' || c == '\r'; });
    return value;
  }
  return std::nullopt;
}

constexpr std::string_view kStreamOptimized =
    "a streamOptimized VMDK (compressed grains), which QEMU writes only in order";
constexpr std::string_view kVmdkWithParent =
    "a differencing VMDK, whose data lie partly in its parent";

FormatFinding VmdkFormat(std::span<const std::uint8_t> first, const HeaderReader& read) {
  if ((LittleEndian(first, kVmdkFlags, 4) & kVmdkCompressed) != 0 ||
      LittleEndian(first, kVmdkCompression, 2) != 0) {
    return Refused(std::string(kStreamOptimized));
  }
  const std::uint64_t sector = LittleEndian(first, kVmdkDescriptorSector, 8);
  const std::uint64_t sectors = LittleEndian(first, kVmdkDescriptorSectors, 8);
  // A sparse extent of a descriptor file of its own has no descriptor
  // inside: nothing names a parent there, and nothing names the extent.
  if (sector == 0 || sectors == 0) {
    return Refused(
        "a VMDK extent without a descriptor of its own, one of a disk that a "
        "descriptor file names");
  }
  if (sectors > kVmdkLongestDescriptor / 512) {
    return Refused("a VMDK whose embedded descriptor is longer than 64 KiB");
  }
  const std::vector<std::uint8_t> bytes = read(sector * 512, std::size_t(sectors * 512));
  if (bytes.size() != sectors * 512) {
    return Refused("a VMDK whose embedded descriptor lies past the image's end");
  }
  const std::string_view text(
      reinterpret_cast<const char*>(bytes.data()),
      std::size_t(std::find(bytes.begin(), bytes.end(), 0) - bytes.begin()));
  const std::optional<std::string> parent = DescriptorValue(text, "parentCID");
  if (parent && *parent != "ffffffff") return Refused(std::string(kVmdkWithParent));
  if (DescriptorValue(text, "parentFileNameHint")) return Refused(std::string(kVmdkWithParent));
  const std::optional<std::string> type = DescriptorValue(text, "createType");
  if (type && *type == "streamOptimized") {
    return Refused("a streamOptimized VMDK, which QEMU writes only in order");
  }
  return Served(ImageFormat::kVmdk);
}

}  // namespace

FormatFinding FormatOf(std::span<const std::uint8_t> first) {
  if (StartsWith(first, 0, "QFI\xFB")) return Qcow2Format(first);
  if (StartsWith(first, 0, "conectix")) {
    const std::uint64_t type = BigEndian(first, kVhdType, 4);
    if (type == kVhdDynamic) return Served(ImageFormat::kDynamicVhd);
    if (type == kVhdDifferencing) {
      return Refused("a differencing VHD, whose data lie partly in its parent");
    }
    return Refused("a VHD of disk type " + std::to_string(type) +
                   " at its start, neither a dynamic nor a fixed disk");
  }
  if (StartsWith(first, 0, "vhdxfile")) return Served(ImageFormat::kVhdx);
  if (StartsWith(first, kVdiSignatureAt, kVdiSignature)) return VdiFormat(first);
  if (StartsWith(first, 0, "KDMV")) return Served(ImageFormat::kVmdk);
  // A descriptor that names the disk's extents, and the other formats of
  // QEMU's own (qcow, QED) that it is not asked to serve here.
  if (StartsWith(first, 0, "# Disk DescriptorFile")) {
    return Refused("a VMDK descriptor, whose extents hold the disk's data in other files");
  }
  if (StartsWith(first, 0, "QED\0")) return Refused("a QED image, which is not served");
  return Served(ImageFormat::kRaw);
}

FormatFinding FormatBeyondFirstBytes(const FormatFinding& found, const HeaderReader& read) {
  switch (found.format) {
    case ImageFormat::kVhdx:
      return VhdxFormat(read);
    case ImageFormat::kVmdk:
      return VmdkFormat(read(0, kFormatProbeBytes), read);
    default:
      return found;
  }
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
