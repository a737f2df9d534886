// Lines through channels: the text format both ways, the 512-byte buffer and
// its transfers, closing, and full or read-only disks.
#include "runtime/files/channel.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "testing/channel_checks.h"
#include "testing/fault_dos.h"

namespace bootline {
namespace {

using test::DosBench;
using test::DosOp;
using test::PathExists;
using test::RaisedBy;
using test::ReadFileBytes;
using test::ScopedTmpfs;
using test::WriteFileBytes;

// The lines are stored without their ends, and the expected written form is derived from them by
// adding CR LF to each.
struct LinesCase {
  std::string what;
  std::string bytes;
  std::vector<std::string> lines;
};

// Builds a string from byte values, which keeps control bytes readable beside letters. In a
// literal, a hex escape would take a following B or C as another of its digits.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += char(value);
  return bytes;
}

// ReadAll uses channel 1 and WriteAll channel 2, and both close what they open, so a test can call
// them repeatedly and in turn.
class ChannelLinesTest : public ::testing::Test {
 protected:
  // The lines of C:\FILE.TXT as a caller reads them: AtEndOfFile before each
  // ReadLine.
  std::vector<std::string> ReadAll(const std::string& bytes) {
    WriteFileBytes(bench.OnC("FILE.TXT"), bytes);
    OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
    std::vector<std::string> lines;
    // Asking first is what lets an empty file give no lines: ReadLine at the end of the data
    // raises an error instead of returning an empty line.
    while (!AtEndOfFile(files, 1)) {
      lines.push_back(ReadLine(files, 1));
    }
    CloseChannels(files, {1});
    return lines;
  }
  std::string WriteAll(const std::vector<std::string>& lines) {
    OpenChannel(files, "C:\\OUT.TXT", 2, ChannelMode::kWriting);
    for (const std::string& line : lines) WriteLine(files, 2, line);
    // The close must come before the file is read back, because OUT.TXT doesn't hold the new text
    // until then.
    CloseChannels(files, {2});
    return ReadFileBytes(bench.OnC("OUT.TXT"));
  }

  DosBench bench;
  FileLayer files{bench.dos};
};

TEST_F(ChannelLinesTest, ReadsLinesAndWritesThemBackWithCrLf) {
  // With 511 bytes in front, a CR is the last byte of the first 512-byte buffer and whatever
  // follows it arrives with the next refill.
  const std::string a511(511, 'A');
  // In the mixed row, CR LF ends A and a lone CR ends B. The CR after C follows an LF, so both are
  // data and the line runs on to C, LF, CR, D. The 1Ah then hides the final byte. In the row with
  // 510 bytes, CR LF completes the buffer and 1Ah is the first byte of the refill. The line of
  // 1,300 bytes with its CR LF needs three buffers.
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
    // Whatever ended a line in the source, it is written with CR LF. No lines at all give an empty
    // file.
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\r\n";
    EXPECT_EQ(WriteAll(lines), expected);
  }
}

TEST_F(ChannelLinesTest, AFileOfCrLfLinesComesBackByteForByte) {
  // Lengths run from 0 to 96 and the letters from ! to z, so no line contains a NUL, CR, LF or 1Ah
  // that would be treated specially. The 14,604 bytes span 28 full buffers and part of another,
  // with line ends at many different offsets.
  std::string bytes;
  for (int i = 0; i < 300; ++i)
    bytes += std::string(std::size_t(i % 97), char('!' + i % 90)) + "\r\n";
  EXPECT_EQ(WriteAll(ReadAll(bytes)), bytes);
}

// The backup's bytes are copied exactly when the lines read, each with CR LF,
// give back the file byte for byte; otherwise the lines are written. Either
// way the new file holds the lines with CR LF.
TEST_F(ChannelLinesTest, TheBytesAreCopiedExactlyWhenTheLinesGiveThemBack) {
  const std::string run511(511, 'p');
  // Lines up to the byte before the read-ahead's 64 KiB edge: what follows
  // lands on the edge.
  std::string big;
  while (big.size() < 63 * 1024) big += std::string(1022, 'q') + "\r\n";
  // The loop stops at 64,512 bytes, after 63 lines of 1,024. Another 1,023 bytes bring the text to
  // 65,535, so the next byte appended is the last of the first 64 KiB and the one after it opens
  // the next piece.
  big += std::string(64 * 1024 - 1 - big.size(), 'q');
  // copied is the answer LinesReproduceFile must give, and so also whether a copy call is made.
  struct Case {
    std::string what;
    std::string bytes;
    bool copied;
  };
  // A, LF, CR, LF is a single line without an end: writing it would add CR LF and turn 4 bytes
  // into 6. Put B and CR LF after it and the line does end, so the bytes match again. A with CR CR
  // LF is two lines, which would be written as 5 bytes instead of 4. A dropped NUL or a 1Ah also
  // makes the written form differ from the file.
  const Case cases[] = {
      {"empty file", "", true},
      {"CR LF lines", "A\r\nB\r\n", true},
      {"an empty line", "A\r\n\r\nB\r\n", true},
      {"LF as data", "A\nB\r\n", true},
      {"LF then a data CR", "A\n\rB\r\n", true},
      {"LF before CR LF: the CR is data, the line never ends", "A\n\r\n", false},
      {"LF before CR LF, then a line end", "A\n\r\nB\r\n", true},
      {"CR LF split by the 512-byte buffer", run511 + "\r\nB\r\n", true},
      {"CR LF split by the 64 KiB read-ahead", big + "\r\nB\r\n", true},
      {"last line without CR LF", "A\r\nB", false},
      {"last line ends in a lone CR", "A\r\nB\r", false},
      {"a lone CR inside", "A\rB\r\n", false},
      {"CR CR LF", "A\r\r\n", false},
      {"a lone CR at the buffer edge", run511 + "\rB\r\n", false},
      {"a NUL", std::string("A\0B\r\n", 5), false},
      {"a NUL at the read-ahead edge", big + std::string("\0\r\n", 3), false},
      {"a 1Ah tail", "A\r\n\x1A", false},
      {"a 1Ah then more",
       "A\r\n\x1A"
       "B\r\n",
       false},
      {"a 1Ah inside a line", "A\x1A\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(bench.OnC("FILE.TXT"), c.bytes);
    OpenChannel(files, "C:\\OUT.TXT", 2, ChannelMode::kWriting);
    OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
    std::vector<std::string> lines;
    while (!AtEndOfFile(files, 1)) lines.push_back(ReadLine(files, 1));
    // Asked once the loop has reached the end of the data, since the answer is no while lines are
    // still to come.
    const bool reproduces = LinesReproduceFile(files, 1);
    EXPECT_EQ(reproduces, c.copied);
    // The bench is shared by all rows and its record keeps growing, so the copies made so far are
    // counted and only the increase is checked.
    const std::size_t copies = bench.dos.CallsOf(DosOp::kCopyReadBytes).size();
    if (reproduces) {
      // The channel read from comes first, the one written to second. Nothing else is written to
      // channel 2 in this branch, so the output consists of the copy alone.
      CopyReadBytes(files, 1, 2);
    } else {
      for (const std::string& line : lines) WriteLine(files, 2, line);
    }
    CloseChannels(files, {1, 2});
    // Checked after the close, so a copy made while closing would be noticed too.
    EXPECT_EQ(bench.dos.CallsOf(DosOp::kCopyReadBytes).size(), copies + (c.copied ? 1 : 0));
    std::string expected;
    for (const std::string& line : lines) expected += line + "\r\n";
    const std::string written = ReadFileBytes(bench.OnC("OUT.TXT"));
    // Compared as a condition so that a mismatch prints the two sizes and not the texts, which can
    // exceed 64 KiB.
    EXPECT_TRUE(written == expected)
        << written.size() << " bytes, " << expected.size() << " expected";
    // Copied rows must equal the source as well as the lines with CR LF, which ties the answer of
    // LinesReproduceFile to the actual bytes.
    if (c.copied) {
      EXPECT_TRUE(written == c.bytes);
    }
  }
}

TEST_F(ChannelLinesTest, ACopyIsRefusedBeforeTheDataEndsOrInTheWrongMode) {
  WriteFileBytes(bench.OnC("FILE.TXT"), "A\r\nB\r\n");
  OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
  OpenChannel(files, "C:\\OUT.TXT", 2, ChannelMode::kWriting);
  // Leaves the reader in the middle of the data: A is consumed, B is not.
  ReadLine(files, 1);
  EXPECT_FALSE(LinesReproduceFile(files, 1));  // B is still to come
  EXPECT_EQ(RaisedBy([&] { LinesReproduceFile(files, 2); }), ErrorNumber::kBadFileMode);
  // The two channels are swapped here: 2 is open for writing and 1 for reading, so neither fits
  // its role.
  EXPECT_EQ(RaisedBy([&] { CopyReadBytes(files, 2, 1); }), ErrorNumber::kBadFileMode);
  // Channel 3 was never opened, which is reported as a bad number and not as a bad mode.
  EXPECT_EQ(RaisedBy([&] { CopyReadBytes(files, 3, 2); }), ErrorNumber::kBadFileNameOrNumber);
  CloseAllChannels(files);
}

TEST_F(ChannelLinesTest, ALineMayHold32766Bytes) {
  const std::string longest(kMaxLineLength, 'X');
  // The limit counts the text alone. A line of exactly that length may still be followed by its CR
  // LF, and the next line is read normally.
  EXPECT_EQ(ReadAll(longest + "\r\nNEXT"), (std::vector<std::string>{longest, "NEXT"}));

  // One byte more than the limit is an error, not a shortened line. ReadLine never returns, so the
  // assignment below doesn't happen and the variable keeps its value.
  WriteFileBytes(bench.OnC("LONG.TXT"), longest + "Y\r\n");
  OpenChannel(files, "C:\\LONG.TXT", 1, ChannelMode::kReading);
  std::string line = "kept";
  EXPECT_EQ(RaisedBy([&] { line = ReadLine(files, 1); }), ErrorNumber::kIllegalFunctionCall);
  EXPECT_EQ(line, "kept");
}

TEST_F(ChannelLinesTest, ReadingPastTheEndFailsAndKeepsTheVariable) {
  // The last line has no line end but still counts as a line; the end is reported only after it.
  WriteFileBytes(bench.OnC("FILE.TXT"), "ONLY");
  OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
  std::string line;
  line = ReadLine(files, 1);
  EXPECT_EQ(line, "ONLY");
  EXPECT_TRUE(AtEndOfFile(files, 1));
  // Failing here changes nothing: the variable keeps the last line and the channel stays at its
  // end.
  EXPECT_EQ(RaisedBy([&] { line = ReadLine(files, 1); }), ErrorNumber::kInputPastEndOfFile);
  EXPECT_EQ(line, "ONLY");
  EXPECT_TRUE(AtEndOfFile(files, 1));
}

TEST_F(ChannelLinesTest, AtEndOfFileConsumesNothing) {
  WriteFileBytes(bench.OnC("FILE.TXT"), "AB\r\n");
  OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
  // Finding the answer may need a look at the next byte, but that byte must remain for ReadLine.
  // Had the three calls used it up, the line would come back shorter than AB.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(AtEndOfFile(files, 1));
  std::string line;
  line = ReadLine(files, 1);
  EXPECT_EQ(line, "AB");
  EXPECT_TRUE(AtEndOfFile(files, 1));
}

TEST_F(ChannelLinesTest, A1AhWrittenLandsInTheFileAndEndsALaterReading) {
  // Writing passes 1Ah through as data, and reading takes it as the end. What is written here is
  // therefore not read back whole: B and the line C are in the file but out of reach.
  EXPECT_EQ(WriteAll({"A\x1A"
                      "B",
                      "C"}),
            "A\x1A"
            "B\r\nC\r\n");
  OpenChannel(files, "C:\\OUT.TXT", 1, ChannelMode::kReading);
  std::string line;
  line = ReadLine(files, 1);
  EXPECT_EQ(line, "A");
  EXPECT_TRUE(AtEndOfFile(files, 1));
}

TEST_F(ChannelLinesTest, WritesEmptyAndLongTextsWhole) {
  const std::string six_hundred(600, 'W');
  const std::string huge(5000, 'H');
  // An empty text still writes its line end. The second call then replaces this file instead of
  // adding to it.
  EXPECT_EQ(WriteAll({""}), "\r\n");
  EXPECT_EQ(WriteAll({six_hundred, huge, "end"}), six_hundred + "\r\n" + huge + "\r\nend\r\n");
}

TEST_F(ChannelLinesTest, OperationsOnAFreeChannelOrInTheWrongMode) {
  std::string line = "kept";
  EXPECT_EQ(RaisedBy([&] { line = ReadLine(files, 3); }), ErrorNumber::kBadFileNameOrNumber);
  EXPECT_EQ(RaisedBy([&] { AtEndOfFile(files, 3); }), ErrorNumber::kBadFileNameOrNumber);
  EXPECT_EQ(RaisedBy([&] { WriteLine(files, 3, "x"); }), ErrorNumber::kBadFileNameOrNumber);

  WriteFileBytes(bench.OnC("IN.TXT"), "A\r\n");
  OpenChannel(files, "C:\\IN.TXT", 1, ChannelMode::kReading);
  OpenChannel(files, "C:\\OUT.TXT", 2, ChannelMode::kWriting);
  // On a writing channel ReadLine reports the end of input, whereas AtEndOfFile reports the wrong
  // mode. The difference is part of the expected behaviour, so the two checks can't simply be
  // merged.
  EXPECT_EQ(RaisedBy([&] { line = ReadLine(files, 2); }), ErrorNumber::kInputPastEndOfFile);
  EXPECT_EQ(RaisedBy([&] { AtEndOfFile(files, 2); }), ErrorNumber::kBadFileMode);
  EXPECT_EQ(RaisedBy([&] { WriteLine(files, 1, "x"); }), ErrorNumber::kBadFileMode);
  EXPECT_EQ(line, "kept");
}

TEST_F(ChannelLinesTest, TwoReadersOfOneFileGoTheirOwnWay) {
  WriteFileBytes(bench.OnC("FILE.TXT"), "ONE\r\nTWO\r\n");
  OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
  // The same file in lower case. All 10 bytes fit into one buffer, so if the channels shared a
  // buffer or position, the second reader would not start at ONE.
  OpenChannel(files, "c:\\file.txt", 2, ChannelMode::kReading);
  std::string first;
  std::string second;
  first = ReadLine(files, 1);
  first = ReadLine(files, 1);
  second = ReadLine(files, 2);
  EXPECT_EQ(first, "TWO");
  EXPECT_EQ(second, "ONE");
}

constexpr ChannelMode kRead = ChannelMode::kReading;
constexpr ChannelMode kWrite = ChannelMode::kWriting;

class ChannelTransferTest : public ::testing::Test {
 protected:
  // Lists the sizes of all write calls since the bench was built, so a later expectation repeats
  // the earlier entries before its new ones.
  std::vector<std::size_t> WriteSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& call : bench.dos.CallsOf(DosOp::kWrite)) sizes.push_back(call.size);
    return sizes;
  }

  DosBench bench;
  FileLayer files{bench.dos};
};

TEST_F(ChannelTransferTest, FullBuffersAreTransferredAndLargeRestsGoDirect) {
  const std::string text(2000, 'T');
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  // The text and CR LF take 7 bytes, which stay in the buffer without any transfer.
  WriteLine(files, 1, "short");
  EXPECT_TRUE(WriteSizes().empty());
  // 505 bytes of the text fill the buffer from 7 to 512. The 1,495 left are more than a buffer
  // holds, so they skip it.
  WriteLine(files, 1, text);
  // The full buffer, then the text's remaining 1,495 bytes at once; its CR LF
  // waits in the buffer.
  EXPECT_EQ(WriteSizes(), (std::vector<std::size_t>{512, 1495}));
  // The buffer holds the 2 bytes of the last CR LF. 510 of the new bytes fill it, and the other
  // 490 are too few to go direct, so with their CR LF they wait as 492 bytes for the close.
  WriteLine(files, 1, std::string(1000, 'U'));
  CloseChannels(files, {1});
  EXPECT_EQ(WriteSizes(), (std::vector<std::size_t>{512, 1495, 512, 492}));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")),
            "short\r\n" + text + "\r\n" + std::string(1000, 'U') + "\r\n");
}

TEST_F(ChannelTransferTest, CloseFlushesCommitsAndClosesInTheOrderNamed) {
  WriteFileBytes(bench.OnC("IN.TXT"), "A\r\n");
  OpenChannel(files, "C:\\IN.TXT", 1, kRead);
  OpenChannel(files, "C:\\OUT.TXT", 2, kWrite);
  // The handles are taken now because Find returns null for a channel once it is closed.
  const DosHandle in = files.Find(1)->handle;
  const DosHandle out = files.Find(2)->handle;
  WriteLine(files, 2, "X");
  const std::size_t before = bench.dos.calls().size();
  // Channel 3 is free and is passed over without an error or a call.
  CloseChannels(files, {1, 3, 2});
  std::vector<std::pair<DosOp, DosHandle>> seen;
  for (std::size_t i = before; i < bench.dos.calls().size(); ++i) {
    seen.emplace_back(bench.dos.calls()[i].op, bench.dos.calls()[i].handle);
  }
  // The writer is flushed, synced and put in place before the reader is closed, although the
  // reader is named first. The commit also finishes with the writer's handle: no separate close is
  // recorded for it.
  EXPECT_EQ(seen, (std::vector<std::pair<DosOp, DosHandle>>{{DosOp::kWrite, out},
                                                            {DosOp::kCommitFile, out},
                                                            {DosOp::kCommitReplacements, out},
                                                            {DosOp::kClose, in}}));
  EXPECT_FALSE(test::AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "X\r\n");
  // Closing channels that are already free does nothing. The open that follows shows that both
  // channel 1 and the written file have been released.
  CloseChannels(files, {1, 2});
  OpenChannel(files, "C:\\OUT.TXT", 1, kRead);
}

// The files of one commit take their places in the order the caller names
// them, whichever channel numbers they have: each is synced, and the commit
// starts with the first named.
TEST_F(ChannelTransferTest, WritingChannelsAreCommittedInTheOrderNamed) {
  // Both rounds open the same files on the same channels and differ only in the order passed to
  // the close, so a change in the calls can come from nothing else.
  for (const auto& order : {std::pair{1, 2}, std::pair{2, 1}}) {
    OpenChannel(files, "C:\\ONE.TXT", 1, kWrite);
    OpenChannel(files, "C:\\TWO.TXT", 2, kWrite);
    // Picked by the order of closing, so first may be the handle of channel 2.
    const DosHandle first = files.Find(order.first)->handle;
    const DosHandle second = files.Find(order.second)->handle;
    const std::size_t before = bench.dos.calls().size();
    CloseChannels(files, {order.first, order.second});
    std::vector<std::pair<DosOp, DosHandle>> seen;
    for (std::size_t i = before; i < bench.dos.calls().size(); ++i) {
      seen.emplace_back(bench.dos.calls()[i].op, bench.dos.calls()[i].handle);
    }
    // No lines were written, so no write calls appear between the syncs. The commit is recorded
    // once, under the handle of the first file named.
    EXPECT_EQ(seen,
              (std::vector<std::pair<DosOp, DosHandle>>{{DosOp::kCommitFile, first},
                                                        {DosOp::kCommitFile, second},
                                                        {DosOp::kCommitReplacements, first}}));
  }
}

TEST_F(ChannelTransferTest, ReadingAsksFor512BytesAtATime) {
  WriteFileBytes(bench.OnC("IN.TXT"), std::string(700, 'R') + "\r\n");
  OpenChannel(files, "C:\\IN.TXT", 1, kRead);
  std::string line;
  line = ReadLine(files, 1);
  EXPECT_TRUE(AtEndOfFile(files, 1));
  // The file has 702 bytes: the first read brings 512, the second 190, and the third brings none,
  // which marks the end. Each asks for a full buffer whatever is left.
  const auto reads = bench.dos.CallsOf(DosOp::kRead);
  ASSERT_EQ(reads.size(), 3u);
  for (const auto& read : reads) EXPECT_EQ(read.size, 512u);
}

TEST_F(ChannelTransferTest, ARunEndingThroughAnErrorWritesNothing) {
  WriteFileBytes(bench.OnC("OUT.TXT"), "OLD\r\n");
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  // One full buffer has been transferred by now and the rest is waiting, so giving up has to
  // discard both parts.
  WriteLine(files, 1, std::string(600, 'S'));
  std::string line;
  // The error comes from channel 9, which is free; channel 1 itself has had no failure.
  ASSERT_EQ(RaisedBy([&] { line = ReadLine(files, 9); }), ErrorNumber::kBadFileNameOrNumber);
  CloseAllChannels(files);
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "OLD\r\n");
  EXPECT_FALSE(test::AnyChannelOpen(files));
}

TEST_F(ChannelTransferTest, AFailedCloseGivesItsChannelUpAndTheRestAreClosedLater) {
  WriteFileBytes(bench.OnC("IN.TXT"), "A\r\n");
  OpenChannel(files, "C:\\IN.TXT", 1, kRead);
  OpenChannel(files, "C:\\OUT.TXT", 2, kWrite);
  WriteLine(files, 2, "KEPT");
  const DosHandle in = files.Find(1)->handle;
  // Only the first close fails, so the repeated one can succeed and release the handle.
  bench.dos.FailCall(DosOp::kClose, 1, DosStatus::Critical(CriticalCondition::kDriveNotReady));
  // The error still reaches the caller although the handle is closed at the second try, and
  // channel 1 is free afterwards.
  EXPECT_EQ(RaisedBy([&] { CloseAllChannels(files); }), ErrorNumber::kDiskNotReady);
  EXPECT_EQ(files.Find(1), nullptr);
  // The abandoned close is made once more, so the handle does not stay open.
  const auto closes = bench.dos.CallsOf(DosOp::kClose);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].handle, in);
  EXPECT_EQ(closes[1].handle, in);
  // A second call completes the cleanup after the first was cut short by its error. Like any
  // writer given up this way, channel 2 leaves no OUT.TXT.
  CloseAllChannels(files);
  EXPECT_FALSE(test::AnyChannelOpen(files));
  EXPECT_FALSE(PathExists(bench.OnC("OUT.TXT")));
}

TEST_F(ChannelTransferTest, AFailedTransferLosesItsBytesAndKeepsTheChannel) {
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  // The fault hits the first full buffer of the 600-byte line. Neither that buffer nor the
  // remainder of the line may turn up in the file later.
  bench.dos.FailCall(DosOp::kWrite, 1, DosStatus::Critical(CriticalCondition::kWriteFault));
  EXPECT_EQ(RaisedBy([&] { WriteLine(files, 1, std::string(600, 'L')); }),
            ErrorNumber::kDeviceFault);
  // A device fault leaves the channel usable, unlike a full disk, which gives it up. The later
  // close succeeds, and the file then holds only what was written after the fault.
  ASSERT_NE(files.Find(1), nullptr);
  WriteLine(files, 1, "AFTER");
  CloseChannels(files, {1});
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "AFTER\r\n");
}

TEST_F(ChannelTransferTest, AFailureWhileClosingWritingChannelsGivesThemUpAndReplacesNothing) {
  WriteFileBytes(bench.OnC("ONE.TXT"), "one\r\n");
  WriteFileBytes(bench.OnC("TWO.TXT"), "two\r\n");
  // nth selects which call of that kind fails. In the second row the first file is already synced
  // when the other one fails, and it still must not replace its original.
  const struct {
    const char* what;
    DosOp op;
    int nth;
    DosStatus status;
    ErrorNumber error;
  } cases[] = {
      {"first sync", DosOp::kCommitFile, 1, DosStatus::Critical(CriticalCondition::kWriteFault),
       ErrorNumber::kDeviceFault},
      {"second sync", DosOp::kCommitFile, 2, DosStatus::Error(DosError::kDiskFull),
       ErrorNumber::kDiskFull},
      {"first rename", DosOp::kCommitReplacements, 1, DosStatus::Error(DosError::kTooManyOpenFiles),
       ErrorNumber::kTooManyFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row gets its own bench, so that call numbers, open channels and the directory's
    // contents start afresh.
    DosBench local;
    FileLayer layer{local.dos};
    WriteFileBytes(local.OnC("ONE.TXT"), "one\r\n");
    WriteFileBytes(local.OnC("TWO.TXT"), "two\r\n");
    OpenChannel(layer, "C:\\ONE.TXT", 1, kWrite);
    OpenChannel(layer, "C:\\TWO.TXT", 2, kWrite);
    WriteLine(layer, 1, "new one");
    WriteLine(layer, 2, "new two");
    local.dos.FailCall(c.op, c.nth, c.status);
    // The three failures come at different points of the close, yet each must leave both
    // originals, since the files are replaced together or not at all.
    EXPECT_EQ(RaisedBy([&] { CloseChannels(layer, {1, 2}); }), c.error);
    GiveUpAllChannels(layer);
    EXPECT_FALSE(test::AnyChannelOpen(layer));
    EXPECT_EQ(ReadFileBytes(local.OnC("ONE.TXT")), "one\r\n");
    EXPECT_EQ(ReadFileBytes(local.OnC("TWO.TXT")), "two\r\n");
    // Just ONE.TXT and TWO.TXT: neither unfinished replacement remains beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.drive_c.path()),
                            std::filesystem::directory_iterator()),
              2);
  }
}

TEST_F(ChannelTransferTest, AShortWriteIsAFullDisk) {
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  // 508 bytes and CR LF leave 2 bytes free in the buffer, so nothing has been transferred yet.
  WriteLine(files, 1, std::string(508, 'A'));
  // Makes the first write accept only 100 bytes. BB fills the buffer to 512 and its CR LF needs
  // room, so that write happens within the next WriteLine.
  bench.dos.ShortWrite(1, 100);
  EXPECT_EQ(RaisedBy([&] { WriteLine(files, 1, "BB"); }), ErrorNumber::kDiskFull);
  EXPECT_FALSE(test::AnyChannelOpen(files));
  EXPECT_FALSE(PathExists(bench.OnC("OUT.TXT")));
  // With no channel left open, this must return without raising an error.
  CloseAllChannels(files);
}

TEST_F(ChannelTransferTest, AShortWriteAtCloseIsAFullDisk) {
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  WriteLine(files, 1, "ABCDEF");
  // The 8 bytes of the line are first transferred by the close, and only 3 are accepted. The error
  // therefore arises in CloseChannels, before the file takes its place.
  bench.dos.ShortWrite(1, 3);
  EXPECT_EQ(RaisedBy([&] { CloseChannels(files, {1}); }), ErrorNumber::kDiskFull);
  EXPECT_FALSE(test::AnyChannelOpen(files));
  EXPECT_FALSE(PathExists(bench.OnC("OUT.TXT")));
}

TEST_F(ChannelTransferTest, AFullTmpfsIsDiskFullAndChangesNothing) {
  ScopedTmpfs disk("size=16k");
  // Mounting needs privileges that the test run may lack, so the test is skipped instead of
  // failed.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  WriteFileBytes(disk.path() + "/FULL.TXT", "OLD\r\n");
  bench.variables["BOOTLINE_DRIVE_D"] = disk.path();
  OpenChannel(files, "D:\\FULL.TXT", 1, kWrite);
  std::string written;
  const std::string line(100, 'F');
  std::optional<ErrorNumber> error;
  // Each line takes 102 bytes, so 1,000 of them would far exceed the 16 KiB of the disk. The limit
  // only keeps the loop finite should no error come.
  for (int i = 0; i < 1000 && !error; ++i) {
    error = RaisedBy([&] { WriteLine(files, 1, line); });
    if (!error) written += line + "\r\n";
  }
  EXPECT_EQ(error, ErrorNumber::kDiskFull);
  // Makes sure the disk really filled up: about 79 lines must have been accepted before the
  // refusal, so an error on the first transfer would not pass.
  EXPECT_GT(written.size(), 8000u);
  EXPECT_FALSE(test::AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(disk.path() + "/FULL.TXT"), "OLD\r\n");
  // The file system is as before: the old file is the only entry and the partial replacement is
  // gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ChannelTransferTest, ACopyWithoutRoomIsAFullDiskAndChangesNothing) {
  // The source has 410 lines of 100 bytes, 41,000 in all. It fits once into 64 KiB, but a second
  // full copy does not.
  ScopedTmpfs disk("size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  std::string bytes;
  while (bytes.size() < 40 * 1024) bytes += std::string(98, 'c') + "\r\n";
  WriteFileBytes(disk.path() + "/FROM.TXT", bytes);
  WriteFileBytes(disk.path() + "/TO.TXT", "OLD\r\n");
  bench.variables["BOOTLINE_DRIVE_D"] = disk.path();
  OpenChannel(files, "D:\\TO.TXT", 2, kWrite);
  OpenChannel(files, "D:\\FROM.TXT", 1, kRead);
  while (!AtEndOfFile(files, 1)) ReadLine(files, 1);
  // A copy is allowed only when this holds, so the test stops here if the source was not read to
  // its end.
  ASSERT_TRUE(LinesReproduceFile(files, 1));
  // A line of its own first: the copy is then no link to the file read.
  WriteLine(files, 2, "FIRST");
  EXPECT_EQ(RaisedBy([&] { CopyReadBytes(files, 1, 2); }), ErrorNumber::kDiskFull);
  // The failed copy gives up the channel it was writing to.
  EXPECT_EQ(files.Find(2), nullptr);
  CloseAllChannels(files);
  EXPECT_EQ(ReadFileBytes(disk.path() + "/TO.TXT"), "OLD\r\n");
  // Only FROM.TXT and TO.TXT are left, so the partial copy takes up no space afterwards.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()),
                          std::filesystem::directory_iterator()),
            2);
}

// Between two drives on different file systems the kernel cannot copy: the
// bytes are read and written instead, with the same result.
TEST_F(ChannelTransferTest, ACopyBetweenFileSystemsReadsAndWrites) {
  ScopedTmpfs disk("size=256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  std::string bytes;
  while (bytes.size() < 100 * 1024) bytes += std::string(1000, 'x') + "\r\n";
  WriteFileBytes(bench.OnC("FROM.TXT"), bytes);
  // D lies on the tmpfs just mounted and C in the bench's own directory, which puts source and
  // target on different file systems.
  bench.variables["BOOTLINE_DRIVE_D"] = disk.path();
  OpenChannel(files, "D:\\TO.TXT", 2, kWrite);
  OpenChannel(files, "C:\\FROM.TXT", 1, kRead);
  while (!AtEndOfFile(files, 1)) ReadLine(files, 1);
  ASSERT_TRUE(LinesReproduceFile(files, 1));
  CopyReadBytes(files, 1, 2);
  CloseChannels(files, {1, 2});
  // The 103 lines make 103,206 bytes, more than one 64 KiB piece, so the transfer has to continue
  // correctly beyond the first.
  EXPECT_TRUE(ReadFileBytes(disk.path() + "/TO.TXT") == bytes);
}

TEST_F(ChannelTransferTest, AReadOnlyFileSystemIsWriteProtected) {
  ScopedTmpfs disk("size=16k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  WriteFileBytes(disk.path() + "/OLD.TXT", "OLD\r\n");
  // OLD.TXT has to be written before this, as nothing can be created on the disk afterwards.
  ASSERT_TRUE(disk.RemountReadOnly()) << std::strerror(errno);
  bench.variables["BOOTLINE_DRIVE_D"] = disk.path();
  // Writing is refused at the open, before any line is accepted, both for an existing file and for
  // a new one.
  EXPECT_EQ(RaisedBy([&] { OpenChannel(files, "D:\\OLD.TXT", 1, kWrite); }),
            ErrorNumber::kPermissionDenied);
  EXPECT_EQ(RaisedBy([&] { OpenChannel(files, "D:\\NEW.TXT", 1, kWrite); }),
            ErrorNumber::kPermissionDenied);
  // There must be at least one disk reset for each of the two refused opens.
  EXPECT_GE(bench.dos.disk_resets(), 2);
  EXPECT_FALSE(test::AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(disk.path() + "/OLD.TXT"), "OLD\r\n");
  // Reading still works on the write-protected disk, and channel 1 is free again after both
  // refusals.
  OpenChannel(files, "D:\\OLD.TXT", 1, kRead);
}

}  // namespace
}  // namespace bootline
