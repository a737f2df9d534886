#include "terminal/presenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/cp437.h"
#include "testing/ansi_screen.h"

namespace bootline {
namespace {

using test::AnsiScreen;

TerminalCaps Caps(const std::string& term) {
  std::optional<TerminalCaps> caps = LoadTerminalCaps(term);
  EXPECT_TRUE(caps.has_value()) << term;
  return caps.value_or(TerminalCaps{});
}

TextGrid BlueGrid(int columns = 80) {
  TextGrid grid(columns);
  for (Cell& cell : grid.cells) cell = {0x20, 0x17};
  return grid;
}

void Put(TextGrid& grid, int row, int column, std::string_view text, std::uint8_t attribute) {
  for (const char byte : text)
    grid.at(row, column++) = {static_cast<std::uint8_t>(byte), attribute};
}

// Every cell the terminal shows against the grid: glyph and pen.
void ExpectShows(const AnsiScreen& screen, const TerminalCaps& caps, const TextGrid& grid, int rows,
                 int columns) {
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= columns; ++column) {
      const Cell& cell = grid.at(row, column);
      const test::ShownCell& shown = screen.at(row, column);
      ASSERT_EQ(shown.glyph, Cp437CodePoint(cell.character)) << row << "," << column;
      ASSERT_EQ(shown.pen, PenFor(caps, cell.attribute)) << row << "," << column;
    }
  }
}

TEST(PresenterTest, FirstPresentDrawsTheWholeGridAndHidesTheCursor) {
  const TerminalCaps caps = Caps("xterm-256color");
  TextGrid grid = BlueGrid();
  Put(grid, 1, 1, "Arguments are: ", 0x17);
  Put(grid, 2, 1, "MYPROG.EXE", 0x17);
  PresenterState state;
  AnsiScreen screen(25, 80);
  screen.Feed(RenderPresent(caps, state, grid, {3, 1}, {25, 80}));
  EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
  ExpectShows(screen, caps, grid, 25, 80);
  EXPECT_EQ(screen.at(1, 1).pen, (Pen{7, 4, false, false}));  // light grey on ANSI blue
  EXPECT_FALSE(screen.cursor_visible);
  EXPECT_EQ(screen.cursor, (CursorPosition{3, 1}));
  EXPECT_EQ(screen.pen, PenFor(caps, 0x17));
  // From the top row the line feeds that scroll earlier lines away reach the
  // bottom without scrolling.
  EXPECT_EQ(screen.scrolls, 0);
  // One colour set for a screen of one colour: colours go only when they change.
  EXPECT_EQ(screen.colour_changes, 2);
}

TEST(PresenterTest, EveryByteShowsAsItsGlyphAndNoneDrivesTheTerminal) {
  for (const char* term : {"xterm-256color", "linux", "screen", "vt100"}) {
    const TerminalCaps caps = Caps(term);
    TextGrid grid = BlueGrid();
    for (int byte = 0; byte < 256; ++byte) {
      grid.at(1 + byte / 80, 1 + byte % 80) = {static_cast<std::uint8_t>(byte), 0x1E};
    }
    PresenterState state;
    AnsiScreen screen(25, 80);
    const std::string bytes = RenderPresent(caps, state, grid, {10, 1}, {25, 80});
    screen.Feed(bytes);
    EXPECT_TRUE(screen.faults.empty()) << term << ": " << screen.faults.front();
    EXPECT_EQ(screen.bells, 0) << term;
    ExpectShows(screen, caps, grid, 25, 80);
  }
}

TEST(PresenterTest, LaterPresentsDrawOnlyWhatChanged) {
  const TerminalCaps caps = Caps("xterm-256color");
  TextGrid grid = BlueGrid();
  PresenterState state;
  AnsiScreen screen(25, 80);
  screen.Feed(RenderPresent(caps, state, grid, {1, 1}, {25, 80}));

  const std::string unchanged = RenderPresent(caps, state, grid, {1, 1}, {25, 80});
  EXPECT_EQ(unchanged, "");  // the cursor is already there

  Put(grid, 5, 10, "AB", 0x17);
  Put(grid, 7, 1, "C", 0x4F);
  const std::string changed = RenderPresent(caps, state, grid, {8, 1}, {25, 80});
  AnsiScreen fresh(25, 80);
  fresh.Feed(changed);
  int written = 0;
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) written += fresh.at(row, column).writes;
  }
  EXPECT_EQ(written, 3);
  screen.Feed(changed);
  EXPECT_TRUE(screen.faults.empty());
  ExpectShows(screen, caps, grid, 25, 80);
  EXPECT_EQ(screen.cursor, (CursorPosition{8, 1}));
}

TEST(PresenterTest, PenIsLeftAtTheAttributeUnderTheCursor) {
  // Report text written after a draw must come out in the screen's colours.
  const TerminalCaps caps = Caps("xterm-256color");
  TextGrid grid = BlueGrid();
  Put(grid, 1, 1, "X", 0xCE);  // blinking yellow on red, drawn last before the cursor
  grid.at(25, 80) = {'Z', 0x4E};
  PresenterState state;
  AnsiScreen screen(25, 80);
  screen.Feed(RenderPresent(caps, state, grid, {2, 1}, {25, 80}));
  EXPECT_EQ(screen.pen, PenFor(caps, 0x17));
  screen.Feed("File not found");
  EXPECT_EQ(screen.at(2, 1).pen, PenFor(caps, 0x17));
  EXPECT_EQ(screen.at(2, 14).glyph, U'd');
}

TEST(PresenterTest, CursorPastTheLastColumnShowsInIt) {
  const TerminalCaps caps = Caps("xterm-256color");
  PresenterState state;
  AnsiScreen screen(25, 80);
  screen.Feed(RenderPresent(caps, state, BlueGrid(), {4, 81}, {25, 80}));
  EXPECT_EQ(screen.cursor, (CursorPosition{4, 80}));
}

// The characters of one row of a view.
std::string ViewRow(const View& view, int row) {
  std::string text;
  for (int column = 1; column <= view.size.columns; ++column) {
    text += char(view.at(row, column).character);
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Lines 1 to `count` written as the usage screen writes its 16.
TextGrid NumberedLines(int count, int length) {
  TextGrid grid = BlueGrid();
  for (int line = 1; line <= count; ++line) {
    const std::string number = std::to_string(line);
    Put(grid, line, 1, number + std::string(std::size_t(length) - number.size(), '-'), 0x17);
  }
  return grid;
}

TEST(PresenterTest, AShortWindowFollowsTheCursorSoTheLastLineStaysInSight) {
  const TextGrid grid = NumberedLines(16, 30);
  const View view = ComposeView(grid, {17, 1}, {12, 80});
  EXPECT_EQ(ViewRow(view, 11), "16" + std::string(28, '-'));
  EXPECT_EQ(ViewRow(view, 1), "6" + std::string(29, '-'));
  EXPECT_EQ(view.cursor, (CursorPosition{12, 1}));
  // With the cursor near the top the view starts at row 1.
  EXPECT_EQ(ViewRow(ComposeView(grid, {3, 1}, {12, 80}), 1), "1" + std::string(29, '-'));
}

TEST(PresenterTest, ANarrowWindowWrapsEachRowOntoAsManyRowsAsItsTextNeeds) {
  TextGrid grid = BlueGrid();
  Put(grid, 1, 1, std::string(39, 'a') + "bc", 0x17);  // 41 characters: two rows
  Put(grid, 2, 1, "short", 0x17);                      // one row
  Put(grid, 3, 1, std::string(80, 'f'), 0x17);         // two full rows
  const View view = ComposeView(grid, {4, 1}, {10, 40});
  EXPECT_EQ(ViewRow(view, 1), std::string(39, 'a') + "b");
  EXPECT_EQ(ViewRow(view, 2), "c");
  EXPECT_EQ(ViewRow(view, 3), "short");
  EXPECT_EQ(ViewRow(view, 4), std::string(40, 'f'));
  EXPECT_EQ(ViewRow(view, 5), std::string(40, 'f'));
  EXPECT_EQ(view.cursor, (CursorPosition{6, 1}));
  // The cursor past column 40 stands on its row's second part.
  EXPECT_EQ(ComposeView(grid, {2, 50}, {10, 40}).cursor, (CursorPosition{4, 10}));
}

TEST(PresenterTest, ALargerWindowTakesTheScreensBackgroundAroundTheGrid) {
  const TerminalCaps caps = Caps("xterm-256color");
  TextGrid grid = BlueGrid();
  Put(grid, 1, 1, "top", 0x17);
  PresenterState state;
  AnsiScreen screen(40, 120);
  screen.Feed(RenderPresent(caps, state, grid, {2, 1}, {40, 120}));
  EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
  for (int row = 1; row <= 40; ++row) {
    for (int column = 1; column <= 120; ++column) {
      ASSERT_EQ(screen.at(row, column).pen, PenFor(caps, 0x17)) << row << "," << column;
    }
  }
  EXPECT_EQ(screen.at(1, 1).glyph, U't');
  EXPECT_EQ(screen.cursor, (CursorPosition{2, 1}));
}

TEST(PresenterTest, SmallerTerminalShowsEveryCharacterInTheView) {
  const TerminalCaps caps = Caps("xterm-256color");
  TextGrid grid = BlueGrid();
  Put(grid, 20, 1, "last row shown", 0x17);
  Put(grid, 23, 1, std::string(75, 'x'), 0x17);
  PresenterState state;
  AnsiScreen screen(20, 70);
  screen.Feed(RenderPresent(caps, state, grid, {23, 76}, {20, 70}));
  EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
  EXPECT_EQ(screen.scrolls, 0);
  // Row 23 takes two terminal rows, the second holding its last 5 x and the
  // cursor; it is the window's bottom row.
  EXPECT_EQ(screen.cursor, (CursorPosition{20, 6}));
  EXPECT_EQ(screen.at(20, 5).glyph, U'x');
  EXPECT_EQ(screen.at(20, 6).glyph, U' ');
  EXPECT_EQ(screen.at(19, 70).glyph, U'x');
  EXPECT_EQ(screen.at(16, 1).glyph, U'l');  // row 20 three rows above row 23
}

TEST(PresenterTest, ResizedTerminalIsDrawnAgainWhole) {
  // Rows 21 to 25, never drawn on the 20-row terminal, must still be drawn.
  const TerminalCaps caps = Caps("xterm-256color");
  const TextGrid grid(80);
  PresenterState state;
  AnsiScreen screen(30, 80);
  screen.Feed(RenderPresent(caps, state, grid, {1, 1}, {20, 80}));
  screen.Feed(RenderPresent(caps, state, grid, {1, 1}, {30, 80}));
  ExpectShows(screen, caps, grid, 25, 80);
}

TEST(PresenterTest, BottomRightCellIsLeftAloneWhereWritingItScrolls) {
  // cons25 has automatic margins without the delayed wrap.
  const TerminalCaps caps = Caps("cons25");
  ASSERT_TRUE(caps.auto_margins && !caps.eat_newline_glitch);
  TextGrid grid = BlueGrid();
  Put(grid, 25, 75, "ABCDE", 0x17);
  PresenterState state;
  AnsiScreen screen(25, 80, test::Wrap::kImmediate);
  screen.Feed(RenderPresent(caps, state, grid, {1, 1}, {25, 80}));
  Put(grid, 25, 78, "xyz", 0x17);
  screen.Feed(RenderPresent(caps, state, grid, {1, 1}, {25, 80}));
  EXPECT_EQ(screen.scrolls, 0);
  EXPECT_EQ(screen.at(25, 80).writes, 0);
  EXPECT_EQ(screen.at(25, 79).glyph, U'y');
  EXPECT_EQ(screen.at(24, 80).pen, PenFor(caps, 0x17));

  // The same grid on a 26-row terminal: row 25 is not its last, so it is drawn.
  PresenterState taller;
  AnsiScreen screen26(26, 80, test::Wrap::kImmediate);
  screen26.Feed(RenderPresent(caps, taller, grid, {1, 1}, {26, 80}));
  EXPECT_EQ(screen26.at(25, 80).glyph, U'z');
  EXPECT_EQ(screen26.scrolls, 0);
}

TEST(PresenterTest, PcColoursBecomeTerminalColours) {
  const TerminalCaps many = Caps("xterm-256color");
  const TerminalCaps eight = Caps("linux");
  const TerminalCaps none = Caps("vt100");
  TerminalCaps pc_order;  // a terminal with only setf and setb
  pc_order.colours = 8;
  pc_order.set_foreground = "\x1b[3%p1%dm";
  pc_order.set_background = "\x1b[4%p1%dm";
  pc_order.enter_bold = "\x1b[1m";
  struct Case {
    const TerminalCaps* caps;
    std::uint8_t attribute;
    Pen pen;
  };
  const Case cases[] = {
      {&many, 0x17, {7, 4, false, false}},   // light grey on blue
      {&many, 0x01, {4, 0, false, false}},   // PC 1 blue is ANSI 4
      {&many, 0x04, {1, 0, false, false}},   // PC 4 red is ANSI 1
      {&many, 0x06, {3, 0, false, false}},   // brown is ANSI yellow
      {&many, 0x63, {6, 3, false, false}},   // cyan on brown
      {&many, 0x1F, {15, 4, false, false}},  // white: bright colour 15
      {&many, 0x09, {12, 0, false, false}},  // light blue
      {&many, 0x08, {8, 0, false, false}},   // dark grey
      {&many, 0x9E, {11, 4, false, true}},   // blinking yellow on blue
      {&eight, 0x1F, {7, 4, true, false}},   // bright by bold on 8 colours
      {&eight, 0x9C, {1, 4, true, true}},    // blinking light red
      {&none, 0x17, {kTerminalColour, kTerminalColour, false, false}},
      {&none, 0x1F, {kTerminalColour, kTerminalColour, true, false}},
      {&pc_order, 0x14, {4, 1, false, false}},  // setf counts colours as the PC does
      {&pc_order, 0x1E, {6, 1, true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PenFor(*c.caps, c.attribute), c.pen) << std::hex << int(c.attribute);
  }
}

TEST(PresenterTest, PenChangeSendsOnlyWhatChanges) {
  const TerminalCaps caps = Caps("linux");
  std::optional<Pen> current;
  // Each change starts from the pen the one before left the terminal with.
  const auto change = [&](const Pen& wanted) {
    PenMove move = PenChange(caps, current, wanted);
    current = move.pen;
    return move.bytes;
  };
  const std::string first = change({7, 4, false, false});
  EXPECT_EQ(first, caps.exit_attributes + "\x1b[37m\x1b[44m");
  EXPECT_EQ(change({7, 4, false, false}), "");
  EXPECT_EQ(change({3, 4, false, false}), "\x1b[33m");
  EXPECT_EQ(change({3, 4, true, false}), "\x1b[1m");
  // Bold can only go off with sgr0, which takes the colours with it.
  EXPECT_EQ(change({3, 4, false, false}), caps.exit_attributes + "\x1b[33m\x1b[44m");
}

TEST(PresenterTest, EndShowsTheCursorWhereThePresenterLeftIt) {
  const TerminalCaps caps = Caps("xterm-256color");
  PresenterState state;
  AnsiScreen screen(25, 80);
  screen.Feed("\x1b[2;24r");  // a region some earlier program left behind
  screen.Feed(RenderPresent(caps, state, BlueGrid(), {17, 1}, {25, 80}));
  screen.Feed(RenderEnd(caps, state, {25, 80}));
  EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
  EXPECT_TRUE(screen.cursor_visible);
  EXPECT_EQ(screen.cursor, (CursorPosition{17, 1}));
  EXPECT_EQ(screen.region_top, 1);
  EXPECT_EQ(screen.region_bottom, 25);
  EXPECT_EQ(screen.pen, Pen{});
  EXPECT_EQ(screen.at(17, 1).pen, PenFor(caps, 0x17));  // the cells keep their colours
}

TEST(PresenterTest, EndAfterAGrowthTheRunDidNotSeeKeepsTheCursorOnItsLine) {
  const TerminalCaps caps = Caps("screen");
  PresenterState state;
  AnsiScreen screen(25, 80);
  screen.Feed(RenderPresent(caps, state, BlueGrid(), {17, 1}, {25, 80}));
  // The window grows by 15 rows just before the end and the terminal brings
  // 15 lines back from its history above the picture: the picture and the
  // cursor are 15 rows lower than the last frame left them.
  AnsiScreen grown(40, 80);
  grown.Feed("\x1b[32;1H");
  grown.Feed(RenderEnd(caps, state, {40, 80}));
  EXPECT_TRUE(grown.faults.empty()) << grown.faults.front();
  EXPECT_EQ(grown.cursor, (CursorPosition{32, 1}));
  EXPECT_EQ(grown.region_bottom, 40);
}

TEST(PresenterTest, EndAfterOtherOutputKeepsTheCursorWhereThatLeftIt) {
  const TerminalCaps caps = Caps("xterm-256color");
  PresenterState state;
  AnsiScreen screen(25, 80);
  screen.Feed(RenderPresent(caps, state, BlueGrid(), {3, 1}, {25, 80}));
  screen.Feed("\r\nFile not found\r\n");
  ForgetCursor(state);
  screen.Feed(RenderEnd(caps, state, {25, 80}));
  EXPECT_EQ(screen.cursor, (CursorPosition{5, 1}));
  EXPECT_TRUE(screen.cursor_visible);
  EXPECT_EQ(screen.region_bottom, 25);
}

TEST(PresenterTest, SignalRestoreKeepsTheCursorAndShowsIt) {
  const TerminalCaps caps = Caps("screen");
  PresenterState state;
  AnsiScreen screen(30, 80);
  screen.Feed(RenderPresent(caps, state, BlueGrid(), {6, 9}, {30, 80}));
  screen.Feed(RenderSignalRestore(caps, {30, 80}));
  EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
  EXPECT_TRUE(screen.cursor_visible);
  EXPECT_EQ(screen.cursor, (CursorPosition{6, 9}));
  EXPECT_EQ(screen.region_bottom, 30);
}

// The numbered lines written one by one, a frame for each, as the usage
// screen writes its lines, on `screen` of `size`.
void PresentLineByLine(const TerminalCaps& caps, PresenterState& state, AnsiScreen& screen,
                       int count, TerminalSize size, const GlyphSet& glyphs = Utf8Glyphs()) {
  TextGrid grid = BlueGrid();
  screen.Feed(RenderPresent(caps, state, grid, {1, 1}, size, glyphs));
  for (int line = 1; line <= count; ++line) {
    const std::string number = std::to_string(line);
    Put(grid, line, 1, number + std::string(30 - number.size(), '-'), 0x17);
    screen.Feed(RenderPresent(caps, state, grid, {line + 1, 1}, size, glyphs));
  }
}

std::string RowText(const std::vector<test::ShownCell>& row) {
  std::string text;
  for (const test::ShownCell& cell : row) text += char(cell.glyph);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

TEST(PresenterTest, AShortWindowScrollsItsLinesIntoTheScrollback) {
  for (const char* term : {"xterm-256color", "screen", "vt100"}) {
    const TerminalCaps caps = Caps(term);
    AnsiScreen screen(12, 80);
    screen.Feed("\x1b[2;11r$ ls\r\nFILE\r\n$ bootline\r\n");  // and a region left behind
    PresenterState state;
    PresentLineByLine(caps, state, screen, 16, {12, 80});
    EXPECT_TRUE(screen.faults.empty()) << term << ": " << screen.faults.front();
    std::vector<std::string> lines;
    for (const auto& row : screen.history) lines.push_back(RowText(row));
    const std::vector<std::string> shell = {"$ ls", "FILE", "$ bootline"};
    ASSERT_GE(lines.size(), 3u) << term;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), shell) << term;
    // Lines 1 to 5 left the window, in order; 6 to 16 and the cursor's row are on it.
    ASSERT_EQ(lines.size(), 8u) << term;
    for (int line = 1; line <= 5; ++line) {
      EXPECT_EQ(lines[std::size_t(2 + line)], std::to_string(line) + std::string(29, '-')) << term;
    }
    const View view = ComposeView(NumberedLines(16, 30), {17, 1}, {12, 80});
    for (int row = 1; row <= 12; ++row) {
      for (int column = 1; column <= 80; ++column) {
        ASSERT_EQ(screen.at(row, column).glyph, Cp437CodePoint(view.at(row, column).character))
            << term << " " << row << "," << column;
        ASSERT_EQ(screen.at(row, column).pen, PenFor(caps, 0x17)) << term;
      }
    }
    EXPECT_EQ(screen.cursor, (CursorPosition{12, 1})) << term;
  }
}

// A window grown from 25 rows to 40, the terminal having brought three
// shell lines back above the picture: they go back into the history, in
// order, and the picture's lines follow them to the top.
TEST(PresenterTest, LinesBroughtBackIntoAGrownWindowGoBackToTheHistory) {
  for (const char* term : {"xterm-256color", "screen", "vt100"}) {
    const TerminalCaps caps = Caps(term);
    AnsiScreen screen(40, 80);
    screen.Feed("\x1b[5;20rline 1\r\nline 2\r\nline 3\r\npicture\x1b[17;1H");
    PresenterState state;
    state.terminal_cursor = CursorPosition{17, 1};
    screen.Feed(RenderReturnPulledLines(caps, state, {40, 80}, 3));
    EXPECT_TRUE(screen.faults.empty()) << term << ": " << screen.faults.front();
    ASSERT_EQ(screen.history.size(), 3u) << term;
    for (std::size_t line = 0; line < 3; ++line)
      EXPECT_EQ(RowText(screen.history[line]), "line " + std::to_string(line + 1)) << term;
    std::string top;
    for (int column = 1; column <= 7; ++column) top += char(screen.at(1, column).glyph);
    EXPECT_EQ(top, "picture") << term;
    EXPECT_EQ(screen.cursor, (CursorPosition{40, 1})) << term;
    EXPECT_EQ(state.terminal_cursor, (CursorPosition{40, 1})) << term;
  }
  PresenterState state;
  EXPECT_EQ(RenderReturnPulledLines(Caps("xterm-256color"), state, {40, 80}, 0), "");
}

// The first draw, and the first after a resize, erase the window without
// the clear that terminals keeping a history answer by scrolling the whole
// window into it: above the screen's lines stand the shell's, with no blank
// rows between, in a window the screen fills and in a short one.
TEST(PresenterTest, NoDrawPutsABlankWindowIntoATerminalsHistory) {
  struct Case {
    const char* term;
    test::Clears clears;
  };
  const Case cases[] = {
      {"xterm-256color", test::Clears::kKeepNothing},
      {"xterm-256color", test::Clears::kKeepTheWindow},  // VTE
      {"screen", test::Clears::kKeepTheWindowFromHome},  // GNU screen
      {"vt100", test::Clears::kKeepTheWindowFromHome},
  };
  const std::vector<std::string> shell = {"$ ls", "FILE", "$ bootline"};
  for (const Case& c : cases) {
    for (const int rows : {25, 12}) {
      SCOPED_TRACE(std::string(c.term) + " " + std::to_string(int(c.clears)) + " rows " +
                   std::to_string(rows));
      const TerminalCaps caps = Caps(c.term);
      AnsiScreen screen(rows, 80, test::Wrap::kDelayed, c.clears);
      screen.Feed("$ ls\r\nFILE\r\n$ bootline\r\n");
      PresenterState state;
      PresentLineByLine(caps, state, screen, 16, {rows, 80});
      // A resize to the same shape, as a terminal reports it after a stop.
      const TextGrid grid = NumberedLines(16, 30);
      screen.Feed(RenderPresent(caps, state, grid, {17, 1}, {rows, 79}));
      EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
      std::vector<std::string> lines;
      for (const auto& row : screen.history) lines.push_back(RowText(row));
      ASSERT_GE(lines.size(), shell.size());
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), shell);
      // Then the lines that left a short window, in order, and nothing else.
      const std::size_t left = rows == 12 ? 5 : 0;
      ASSERT_EQ(lines.size(), shell.size() + left);
      for (std::size_t line = 1; line <= left; ++line) {
        EXPECT_EQ(lines[2 + line], std::to_string(line) + std::string(29, '-'));
      }
    }
  }
}

TEST(PresenterTest, BlanksAreErasedWhereTheEraseGivesTheirColours) {
  // xterm erases in the background colour: no blank is written, not even
  // the window's last cell. screen does not: its blue blanks are written.
  const std::pair<const char*, bool> terms[] = {{"xterm-256color", true}, {"screen", false}};
  for (const auto& [term, erased] : terms) {
    const TerminalCaps caps = Caps(term);
    PresenterState state;
    AnsiScreen screen(25, 80);
    TextGrid grid = BlueGrid();
    Put(grid, 1, 1, "text", 0x17);
    screen.Feed(RenderPresent(caps, state, grid, {2, 1}, {25, 80}));
    Put(grid, 1, 1, "    ", 0x17);  // the text blanked again
    const std::string blanking = RenderPresent(caps, state, grid, {2, 1}, {25, 80});
    screen.Feed(blanking);
    SCOPED_TRACE(term + (": " + blanking));
    ExpectShows(screen, caps, grid, 25, 80);
    EXPECT_EQ(screen.at(10, 40).writes, erased ? 0 : 1) << term;
    EXPECT_EQ(screen.at(1, 2).writes, erased ? 1 : 2) << term;
    EXPECT_GT(screen.erases, erased ? 1 : 0) << term;
  }
}

TEST(PresenterTest, ANewLineOfTextCostsLittleMoreThanItsCharacters) {
  const TerminalCaps caps = Caps("xterm-256color");
  PresenterState state;
  TextGrid grid = BlueGrid();
  RenderPresent(caps, state, grid, {1, 1}, {25, 80});
  Put(grid, 1, 1, "Arguments are: ", 0x17);
  // The blank after the colon is there already.
  EXPECT_EQ(RenderPresent(caps, state, grid, {2, 1}, {25, 80}), "Arguments are:\r\n");
  Put(grid, 2, 1, "A  B", 0x17);  // two unchanged blanks are cheaper written than skipped
  EXPECT_EQ(RenderPresent(caps, state, grid, {3, 1}, {25, 80}), "A  B\r\n");
}

TEST(PresenterTest, LineDrawingGlyphsGoBetweenSmacsAndRmacs) {
  const TerminalCaps caps = Caps("linux");  // smacs ^N, rmacs ^O, enacs
  const GlyphSet glyphs = GlyphSet::For({"ANSI_X3.4-1968", true}, caps.alt_charset_pairs);
  TextGrid grid = BlueGrid();
  Put(grid, 1, 1, "ok \xda\xc4\xbf", 0x17);
  PresenterState state;
  AnsiScreen screen(25, 80);
  const std::string first = RenderPresent(caps, state, grid, {2, 1}, {25, 80}, glyphs);
  // The frame ends in the normal set, though its last glyph was a line.
  screen.Feed(first + "q");
  ForgetCursor(state);
  EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
  EXPECT_EQ(screen.at(1, 1).glyph, U'o');
  EXPECT_EQ(screen.at(1, 4).glyph, U'\u250c');
  EXPECT_EQ(screen.at(1, 5).glyph, U'\u2500');
  EXPECT_EQ(screen.at(1, 6).glyph, U'\u2510');
  EXPECT_EQ(screen.at(2, 1).glyph, U'q');
  EXPECT_EQ(std::count(first.begin(), first.end(), '\x0e'), 1);  // one smacs for the run
  EXPECT_NE(first.find(caps.enable_alt_charset), std::string::npos);
  // A line glyph between letters; enacs is not sent again.
  Put(grid, 2, 1, "q\xb3q", 0x17);
  const std::string second = RenderPresent(caps, state, grid, {3, 1}, {25, 80}, glyphs);
  EXPECT_EQ(second.find(caps.enable_alt_charset), std::string::npos);
  screen.Feed(second);
  EXPECT_EQ(screen.at(2, 2).glyph, U'\u2502');
  EXPECT_EQ(screen.at(2, 3).glyph, U'q');
}

}  // namespace
}  // namespace bootline
