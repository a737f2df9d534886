/*
 * Runs text channels against files on a test drive and compares the lines read, the bytes written
 * and the errors raised. The fixture's ReadAll turns file bytes into lines through channel 1, and
 * WriteAll turns lines into file bytes through channel 2, so one's result can be fed to the other.
 * Tests of errors and of the end of the data open channels themselves and check that a failed
 * ReadLine leaves its variable alone.
 */
#include "runtime/files/text_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fault_dos.h"

namespace bootline {
namespace {

using test::DosBench;
using test::RaisedBy;
using test::ReadFileBytes;
using test::WriteFileBytes;

struct LinesCase {
  std::string what;
  std::string bytes;
  std::vector<std::string> lines;
};

// Spelled as numbers, a NUL does not cut the string short and no hex escape can run into the
// character after it.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += char(value);
  return bytes;
}

class TextChannelTest : public ::testing::Test {
 protected:
  // The lines of C:\FILE.TXT as a caller reads them: AtEndOfFile before each
  // ReadLine.
  std::vector<std::string> ReadAll(const std::string& bytes) {
    WriteFileBytes(bench.OnC("FILE.TXT"), bytes);
    OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
    std::vector<std::string> lines;
    while (!AtEndOfFile(files, 1)) {
      // The element is added first so that ReadLine can fill it in place.
      lines.emplace_back();
      ReadLine(files, 1, lines.back());
    }
    // Frees channel 1; without this a second ReadAll in the same test would raise
    // kFileAlreadyOpen.
    CloseChannels(files, {1});
    return lines;
  }
  // Always the same file, so a later call in a test must also replace what an earlier one left
  // there.
  std::string WriteAll(const std::vector<std::string>& lines) {
    OpenChannel(files, "C:\\OUT.TXT", 2, ChannelMode::kWriting);
    for (const std::string& line : lines) WriteLine(files, 2, line);
    CloseChannels(files, {2});
    return ReadFileBytes(bench.OnC("OUT.TXT"));
  }

  // Declared before `files`, which is built on `bench.dos`, and so destroyed after it.
  DosBench bench;
  FileLayer files{bench.dos};
};

TEST_F(TextChannelTest, ReadsLinesAndWritesThemBackWithCrLf) {
  // With a 512-byte buffer, 511 letters put the CR in the last place and the byte that decides
  // between CR LF and a lone CR in the next refill.
  const std::string a511(511, 'A');
  // Literals are split after \x1A because a hex escape takes in every hex digit that follows, B
  // included. Those holding a NUL give their length, as a C string would end at it.
  const LinesCase cases[] = {
      {"CR LF", "ONE\r\nTWO\r\n", {"ONE", "TWO"}},
      {"mixed, 1Ah ends the data",
       Bytes({0x41, 0x0D, 0x0A, 0x42, 0x0D, 0x43, 0x0A, 0x0D, 0x44, 0x0D, 0x0A, 0x1A, 0x45}),
       {"A", "B", "C\n\rD"}},
      {"CR CR LF ends two lines", "A\r\r\nB\r\n", {"A", "", "B"}},
      {"lone CR then text", "A\rB\r\n", {"A", "B"}},
      {"LF is data", "A\nB\n", {"A\nB\n"}},
      {"LF CR is data", Bytes({0x41, 0x0A, 0x0D, 0x42, 0x0D, 0x0A}), {"A\n\rB"}},
      {"LF LF CR is data", "A\n\n\rB\r", {"A\n\n\rB"}},
      {"NUL dropped", std::string("A\0B\r\n", 5), {"AB"}},
      {"NUL only", std::string("\0\0\r\nX", 5), {"", "X"}},
      {"1Ah after the last line", "A\r\n\x1A", {"A"}},
      {"1Ah alone", "\x1A", {}},
      {"1Ah inside a line",
       "A\x1A"
       "B\r\n",
       {"A"}},
      {"no final line end", "A\r\nB", {"A", "B"}},
      {"empty file", "", {}},
      {"CR at the end", "A\r", {"A"}},
      {"bytes pass unchanged", "\t\"a,b\"\x80\xFF\r\n", {"\t\"a,b\"\x80\xFF"}},
      {"CR LF across a refill", a511 + "\r\nB", {a511, "B"}},
      {"lone CR across a refill", a511 + "\rB", {a511, "B"}},
      {"1Ah at a refill",
       std::string(510, 'A') + "\r\n\x1A"
                               "B",
       {std::string(510, 'A')}},
      {"a line over pieces and buffers", std::string(1300, 'L') + "\r\n", {std::string(1300, 'L')}},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> lines = ReadAll(c.bytes);
    EXPECT_EQ(lines, c.lines);
    std::string expected;
    // Whatever ended a line in the input, CR LF is written: "A\rB\r\n" comes back as "A\r\nB\r\n".
    // Where no lines were read the file must end up empty, though the case before left bytes in
    // it.
    for (const std::string& line : c.lines) expected += line + "\r\n";
    EXPECT_EQ(WriteAll(lines), expected);
  }
}

TEST_F(TextChannelTest, AFileOfCrLfLinesComesBackByteForByte) {
  std::string bytes;
  // Lengths run from 0 to 96, so empty lines occur too, and the characters from '!' to 'z', none
  // of which ends a line or is dropped. The 14,604 bytes take many refills.
  for (int i = 0; i < 300; ++i)
    bytes += std::string(std::size_t(i % 97), char('!' + i % 90)) + "\r\n";
  EXPECT_EQ(WriteAll(ReadAll(bytes)), bytes);
}

TEST_F(TextChannelTest, ALineMayHold32766Bytes) {
  const std::string longest(kMaxLineLength, 'X');
  EXPECT_EQ(ReadAll(longest + "\r\nNEXT"), (std::vector<std::string>{longest, "NEXT"}));

  // One byte more: the Y would be byte 32,767, so the error comes before the CR is reached.
  WriteFileBytes(bench.OnC("LONG.TXT"), longest + "Y\r\n");
  OpenChannel(files, "C:\\LONG.TXT", 1, ChannelMode::kReading);
  std::string line = "kept";
  EXPECT_EQ(RaisedBy([&] { ReadLine(files, 1, line); }), ErrorNumber::kIllegalFunctionCall);
  EXPECT_EQ(line, "kept");
}

TEST_F(TextChannelTest, ReadingPastTheEndFailsAndKeepsTheVariable) {
  WriteFileBytes(bench.OnC("FILE.TXT"), "ONLY");
  OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
  std::string line;
  // A last line with no line end still counts as a line.
  ReadLine(files, 1, line);
  EXPECT_EQ(line, "ONLY");
  EXPECT_TRUE(AtEndOfFile(files, 1));
  EXPECT_EQ(RaisedBy([&] { ReadLine(files, 1, line); }), ErrorNumber::kInputPastEndOfFile);
  EXPECT_EQ(line, "ONLY");
  // The failed reading has not changed the answer.
  EXPECT_TRUE(AtEndOfFile(files, 1));
}

TEST_F(TextChannelTest, AtEndOfFileConsumesNothing) {
  WriteFileBytes(bench.OnC("FILE.TXT"), "AB\r\n");
  OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
  // Had any of these calls used up a byte, the line below would lack its A.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(AtEndOfFile(files, 1));
  std::string line;
  ReadLine(files, 1, line);
  EXPECT_EQ(line, "AB");
  EXPECT_TRUE(AtEndOfFile(files, 1));
}

TEST_F(TextChannelTest, A1AhWrittenLandsInTheFileAndEndsALaterReading) {
  // Writing lets 1Ah through as data; only reading gives it a meaning, so B and the second line
  // are out of reach below.
  EXPECT_EQ(WriteAll({"A\x1A"
                      "B",
                      "C"}),
            "A\x1A"
            "B\r\nC\r\n");
  OpenChannel(files, "C:\\OUT.TXT", 1, ChannelMode::kReading);
  std::string line;
  ReadLine(files, 1, line);
  EXPECT_EQ(line, "A");
  EXPECT_TRUE(AtEndOfFile(files, 1));
}

TEST_F(TextChannelTest, WritesEmptyAndLongTextsWhole) {
  const std::string six_hundred(600, 'W');
  const std::string huge(5000, 'H');
  // An empty text is still a line.
  EXPECT_EQ(WriteAll({""}), "\r\n");
  // Both long texts exceed the 512-byte buffer, and the "\r\n" of the call before must be gone.
  EXPECT_EQ(WriteAll({six_hundred, huge, "end"}), six_hundred + "\r\n" + huge + "\r\nend\r\n");
}

TEST_F(TextChannelTest, OperationsOnAFreeChannelOrInTheWrongMode) {
  std::string line = "kept";
  EXPECT_EQ(RaisedBy([&] { ReadLine(files, 3, line); }), ErrorNumber::kBadFileNameOrNumber);
  EXPECT_EQ(RaisedBy([&] { AtEndOfFile(files, 3); }), ErrorNumber::kBadFileNameOrNumber);
  EXPECT_EQ(RaisedBy([&] { WriteLine(files, 3, "x"); }), ErrorNumber::kBadFileNameOrNumber);

  WriteFileBytes(bench.OnC("IN.TXT"), "A\r\n");
  OpenChannel(files, "C:\\IN.TXT", 1, ChannelMode::kReading);
  OpenChannel(files, "C:\\OUT.TXT", 2, ChannelMode::kWriting);
  // Reading from a writing channel reports the same error as running out of data, unlike the two
  // calls below.
  EXPECT_EQ(RaisedBy([&] { ReadLine(files, 2, line); }), ErrorNumber::kInputPastEndOfFile);
  EXPECT_EQ(RaisedBy([&] { AtEndOfFile(files, 2); }), ErrorNumber::kBadFileMode);
  EXPECT_EQ(RaisedBy([&] { WriteLine(files, 1, "x"); }), ErrorNumber::kBadFileMode);
  EXPECT_EQ(line, "kept");
}

TEST_F(TextChannelTest, TwoReadersOfOneFileGoTheirOwnWay) {
  WriteFileBytes(bench.OnC("FILE.TXT"), "ONE\r\nTWO\r\n");
  OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
  // The same file in another case: a second reader is let in.
  OpenChannel(files, "c:\\file.txt", 2, ChannelMode::kReading);
  std::string first;
  std::string second;
  ReadLine(files, 1, first);
  ReadLine(files, 1, first);
  // Channel 1 is already past both lines, yet channel 2 starts at the first, as each channel keeps
  // its own handle, buffer and position.
  ReadLine(files, 2, second);
  EXPECT_EQ(first, "TWO");
  EXPECT_EQ(second, "ONE");
}

}  // namespace
}  // namespace bootline
