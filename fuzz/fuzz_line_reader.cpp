// The line reader fed arbitrary bytes through a real channel.
//
// The input becomes C:\AUTOEXEC.BAT, served from memory (testing/memory_dos.h)
// so that a run never waits for a disk; the host folder's reads, in their
// 64 KiB pieces, are the line reader's unit tests' to cover. Its lines are
// read as a caller reads them (AtEndOfFile before each ReadLine) and compared
// with the byte-by-byte model of the text format (testing/text_line_model.h):
// CR LF or a lone CR ends a line, a LF is data and so is a CR right after it,
// NUL is dropped, 1Ah ends the data, and a line of 32,767 bytes or more fails
// with kIllegalFunctionCall. Every line read is then written back with
// WriteLine and the file's bytes compared; the lines that the format carries
// unchanged (no CR, NUL or 1Ah, not ending in LF) are read back again. At the
// end no channel and no handle is left open.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "runtime/files/channel.h"
#include "runtime/files/file_layer.h"
#include "runtime/run_error.h"
#include "testing/channel_checks.h"
#include "testing/memory_dos.h"
#include "testing/text_line_model.h"

namespace bootline::fuzz {
namespace {

constexpr char kLf = '\x0A';
constexpr char kNul = '\x00';

using ExpectedLines = test::TextReading;

/// Reads channel 1 to its end; `too_long` when ReadLine raised
/// kIllegalFunctionCall.
ExpectedLines ReadAll(FileLayer& files, std::string_view name) {
  ExpectedLines got;
  std::string line;
  OpenChannel(files, name, 1, ChannelMode::kReading);
  try {
    while (!AtEndOfFile(files, 1)) {
      line = "old content";
      line = ReadLine(files, 1);
      got.lines.push_back(line);
    }
  } catch (const RunError& error) {
    Require(error.number == ErrorNumber::kIllegalFunctionCall,
            "reading raises only kIllegalFunctionCall");
    Require(line == "old content", "a failed ReadLine keeps the variable's content");
    got.too_long = true;
  }
  CloseChannels(files, {1});
  return got;
}

void WriteAll(FileLayer& files, std::string_view name, const std::vector<std::string>& lines) {
  OpenChannel(files, name, 2, ChannelMode::kWriting);
  for (const std::string& line : lines) WriteLine(files, 2, line);
  CloseChannels(files, {2});
}

std::string AsWritten(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

bool CarriedUnchanged(std::string_view line) {
  if (line.find_first_of(std::string_view("\x0D\x00\x1A", 3)) != std::string_view::npos) {
    return false;
  }
  return line.empty() || line.back() != kLf;
}

void CheckLines(const ExpectedLines& got, std::string_view input) {
  ExpectedLines expected = test::ModelTextReading(input);
  Require(got.too_long == expected.too_long,
          "kIllegalFunctionCall exactly for a line over 32,766 bytes");
  Require(got.lines == expected.lines, "the lines read are those of the text format");
  for (const std::string& line : got.lines) {
    Require(line.size() <= kMaxLineLength, "no line over 32,766 bytes");
    Require(line.find(kNul) == std::string::npos, "no NUL in a line");
  }
}

void CheckWriteBack(FileLayer& files, const test::MemoryDos& dos, const ExpectedLines& got) {
  WriteAll(files, "C:\\ALL.TXT", got.lines);
  Require(dos.Contents("C:\\ALL.TXT") == AsWritten(got.lines),
          "WriteLine writes each line's bytes and CR LF");
  std::vector<std::string> plain;
  for (const std::string& line : got.lines) {
    if (CarriedUnchanged(line)) plain.push_back(line);
  }
  WriteAll(files, "C:\\PLAIN.TXT", plain);
  Require(ReadAll(files, "C:\\PLAIN.TXT").lines == plain, "plain lines read back unchanged");
}

void RunOne(std::string_view input) {
  test::MemoryDos dos;
  dos.Put("C:\\AUTOEXEC.BAT", std::string(input));
  FileLayer files(dos);
  try {
    ExpectedLines got = ReadAll(files, "C:\\AUTOEXEC.BAT");
    CheckLines(got, input);
    CheckWriteBack(files, dos, got);
  } catch (const RunError& error) {
    std::fprintf(stderr, "error %d\n", int(error.number));
    Require(false, "no channel operation fails on a healthy drive");
  }
  CloseAllChannels(files);
  Require(!test::AnyChannelOpen(files), "every channel is closed at the end");
  Require(!dos.AnyHandleOpen(), "every handle is given back at the end");
}

}  // namespace
}  // namespace bootline::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bootline::fuzz::RunOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
