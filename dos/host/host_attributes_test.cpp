/*
 * Checks how DOS attributes are read from user.DOSATTRIB values, first from bytes alone and then
 * through a real file. The ParseDosAttrib tests feed it recorded Samba values, hex texts and
 * records altered byte by byte, so they touch no extended attribute. The fixture's tests store a
 * value on a temporary file and read it back through AttributesAt, which adds what the file's
 * status says. These need a temporary folder whose file system accepts user attributes.
 */
#include "dos/host/host_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/attribute_values.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {
namespace {

using test::Bytes;
using test::FromHex;
using test::Text;

constexpr FileAttributes kReadOnly = FileAttributes::kReadOnly;
constexpr FileAttributes kHidden = FileAttributes::kHidden;
constexpr FileAttributes kSystem = FileAttributes::kSystem;
constexpr FileAttributes kArchive = FileAttributes::kArchive;
constexpr std::optional<FileAttributes> kNone = std::nullopt;

// The macro must expand to a string literal, since it is joined to the file name as an adjacent
// literal.
std::map<std::string, Bytes> SambaValues() {
  return test::SambaValues(BOOTLINE_DOS_TESTDATA "/samba_dosattrib.txt");
}

TEST(ParseDosAttrib, ValuesSambaWrote) {
  const std::map<std::string, Bytes> values = SambaValues();
  // A record with cleared attributes expects a present kNormal, while one whose valid flag is
  // clear expects no value at all; comparing optionals keeps the two apart.
  const std::map<std::string, std::optional<FileAttributes>> expected{
      {"smbd-hidden-bat", kHidden},
      {"smbd-system-bat", kSystem},
      {"smbd-readonly-bat", kReadOnly},
      {"smbd-archive-bat", kArchive},
      {"smbd-hidden-system-readonly-bat", kHidden | kSystem | kReadOnly},
      {"smbd-hidden-then-cleared-bat", FileAttributes::kNormal},
      {"smbd-hidden-zor", kHidden},
      {"smbd-system-zor", kSystem},
      {"smbd-readonly-zor", kReadOnly},
      {"smbd-archive-zor", kArchive},
      {"smbd-hidden-system-readonly-zor", kHidden | kSystem | kReadOnly},
      {"smbd-hidden-then-cleared-zor", FileAttributes::kNormal},
      {"ndr-v1-hidden", kHidden | kArchive},
      {"ndr-v2-hidden", kHidden | kArchive},
      {"ndr-v3-system", kSystem | kArchive},
      {"ndr-v3-hidden-flag-clear", kNone},
      {"ndr-v4-readonly", kReadOnly | kArchive},
      {"ndr-v4-hidden-flag-clear", kNone},
      {"ndr-v5-hidden-system", kHidden | kSystem | kArchive},
      {"ndr-v5-hidden-flag-clear", kNone},
  };
  // Equal sizes together with the lookup of each label below make the two key sets identical, so a
  // value added to the data without an expectation fails here.
  ASSERT_EQ(values.size(), expected.size()) << "every stored value has its expectation";
  for (const auto& [label, attributes] : expected) {
    ASSERT_TRUE(values.contains(label)) << label;
    EXPECT_EQ(ParseDosAttrib(values.at(label)), attributes) << label;
  }
}

TEST(ParseDosAttrib, HexText) {
  struct Case {
    Bytes value;
    std::optional<FileAttributes> attributes;
  };
  // Texts with an embedded zero byte pass their length, because a plain literal would end at that
  // byte. The last case has version words 3 and 2, which disagree, and its first byte is no "0",
  // so both forms reject it.
  const std::vector<Case> cases{
      {Text("0x2"), kHidden},  // as emulators write it, no zero byte
      {Text(std::string("0x2\0", 4)), kHidden},
      {Text(std::string("0x6\0garbage", 11)), kHidden | kSystem},
      {Text("0x27"), kReadOnly | kHidden | kSystem | kArchive},
      {Text("0X6"), kHidden | kSystem},
      {Text("0x1234"), FileAttributes(0x34)},  // only the low byte is a DOS attribute
      {Text("0x2z"), kHidden},
      {Text("0x" + std::string(100, '0') + "2"), kHidden},
      {Text("0x"), kNone},
      {Text("2"), kNone},
      {Text(""), kNone},
      {Bytes{0x03, 0x00, 0x03, 0x00, 0x02, 0x00}, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDosAttrib(c.value), c.attributes) << std::string(c.value.begin(), c.value.end());
  }
}

TEST(ParseDosAttrib, BinaryFormWinsOnlyWhenWhole) {
  const std::map<std::string, Bytes> values = SambaValues();
  // Version 1 as Samba writes it: "0x22", a zero byte, then the record.
  Bytes v1 = values.at("ndr-v1-hidden");
  // "0x22" and its zero take 5 bytes, the version words start at 6 and end at 10, and the record
  // is aligned to 12, where version 1 keeps its attributes.
  ASSERT_EQ(v1[12], 0x22);
  v1[12] = 0x24;  // the record says system, the text still hidden
  EXPECT_EQ(ParseDosAttrib(v1), kSystem | kArchive);
  v1.pop_back();  // a record cut short: the text counts
  EXPECT_EQ(ParseDosAttrib(v1), kHidden | kArchive);

  Bytes v5 = values.at("smbd-hidden-bat");
  EXPECT_EQ(ParseDosAttrib(Bytes(v5.begin(), v5.end() - 1)), kNone);
  Bytes other_level = v5;
  other_level[4] = 4;  // the union's number differs from the version
  EXPECT_EQ(ParseDosAttrib(other_level), kNone);
  // Both words get the same number, so the range check on the version rejects the value, not the
  // comparison of the two.
  for (const std::uint8_t version : {0, 6, 0xff}) {
    Bytes unknown = v5;
    unknown[2] = unknown[4] = version;
    EXPECT_EQ(ParseDosAttrib(unknown), kNone) << int(version);
  }
  Bytes high_bits = v5;
  high_bits[13] = 0x08;  // bits beyond DOS's byte (here 0x800, sparse) do not count
  EXPECT_EQ(ParseDosAttrib(high_bits), kHidden);
}

class StoredAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(path, "ECHO OFF\r\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
  }
  // Flags of 0 create or replace the value, so a test may store several in turn. A failed
  // assertion leaves only this helper, and the test goes on.
  void Store(const Bytes& value) {
    ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0)
        << "the test folder keeps no user attributes";
  }
  FileAttributes Read() {
    const DosResult<FileAttributes> read = AttributesAt(path, st);
    EXPECT_TRUE(read.ok());
    return read.value;
  }

  ScopedTempDir dir;
  // Built from dir, so it must stay declared after it.
  std::string path = dir.Join("AUTOEXEC.BAT");
  struct stat st {};
};

TEST_F(StoredAttributesTest, ValuesOfAnyLengthAreReadWhole) {
  EXPECT_EQ(Read(), kArchive);  // no value: a plain file
  Store(SambaValues().at("smbd-hidden-bat"));
  EXPECT_EQ(Read(), kHidden | kArchive);
  // At 203 bytes this still fits the first read of 256.
  Store(Text("0x" + std::string(200, '0') + "4"));
  EXPECT_EQ(Read(), kSystem | kArchive);
  Bytes long_binary = SambaValues().at("ndr-v2-hidden");
  // The 300 extra bytes exceed the first buffer, so the read fails with ERANGE and the size is
  // asked. The parser accepts bytes beyond a record's fixed part.
  long_binary.insert(long_binary.end() - 1, 300, 'N');  // a long name at the record's end
  Store(long_binary);
  EXPECT_EQ(Read(), kHidden | kArchive);
}

}  // namespace
}  // namespace bootline::test
