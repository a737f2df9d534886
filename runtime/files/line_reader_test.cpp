// The line reader's fast path against a byte-by-byte model of the text-line
// format: each byte that is not plain (1Ah, a lone LF, NUL, CR) and the
// 32,767th byte of a line, placed at the edges of the channel's 512-byte
// buffer, of the host's 64 KiB reads and of the eight-byte scan, and inside a
// long run of plain bytes.
#include "runtime/files/line_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime/files/channel.h"
#include "testing/channel_checks.h"
#include "testing/fault_dos.h"
#include "testing/text_line_model.h"

namespace bootline {
namespace {

using test::DosBench;
using test::WriteFileBytes;

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kNul = '\0';
constexpr char kEndOfData = '\x1A';

using Reading = test::TextReading;

Reading ModelReading(const std::string& bytes) {
  return test::ModelTextReading(bytes);
}

class LineReaderEdgeTest : public ::testing::Test {
 protected:
  // The file read as the program reads it: AtEndOfFile before each ReadLine.
  Reading ProgramReading(const std::string& bytes) {
    WriteFileBytes(bench.OnC("FILE.TXT"), bytes);
    FileLayer files(bench.dos);
    OpenChannel(files, "C:\\FILE.TXT", 1, ChannelMode::kReading);
    Reading reading;
    const std::optional<ErrorNumber> error = test::RaisedBy([&] {
      while (!AtEndOfFile(files, 1)) reading.lines.push_back(ReadLine(files, 1));
    });
    if (error) {
      EXPECT_EQ(*error, ErrorNumber::kIllegalFunctionCall);
      reading.too_long = true;
    }
    CloseAllChannels(files);
    return reading;
  }

  DosBench bench;
};

// Plain bytes of every kind a line holds: letters, blanks, tabs' neighbours
// 10h to 1Fh but 1Ah, and bytes from 80h up.
std::string PlainRun(std::size_t length) {
  static const std::string kPlain = [] {
    std::string plain = "ABCDEFGHIJ KLMNOPQRSTUVWXYZ0123456789";
    for (int byte = 0x10; byte < 0x20; ++byte) {
      if (byte != 0x1A) plain += char(byte);
    }
    for (int byte = 0x80; byte < 0x100; byte += 7) plain += char(byte);
    plain += "\x01\x02\x09\x0B\x0C\x7F";
    return plain;
  }();
  std::string run;
  run.reserve(length);
  for (std::size_t i = 0; i < length; ++i) run += kPlain[i % kPlain.size()];
  return run;
}

// Offsets at the edges of the eight-byte scan, the 512-byte buffer and the
// host's 64 KiB reads, and inside long plain runs.
const std::size_t kOffsets[] = {0,     1,     7,     8,     9,     500,  510,  511,
                                512,   513,   1023,  1024,  1025,  4095, 4096, 65534,
                                65535, 65536, 65537, 65543, 66048, 70001};

struct Special {
  const char* what;
  std::string bytes;
};

const Special kSpecials[] = {
    {"1Ah", std::string(1, kEndOfData)},
    {"lone LF", std::string(1, kLf)},
    {"LF CR", std::string{kLf, kCr}},
    {"LF LF CR", std::string{kLf, kLf, kCr}},
    {"LF NUL CR", std::string{kLf, kNul, kCr}},
    {"LF inside a line ended by CR LF", std::string{kLf, 'A', 'B', kCr, kLf}},
    {"LF, a byte, a lone CR", std::string{kLf, 'A', kCr}},
    {"NUL", std::string(1, kNul)},
    {"NUL NUL", std::string(2, kNul)},
    {"CR LF", std::string{kCr, kLf}},
    {"lone CR", std::string(1, kCr)},
    {"CR CR LF", std::string{kCr, kCr, kLf}},
};

TEST_F(LineReaderEdgeTest, EachSpecialByteAtEachEdgeReadsAsTheModelReadsIt) {
  for (const Special& special : kSpecials) {
    for (std::size_t offset : kOffsets) {
      // Lines no longer than the limit: a line end every 20,000 bytes.
      std::string bytes;
      for (std::size_t i = 0; i < offset; i += 20000) {
        const std::size_t length = std::min<std::size_t>(20000, offset - i);
        bytes += PlainRun(length);
        if (i + length < offset) bytes += "\r\n";
      }
      bytes.resize(offset, 'A');
      bytes += special.bytes + PlainRun(3000) + "\r\nLAST";
      const Reading expected = ModelReading(bytes);
      ASSERT_EQ(ProgramReading(bytes), expected) << special.what << " at " << offset;
    }
  }
}

// A line of exactly `length` bytes gathered from `line`, which starts at
// `start` in the file and is ended by CR LF.
std::string FileWithLineAt(std::size_t start, const std::string& line) {
  std::string bytes = PlainRun(start);
  for (std::size_t i = 19999; i < start; i += 20000) bytes[i] = kCr;  // short lines before it
  return bytes + line + "\r\nNEXT\r\n";
}

TEST_F(LineReaderEdgeTest, TheLongestLineAndOneByteMoreAtEachEdge) {
  struct Shape {
    const char* what;
    std::string line;
  };
  const std::string longest = PlainRun(kMaxLineLength);
  const Shape shapes[] = {
      {"32,766 plain bytes", longest},
      {"32,767 plain bytes", longest + "A"},
      {"32,766 bytes and a LF", longest + kLf},
      {"32,765 bytes and a LF", longest.substr(1) + kLf},
      {"32,766 bytes, LF, CR", longest.substr(2) + kLf + kCr},
      {"32,766 bytes and a NUL", longest + kNul},
      {"NULs inside a 32,766-byte line",
       longest.substr(0, 1000) + std::string(9, kNul) + longest.substr(1000)},
      {"a 1Ah after 32,766 bytes", longest + kEndOfData},
      {"1Ah as the 32,767th byte's place", longest.substr(1) + kEndOfData + "B"},
  };
  // Starts that put the line's last bytes on a buffer edge, a 64 KiB edge, and
  // off every edge.
  const std::size_t kStarts[] = {0,
                                 1,
                                 2,
                                 511,
                                 512 - kMaxLineLength % 512,
                                 3,
                                 1000,
                                 65536 - kMaxLineLength,
                                 65536 - kMaxLineLength - 1,
                                 65536 - kMaxLineLength + 1,
                                 65537};
  for (const Shape& shape : shapes) {
    for (std::size_t start : kStarts) {
      const std::string bytes = FileWithLineAt(start, shape.line);
      ASSERT_EQ(ProgramReading(bytes), ModelReading(bytes)) << shape.what << " from " << start;
    }
  }
}

TEST_F(LineReaderEdgeTest, ModelSeesTheCasesItIsMeantFor) {
  // The model itself, on the cases the table relies on.
  EXPECT_EQ(ModelReading(PlainRun(kMaxLineLength) + "\r\n").lines.size(), 1u);
  EXPECT_TRUE(ModelReading(PlainRun(kMaxLineLength) + "\n").too_long);
  EXPECT_FALSE(ModelReading(PlainRun(kMaxLineLength) + std::string(1, kNul)).too_long);
  EXPECT_EQ(ModelReading("A\n\rB\r\nC").lines, (std::vector<std::string>{"A\n\rB", "C"}));
  EXPECT_EQ(ModelReading("A\x1A\r\nB").lines, (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace bootline
