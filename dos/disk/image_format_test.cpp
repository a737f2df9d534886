/*
 * Checks FormatOf against sample image starts. A table row gives byte runs and their offsets,
 * Sector lays them over a zeroed probe-sized buffer, and the result must match the row's format. A
 * second test passes spans shorter than a probe, without that padding.
 */
#include "dos/disk/image_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bootline {
namespace {

struct Header {
  const char* what;
  // Each run must end within kFormatProbeBytes, since Sector copies it with no bounds check. Text
  // with zero bytes inside needs std::string's explicit length, or it would stop at the first
  // zero.
  std::vector<std::pair<std::size_t, std::string>> bytes;
  ImageFormat format;
};

std::vector<std::uint8_t> Sector(const Header& header) {
  std::vector<std::uint8_t> sector(kFormatProbeBytes);
  for (const auto& [at, bytes] : header.bytes) {
    std::copy(bytes.begin(), bytes.end(), sector.begin() + std::ptrdiff_t(at));
  }
  return sector;
}

const std::string kQcow = std::string("QFI\xFB", 4);

TEST(ImageFormatTest, EachHeaderGivesItsFormat) {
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
       ImageFormat::kRefused},
      {"qcow v1", {{0, kQcow + std::string("\0\0\0\x01", 4)}}, ImageFormat::kRefused},
      {"dynamic VHD",
       {{0, "conectix"}, {60, std::string("\0\0\0\x03", 4)}},
       ImageFormat::kDynamicVhd},
      {"differencing VHD",
       {{0, "conectix"}, {60, std::string("\0\0\0\x04", 4)}},
       ImageFormat::kDynamicVhd},
      {"a fixed VHD's footer at the start",
       {{0, "conectix"}, {60, std::string("\0\0\0\x02", 4)}},
       ImageFormat::kRefused},
      {"VHDX", {{0, "vhdxfile"}}, ImageFormat::kVhdx},
      {"VDI",
       {{0, "<<< Oracle VM VirtualBox Disk Image >>>\n"}, {0x40, std::string("\x7F\x10\xDA\xBE")}},
       ImageFormat::kVdi},
      {"sparse VMDK", {{0, "KDMV"}}, ImageFormat::kVmdk},
      {"VMDK descriptor", {{0, "# Disk DescriptorFile\nversion=1\n"}}, ImageFormat::kRefused},
      {"QED", {{0, std::string("QED\0", 4)}}, ImageFormat::kRefused},
  };
  for (const Header& header : headers) {
    // The row's label goes into the failure message, and EXPECT lets the remaining rows run.
    EXPECT_EQ(FormatOf(Sector(header)), header.format) << header.what;
  }
}

// Eight bytes hold the magic and version 3 but end before the feature bits at 72 to 79, so the
// external data bit cannot be ruled out and the answer is kRefused. An empty span matches no magic
// and is kRaw.
TEST(ImageFormatTest, AShortFileIsReadAsFarAsItGoes) {
  const std::string qcow = kQcow + std::string("\0\0\0\x03", 4);
  EXPECT_EQ(FormatOf(std::span(reinterpret_cast<const std::uint8_t*>(qcow.data()), qcow.size())),
            ImageFormat::kRefused);
  EXPECT_EQ(FormatOf({}), ImageFormat::kRaw);
}

}  // namespace
}  // namespace bootline
