/*
 * Checks the exact bytes CursorMove picks, first with the capabilities loaded for xterm-256color
 * and then with a set that holds only cursor addressing. The expected strings depend on both
 * length and the order in which candidates are tried.
 */
#include "terminal/cursor_moves.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bootline {
namespace {

TerminalCaps Caps(const std::string& term) {
  std::optional<TerminalCaps> caps = LoadTerminalCaps(term);
  // A failed expectation does not stop the test, so the return below falls back to empty
  // capabilities rather than reading an empty optional.
  EXPECT_TRUE(caps.has_value()) << term;
  return caps.value_or(TerminalCaps{});
}

TEST(CursorMovesTest, TheShortestMoveOnXterm) {
  const TerminalCaps caps = Caps("xterm-256color");
  struct Case {
    std::optional<CursorPosition> from;
    CursorPosition to;
    std::string move;
  };
  // On equal length the candidate tried first wins: from column 10 to 30 the absolute "\x1b[30G"
  // and the relative "\x1b[20C" both take five bytes, and the absolute one is tried earlier.
  const Case cases[] = {
      {std::nullopt, {5, 10}, "\x1b[5;10H"},
      {CursorPosition{5, 10}, {5, 10}, ""},
      {CursorPosition{5, 10}, {6, 1}, "\r\n"},
      {CursorPosition{5, 10}, {5, 1}, "\r"},
      {CursorPosition{5, 10}, {5, 9}, "\b"},
      {CursorPosition{5, 10}, {5, 11}, "\x1b[C"},
      {CursorPosition{5, 10}, {5, 30}, "\x1b[30G"},
      {CursorPosition{5, 10}, {4, 10}, "\x1b[A"},
      {CursorPosition{20, 10}, {15, 10}, "\x1b[5A"},
      {CursorPosition{10, 10}, {15, 10}, "\x1b[5B"},
      {CursorPosition{5, 10}, {7, 1}, "\r\n\n"},
      {CursorPosition{5, 10}, {20, 40}, "\x1b[20;40H"},
      {CursorPosition{25, 1}, {1, 1}, "\x1b[1d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CursorMove(caps, c.from, c.to), c.move) << c.to.row << "," << c.to.column;
  }
}

TEST(CursorMovesTest, ALineFeedGoesDownOnlyAfterACarriageReturn) {
  // Without OPOST cleared the terminal may add a CR to the line feed: a
  // move down in the same column must not rely on it.
  const TerminalCaps caps = Caps("xterm-256color");
  const std::string down = CursorMove(caps, CursorPosition{5, 10}, {6, 10});
  EXPECT_EQ(down.find('\n'), std::string::npos) << down;
  // Four bytes is the length of "\x1b[6d" or "\x1b[1B", so falling back to the longer full address
  // would fail here.
  EXPECT_LE(down.size(), 4u);
}

TEST(CursorMovesTest, ATerminalWithoutRelativeMovesHasOnlyCup) {
  TerminalCaps caps;
  // The %i adds one to both parameters, matching the zero-based row and column that CursorMove
  // passes: 5 and 0 come out as 6;1.
  caps.cursor_address = "\x1b[%i%p1%d;%p2%dH";
  EXPECT_EQ(CursorMove(caps, CursorPosition{5, 10}, {6, 1}), "\x1b[6;1H");
  EXPECT_EQ(CursorMove(caps, CursorPosition{6, 1}, {6, 1}), "");
}

}  // namespace
}  // namespace bootline
