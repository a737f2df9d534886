#include "bootline/usage_screen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/fake_console.h"

namespace bootline {
namespace {

using test::FakeConsole;
using test::FakeDisplay;

/// The lines of usage_screen.txt, the text the program is built from, each
/// without its LF.
std::vector<std::string> UsageFileLines() {
  std::ifstream in(BOOTLINE_USAGE_SCREEN_FILE, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << BOOTLINE_USAGE_SCREEN_FILE;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line of the file has no LF";
  return lines;
}

// The grid holds only what a row shows: a line's trailing blanks and an empty
// line look alike there, so the redirected output, which has every byte of
// every line, is checked as well.
TEST(UsageScreen, ShowsTheSixteenLinesOfTheFileInLightGreyOnBlueAndEndsAtAKey) {
  const std::vector<std::string> lines = UsageFileLines();
  ASSERT_EQ(lines.size(), 16u);
  FakeConsole device;
  device.keys = {"", "k"};
  Console console(device);
  SetTextColours(console, 7, 1);
  ClearScreen(console);
  ShowUsageScreen(console);

  for (int row = 1; row <= TextGrid::kRows; ++row) {
    const std::string line = row <= 16 ? lines[std::size_t(row - 1)] : "";
    ASSERT_LE(line.size(), 80u) << "line " << row;
    for (int column = 1; column <= 80; ++column) {
      const std::size_t at = std::size_t(column - 1);
      const std::uint8_t expected = at < line.size() ? std::uint8_t(line[at]) : 0x20;
      EXPECT_EQ(device.shown.at(row, column), (Cell{expected, 0x17}))
          << "row " << row << ", column " << column;
    }
  }
  EXPECT_EQ(device.shown_cursor, (CursorPosition{17, 1}));
  // No key at the first poll: one wait in the system, then the key ends it.
  EXPECT_EQ(device.polls, 2);
  EXPECT_EQ(device.waits, 1);
}

TEST(UsageScreen, RedirectedOutputHasEveryByteOfTheFileWithCrLfLineEnds) {
  std::string expected;
  for (const std::string& line : UsageFileLines()) expected += line + "\r\n";
  FakeConsole device(FakeDisplay::kRedirected);
  device.keys = {"k"};
  Console console(device);
  ShowUsageScreen(console);
  EXPECT_EQ(device.output, expected);
}

}  // namespace
}  // namespace bootline
