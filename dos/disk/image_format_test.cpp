/*
 * Builds image headers in memory and checks the format each is found to have, with the exact words
 * of the reason where it is refused. Sector lays a case's bytes in one zeroed probe block for
 * FormatOf. Pieces stands for a whole image and is handed to FormatBeyondFirstBytes as its reader;
 * Vmdk and Vhdx build such images, writing their numbers with Le. Many cases differ from an
 * accepted image in one place, so a failure points at that field.
 */
#include "dos/disk/image_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bootline {
namespace {

// A header, and what it is found to be: its format, and for a refused one
// the reason the user is told.
struct Header {
  const char* what;
  // Offsets and the bytes to put there; what no piece covers stays zero.
  std::vector<std::pair<std::size_t, std::string>> bytes;
  ImageFormat format;
  const char* refusal = "";
};

// Copies the pieces in order, a later one over an earlier where they overlap. Nothing checks the
// bounds: offset plus length must stay within the 512 bytes, as the boot sector's 510 + 2 just
// does.
std::vector<std::uint8_t> Sector(const Header& header) {
  std::vector<std::uint8_t> sector(kFormatProbeBytes);
  for (const auto& [at, bytes] : header.bytes) {
    std::copy(bytes.begin(), bytes.end(), sector.begin() + std::ptrdiff_t(at));
  }
  return sector;
}

// Built with a length, like the version fields below: from a bare literal a std::string stops at
// the first NUL, so "\0\0\0\x02" would come out empty.
const std::string kQcow = std::string("QFI\xFB", 4);
const std::string kVdi = "\x7F\x10\xDA\xBE";

TEST(ImageFormatTest, EachHeaderGivesItsFormat) {
  // The qcow2 version at byte 4 ends with its low byte (\0\0\0\x03 is 3), while the VDI type at
  // 0x4C begins with it (\x01\0\0\0 is 1). In the eight bytes at 72, a last byte of 3 sets bits 0
  // and 1 and is accepted; 4 sets bit 2 and is refused. One VDI case sets only the last byte of a
  // sixteen-byte field (0x1B8 + 15), so a check of the field's start alone would fail.
  const Header headers[] = {
      {"boot sector", {{0, "\xEB\x3C\x90MSDOS5.0"}, {510, "\x55\xAA"}}, ImageFormat::kRaw},
      {"zeros", {}, ImageFormat::kRaw},
      {"qcow2 v2", {{0, kQcow + std::string("\0\0\0\x02", 4)}}, ImageFormat::kQcow2},
      {"qcow2 v3", {{0, kQcow + std::string("\0\0\0\x03", 4)}}, ImageFormat::kQcow2},
      {"qcow2 v3, dirty and corrupt bits",
       {{0, kQcow + std::string("\0\0\0\x03", 4)}, {72, std::string("\0\0\0\0\0\0\0\x03", 8)}},
       ImageFormat::kQcow2},
      {"qcow2 v3 with an external data file",
       {{0, kQcow + std::string("\0\0\0\x03", 4)}, {72, std::string("\0\0\0\0\0\0\0\x04", 8)}},
       ImageFormat::kRefused,
       "a qcow2 image whose data lie in an external data file"},
      {"qcow v1",
       {{0, kQcow + std::string("\0\0\0\x01", 4)}},
       ImageFormat::kRefused,
       "a qcow image of QEMU's first version, which is not served"},
      {"qcow2 v4",
       {{0, kQcow + std::string("\0\0\0\x04", 4)}},
       ImageFormat::kRefused,
       "a qcow2 image of version 4, which is not served (only versions 2 and 3 are)"},
      {"dynamic VHD",
       {{0, "conectix"}, {60, std::string("\0\0\0\x03", 4)}},
       ImageFormat::kDynamicVhd},
      {"differencing VHD",
       {{0, "conectix"}, {60, std::string("\0\0\0\x04", 4)}},
       ImageFormat::kRefused,
       "a differencing VHD, whose data lie partly in its parent"},
      {"a fixed VHD's footer at the start",
       {{0, "conectix"}, {60, std::string("\0\0\0\x02", 4)}},
       ImageFormat::kRefused,
       "a VHD of disk type 2 at its start, neither a dynamic nor a fixed disk"},
      {"VHDX", {{0, "vhdxfile"}}, ImageFormat::kVhdx},
      {"dynamic VDI", {{0x40, kVdi}, {0x4C, std::string("\x01\0\0\0", 4)}}, ImageFormat::kVdi},
      {"fixed VDI", {{0x40, kVdi}, {0x4C, std::string("\x02\0\0\0", 4)}}, ImageFormat::kVdi},
      {"differencing VDI",
       {{0x40, kVdi}, {0x4C, std::string("\x04\0\0\0", 4)}},
       ImageFormat::kRefused,
       "a differencing VDI, whose data lie partly in its parent"},
      {"undo VDI",
       {{0x40, kVdi}, {0x4C, std::string("\x03\0\0\0", 4)}},
       ImageFormat::kRefused,
       "an undo VDI, whose data lie partly in its parent"},
      {"VDI naming a parent",
       {{0x40, kVdi}, {0x4C, std::string("\x01\0\0\0", 4)}, {0x1B8 + 15, "\x01"}},
       ImageFormat::kRefused,
       "a VDI that names a parent, whose data lie partly in it"},
      {"VDI naming a link",
       {{0x40, kVdi}, {0x4C, std::string("\x01\0\0\0", 4)}, {0x1A8, "\x01"}},
       ImageFormat::kRefused,
       "a VDI that names a parent, whose data lie partly in it"},
      {"sparse VMDK", {{0, "KDMV"}}, ImageFormat::kVmdk},
      {"VMDK descriptor",
       {{0, "# Disk DescriptorFile\nversion=1\n"}},
       ImageFormat::kRefused,
       "a VMDK descriptor, whose extents hold the disk's data in other files"},
      {"QED",
       {{0, std::string("QED\0", 4)}},
       ImageFormat::kRefused,
       "a QED image, which is not served"},
  };
  for (const Header& header : headers) {
    const FormatFinding found = FormatOf(Sector(header));
    EXPECT_EQ(found.format, header.format) << header.what;
    EXPECT_EQ(found.refusal, header.refusal) << header.what;
  }
}

TEST(ImageFormatTest, AShortFileIsReadAsFarAsItGoes) {
  // Magic and version only, eight bytes. Version 3 is served, but the field at byte 72 that could
  // tell of an external data file is missing, and a refusal is expected.
  const std::string qcow = kQcow + std::string("\0\0\0\x03", 4);
  const FormatFinding cut =
      FormatOf(std::span(reinterpret_cast<const std::uint8_t*>(qcow.data()), qcow.size()));
  EXPECT_EQ(cut.format, ImageFormat::kRefused);
  EXPECT_EQ(cut.refusal, "a qcow2 header cut short");
  EXPECT_EQ(FormatOf({}).format, ImageFormat::kRaw);
}

// An image as a few pieces of bytes at their offsets, zeros between them.
struct Pieces {
  std::vector<std::pair<std::uint64_t, std::string>> pieces;
  std::uint64_t size = 1024 * 1024;

  // Makes the struct usable as a HeaderReader: the answer is cut at `size`, so it may be shorter
  // than asked.
  std::vector<std::uint8_t> operator()(std::uint64_t offset, std::size_t count) const {
    // Also keeps `size - offset` below from wrapping round.
    if (offset >= size) return {};
    std::vector<std::uint8_t> bytes(std::size_t(std::min<std::uint64_t>(count, size - offset)));
    for (const auto& [at, piece] : pieces) {
      for (std::size_t i = 0; i < piece.size(); ++i) {
        // Each byte is placed by its own position in the image, so a piece that partly overlaps
        // the range gives just that part.
        if (at + i >= offset && at + i < offset + bytes.size()) {
          bytes[std::size_t(at + i - offset)] = std::uint8_t(piece[i]);
        }
      }
    }
    return bytes;
  }
};

// Low byte first: Le(65536, 4) is 00 00 01 00. A `size` above 8 would shift by 64 bits or more,
// which is undefined.
std::string Le(std::uint64_t value, std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += char((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A sparse VMDK's header with its descriptor in sectors 1 and 2.
Pieces Vmdk(const std::string& descriptor, std::uint32_t flags = 3, std::uint16_t compression = 0) {
  // The numbers at byte 28 are the descriptor's first sector and its length in sectors, hence the
  // text at byte 512, with room for 1024 bytes.
  return {{{0, "KDMV" + Le(1, 4) + Le(flags, 4)},
           {28, Le(1, 8) + Le(2, 8)},
           {77, Le(compression, 2)},
           {512, descriptor}}};
}

// A parentCID of ffffffff means no parent, and no parent file is named either, so the cases below
// can add one sign of a parent at a time.
const std::string kPlainDescriptor =
    "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
    "createType=\"monolithicSparse\"\n\n# Extent description\nRW 65536 SPARSE \"d.vmdk\"\n";

TEST(ImageFormatTest, ASparseVmdkIsServedOnlyWithoutAParentAndWrittenAnywhere) {
  const std::string parent = "a differencing VMDK, whose data lie partly in its parent";
  const std::string compressed =
      "a streamOptimized VMDK (compressed grains), which QEMU writes only in order";
  Pieces past_the_end = Vmdk(kPlainDescriptor);
  // The header promises bytes 512 to 1536, but only 188 bytes follow 512 here. They still hold all
  // of this short text, so it is the promised length that has to be checked.
  past_the_end.size = 700;
  const struct {
    const char* what;
    Pieces image;
    std::string refusal;
  } cases[] = {
      {"a disk of its own", Vmdk(kPlainDescriptor), ""},
      {"a parent's CID",
       Vmdk("# Disk DescriptorFile\nparentCID=0a1b2c3d\ncreateType=\"monolithicSparse\"\n"),
       parent},
      {"a parent's name alone", Vmdk(kPlainDescriptor + "parentFileNameHint=\"base.vmdk\"\n"),
       parent},
      {"streamOptimized by its descriptor",
       Vmdk("# Disk DescriptorFile\nparentCID=ffffffff\ncreateType=\"streamOptimized\"\n"),
       "a streamOptimized VMDK, which QEMU writes only in order"},
      {"compressed grains", Vmdk(kPlainDescriptor, 3 | (1u << 16)), compressed},
      {"a compression", Vmdk(kPlainDescriptor, 3, 1), compressed},
      {"no embedded descriptor",
       {{{0, "KDMV" + Le(1, 4) + Le(3, 4)}}},
       "a VMDK extent without a descriptor of its own, one of a disk that a descriptor file "
       "names"},
      {"a descriptor past the image's end", past_the_end,
       "a VMDK whose embedded descriptor lies past the image's end"},
  };
  for (const auto& c : cases) {
    const FormatFinding found = FormatBeyondFirstBytes({ImageFormat::kVmdk, ""}, c.image);
    EXPECT_EQ(found.format, c.refusal.empty() ? ImageFormat::kVmdk : ImageFormat::kRefused)
        << c.what;
    EXPECT_EQ(found.refusal, c.refusal) << c.what;
  }
}

// A VHDX's region table at 192 KiB naming its metadata at 1 MiB, whose
// items are the file parameters (with `parameter_bits`) and `more`.
Pieces Vhdx(std::uint32_t parameter_bits, const std::string& more = "") {
  const std::string metadata_region =
      "\x06\xA2\x7C\x8B\x90\x47\x9A\x4B\xB8\xFE\x57\x5F\x05\x0F\x88\x6E";
  const std::string file_parameters =
      "\x37\x67\xA1\xCA\x36\xFA\x43\x4D\xB3\xB6\x33\xF0\xAA\x44\xE7\x6B";
  const std::uint64_t metadata = 1024 * 1024;
  const std::uint64_t items = more.empty() ? 1 : 2;
  // Metadata items take 32 bytes each from metadata + 32, so `more` fills the second slot. An
  // item's data are found from the metadata's start: 65536 leads to the last piece, where the
  // parameter bits follow the block size. The image is 2 MiB because, at the default 1 MiB, a read
  // at the metadata would return nothing.
  return {{{0, "vhdxfile"},
           {192 * 1024, "regi" + Le(0, 4) + Le(1, 4) + Le(0, 4) + metadata_region +
                            Le(metadata, 8) + Le(1024 * 1024, 4) + Le(1, 4)},
           {metadata, "metadata" + Le(0, 2) + Le(items, 2)},
           {metadata + 32, file_parameters + Le(65536, 4) + Le(8, 4) + Le(4, 4)},
           {metadata + 64, more},
           {metadata + 65536, Le(32 * 1024 * 1024, 4) + Le(parameter_bits, 4)}},
          2 * 1024 * 1024};
}

TEST(ImageFormatTest, AVhdxIsServedOnlyWithoutAParent) {
  // The item points at byte 70000 of the metadata, where there are only zeros: its presence alone
  // must bring the refusal.
  const std::string locator = "\x2D\x5F\xD3\xA8\x0B\xB3\x4D\x45\xAB\xF7\xD3\xD8\x48\x34\xAB\x0C" +
                              Le(70000, 4) + Le(100, 4) + Le(4, 4) + Le(0, 4);
  Pieces no_table = Vhdx(0);
  // Piece 1 is the region table in the order Vhdx lists them.
  no_table.pieces.erase(no_table.pieces.begin() + 1);
  const std::string parent = "a differencing VHDX, whose data lie partly in its parent";
  const struct {
    const char* what;
    Pieces image;
    std::string refusal;
  } cases[] = {
      {"a disk of its own", Vhdx(0), ""},
      {"blocks left allocated", Vhdx(1), ""},
      {"a disk with a parent", Vhdx(2), parent},
      {"a parent locator", Vhdx(0, locator), parent},
      {"no region table", no_table, "a VHDX with no region table that names its metadata"},
  };
  for (const auto& c : cases) {
    const FormatFinding found = FormatBeyondFirstBytes({ImageFormat::kVhdx, ""}, c.image);
    EXPECT_EQ(found.format, c.refusal.empty() ? ImageFormat::kVhdx : ImageFormat::kRefused)
        << c.what;
    EXPECT_EQ(found.refusal, c.refusal) << c.what;
  }
  // Other findings are given back as they are, a refusal with its reason.
  EXPECT_EQ(FormatBeyondFirstBytes({ImageFormat::kQcow2, ""}, Pieces{}).format,
            ImageFormat::kQcow2);
  EXPECT_EQ(FormatBeyondFirstBytes({ImageFormat::kRefused, "why"}, Pieces{}).refusal, "why");
}

}  // namespace
}  // namespace bootline
