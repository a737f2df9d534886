/*
 * Runs a table of key bytes through the search and checks whether a report is found, its position
 * and the span of bytes it covers.
 */
#include "terminal/cursor_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bootline {
namespace {

TEST(CursorReportTest, FoundAmongKeysAndOnlyWhenWhole) {
  struct Case {
    std::string bytes;
    std::optional<CursorPosition> position;
    std::size_t start;
  };
  const Case cases[] = {
      {"\x1b[17;1R", CursorPosition{17, 1}, 0},
      {"ab\x1b[3;80Rcd", CursorPosition{3, 80}, 2},
      {"\x1b[A\x1b[40;132R", CursorPosition{40, 132}, 3},  // after the Up key
      {"\x1b[17;1", std::nullopt, 0},                      // not whole yet
      {"\x1b[17R", std::nullopt, 0},
      {"\x1b[0;1R", std::nullopt, 0},
      {"\x1b[12345;1R", std::nullopt, 0},
      {"\x1b[1;2~", std::nullopt, 0},
      {"\x1b[;5R\x1b[2;5R", CursorPosition{2, 5}, 5},
  };
  for (const Case& c : cases) {
    const std::optional<CursorReport> report = FindCursorReport(c.bytes);
    ASSERT_EQ(report.has_value(), c.position.has_value()) << c.bytes.substr(1);
    // The assertion above has matched both sides, so rows without a position end here and their
    // start is not compared.
    if (!report) continue;
    EXPECT_EQ(report->position, *c.position) << c.bytes.substr(1);
    EXPECT_EQ(report->start, c.start) << c.bytes.substr(1);
    // substr stops at the string's end, so a length too long shows only in the row where "cd"
    // follows the R.
    EXPECT_EQ(c.bytes.substr(report->start, report->length).back(), 'R');
    EXPECT_EQ(c.bytes.substr(report->start, 2), "\x1b[");
  }
}

}  // namespace
}  // namespace bootline
