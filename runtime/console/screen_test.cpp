/*
 * Exercises the screen model without a device: a test sets colours, writes text and compares rows,
 * cells and the cursor. WriteLineToModel ends the line itself, so the expected cursor positions
 * already include that closing line end, and a line that ends on row 24 or 25 has scrolled the
 * region by the time it is checked. Where a test needs a special starting place it sets the cursor
 * directly.
 */
#include "runtime/console/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/run_error.h"

namespace bootline {
namespace {

// Background 1 in bits 4 to 6 and foreground 7 in the low bits, as ClearedModel sets them.
constexpr std::uint8_t kGreyOnBlue = 0x17;

// The characters of one row, all of its columns.
std::string Row(const ScreenModel& model, int row) {
  // Trailing blanks are kept, so a comparison with Padded also catches characters left over behind
  // the text.
  std::string text;
  for (int column = 1; column <= model.grid.columns; ++column) {
    text += char(model.grid.at(row, column).character);
  }
  return text;
}

// The text must not be longer than `columns`: the subtraction is unsigned and would wrap round to
// a huge count.
std::string Padded(const std::string& text, int columns = 80) {
  return text + std::string(std::size_t(columns) - text.size(), ' ');
}

// A model as the run has it after its first two steps: grey on blue, cleared.
ScreenModel ClearedModel(int columns = 80) {
  // The colours have to come before the clear, because the clear paints with the attribute in
  // force. The other way round the cells would stay at 0x07.
  ScreenModel model(columns);
  SetModelColours(model, 7, 1);
  ClearModel(model);
  return model;
}

// Gives the number of the error raised, or nullopt when the colours were accepted. Each call uses
// a fresh model, so the cases do not affect one another.
std::optional<ErrorNumber> ColourError(std::optional<int> foreground,
                                       std::optional<int> background) {
  ScreenModel model;
  try {
    SetModelColours(model, foreground, background);
  } catch (const RunError& error) {
    return error.number;
  }
  return std::nullopt;
}

TEST(ScreenColours, AttributeFromColourNumbers) {
  struct Case {
    int foreground;
    int background;
    std::uint8_t attribute;
  };
  // For 23 on 1 the parts are 0x80 for blink, 0x10 for the background and 23 % 16 = 7, together
  // 0x97.
  const std::vector<Case> cases{
      {7, 1, 0x17},   // the run's colours
      {15, 7, 0x7F},  // brightest ordinary pair
      {23, 1, 0x97},  // 16 and up blink
      {7, 9, 0x17},   // backgrounds 8 to 15 show as 0 to 7
      {31, 15, 0xFF}, {0, 0, 0x00},
  };
  for (const Case& c : cases) {
    ScreenModel model;
    SetModelColours(model, c.foreground, c.background);
    EXPECT_EQ(model.attribute.value, c.attribute) << c.foreground << "," << c.background;
  }
}

TEST(ScreenColours, ColourLeftOutKeepsItsLastValue) {
  ScreenModel model;
  SetModelColours(model, 7, 1);
  SetModelColours(model, std::nullopt, 4);
  // Background 4 gives 0x40, and the 7 is still the foreground of the first call.
  EXPECT_EQ(model.attribute.value, 0x47);
  SetModelColours(model, 30, std::nullopt);
  // 30 is 14 with blink, and background 4 is kept: 0x80 + 0x40 + 0x0E.
  EXPECT_EQ(model.attribute.value, 0xCE);
  // A first call with only a background keeps the starting foreground 7.
  ScreenModel fresh;
  SetModelColours(fresh, std::nullopt, 2);
  EXPECT_EQ(fresh.attribute.value, 0x27);
}

TEST(ScreenColours, OutOfRangeIsIllegalFunctionCallAndChangesNothing) {
  EXPECT_EQ(ColourError(std::nullopt, std::nullopt), ErrorNumber::kIllegalFunctionCall);
  EXPECT_EQ(ColourError(32, 1), ErrorNumber::kIllegalFunctionCall);
  EXPECT_EQ(ColourError(7, 16), ErrorNumber::kIllegalFunctionCall);
  EXPECT_EQ(ColourError(-1, 1), ErrorNumber::kIllegalFunctionCall);
  EXPECT_EQ(ColourError(7, -1), ErrorNumber::kIllegalFunctionCall);
  // 31 and 15 are the highest values accepted, and one colour alone is enough.
  EXPECT_EQ(ColourError(31, std::nullopt), std::nullopt);
  EXPECT_EQ(ColourError(std::nullopt, 15), std::nullopt);

  ScreenModel model;
  SetModelColours(model, 7, 1);
  // Background 2 would be valid by itself; it must still not be stored, because foreground 40
  // fails the same call.
  EXPECT_THROW(SetModelColours(model, 40, 2), RunError);
  EXPECT_EQ(model.attribute.value, kGreyOnBlue);
  EXPECT_EQ(model.background, 1);
}

TEST(ScreenColours, SettingColoursChangesNoCellButLaterWritesTakeThem) {
  ScreenModel model;
  SetModelColours(model, 7, 1);
  for (const Cell& cell : model.grid.cells) ASSERT_EQ(cell, (Cell{0x20, 0x07}));
  WriteLineToModel(model, "x");
  EXPECT_EQ(model.grid.at(1, 1), (Cell{'x', kGreyOnBlue}));
  // The line end moves the cursor without repainting the rest of the row, so the next cell keeps
  // its starting attribute.
  EXPECT_EQ(model.grid.at(1, 2), (Cell{0x20, 0x07}));
}

TEST(ScreenClear, EveryCellBlankInTheAttributeAndCursorHome) {
  ScreenModel model;
  // Starting on row 25 puts the old text outside the scrolling region, so the test also shows that
  // the clear reaches the bottom row.
  model.cursor = {25, 40};
  WriteLineToModel(model, "old");
  SetModelColours(model, 7, 1);
  ClearModel(model);
  for (const Cell& cell : model.grid.cells) ASSERT_EQ(cell, (Cell{0x20, kGreyOnBlue}));
  EXPECT_EQ(model.cursor, (CursorPosition{1, 1}));
}

TEST(ScreenLines, FirstLineOnRowOneAndCursorBelowIt) {
  ScreenModel model = ClearedModel();
  const LineEffects effects = WriteLineToModel(model, "Arguments are: ");
  EXPECT_EQ(Row(model, 1), Padded("Arguments are: "));
  EXPECT_EQ(Row(model, 2), Padded(""));
  EXPECT_EQ(model.cursor, (CursorPosition{2, 1}));
  EXPECT_EQ(effects.bells, 0);
  for (const Cell& cell : model.grid.cells) ASSERT_EQ(cell.attribute, kGreyOnBlue);
}

TEST(ScreenLines, FullRowLeavesNoEmptyRowAndLongerTextWraps) {
  ScreenModel model = ClearedModel();
  const std::string full(80, 'F');
  WriteLineToModel(model, full);
  // The 80th byte leaves the wrap pending at column 81, and the closing line end uses it up. An
  // early wrap would put the cursor on row 3.
  EXPECT_EQ(model.cursor, (CursorPosition{2, 1}));
  // The cursor is in column 1, so 81 bytes need no row of their own; the G wraps to row 3 and the
  // line end goes on to row 4.
  WriteLineToModel(model, full + "G");
  EXPECT_EQ(Row(model, 2), full);
  EXPECT_EQ(Row(model, 3), Padded("G"));
  EXPECT_EQ(model.cursor, (CursorPosition{4, 1}));
  WriteLineToModel(model, "next");
  EXPECT_EQ(Row(model, 4), Padded("next"));
}

TEST(ScreenLines, FortyColumnDisplayWrapsAtForty) {
  ScreenModel model = ClearedModel(40);
  // 42 bytes on 40 columns: the first row is filled and two bytes go over to the next.
  WriteLineToModel(model, std::string(40, 'a') + "bc");
  EXPECT_EQ(Row(model, 1), std::string(40, 'a'));
  EXPECT_EQ(Row(model, 2), Padded("bc", 40));
  EXPECT_EQ(model.cursor, (CursorPosition{3, 1}));
}

TEST(ScreenLines, EmptyTextMovesDownOneRowAndChangesNoCell) {
  ScreenModel model = ClearedModel();
  WriteLineToModel(model, "keep");
  // A copy of the whole grid, so that a change of attribute would be noticed as well as one of
  // character.
  const TextGrid before = model.grid;
  WriteLineToModel(model, "");
  EXPECT_EQ(model.cursor, (CursorPosition{3, 1}));
  EXPECT_EQ(model.grid.cells, before.cells);
}

TEST(ScreenScroll, LineEndOnRowTwentyFourScrollsRowsOneToTwentyFourOnly) {
  ScreenModel model = ClearedModel();
  // 23 lines fill rows 1 to 23 without a scroll; the last line end just brings the cursor to row
  // 24.
  for (int line = 1; line <= 23; ++line) WriteLineToModel(model, "line " + std::to_string(line));
  EXPECT_EQ(Row(model, 1), Padded("line 1"));
  EXPECT_EQ(model.cursor, (CursorPosition{24, 1}));
  // The line on row 24 ends by moving the region up: row 1's text is gone.
  WriteLineToModel(model, "line 24");
  EXPECT_EQ(Row(model, 1), Padded("line 2"));
  EXPECT_EQ(Row(model, 23), Padded("line 24"));
  EXPECT_EQ(Row(model, 24), Padded(""));
  EXPECT_EQ(model.cursor, (CursorPosition{24, 1}));
  // Row 24 is left blank after each scroll, so the new line is written there and at once moved up
  // to row 23.
  WriteLineToModel(model, "line 25");
  EXPECT_EQ(Row(model, 1), Padded("line 3"));
  EXPECT_EQ(Row(model, 23), Padded("line 25"));
  EXPECT_EQ(Row(model, 25), Padded(""));
  for (const Cell& cell : model.grid.cells) ASSERT_EQ(cell.attribute, kGreyOnBlue);
}

TEST(ScreenScroll, LineEndOnRowTwentyFiveScrollsTheRegionAndKeepsRowTwentyFive) {
  ScreenModel model = ClearedModel();
  WriteLineToModel(model, "top");
  WriteLineToModel(model, "second");
  // The line end on row 25 scrolls rows 1 to 24 although the text stands below them: "second"
  // moves from row 2 to row 1, and "status" stays.
  model.cursor = {25, 1};
  WriteLineToModel(model, "status");
  EXPECT_EQ(Row(model, 25), Padded("status"));
  EXPECT_EQ(Row(model, 1), Padded("second"));
  EXPECT_EQ(Row(model, 24), Padded(""));
  EXPECT_EQ(model.cursor, (CursorPosition{24, 1}));
}

TEST(ScreenScroll, LongestTextPlacedWithScrollingAndNothingCut) {
  ScreenModel model = ClearedModel();
  std::string text;
  // The letters repeat every 26 bytes and a row holds 80, so neighbouring rows start two letters
  // apart and a row that is off by one is noticed.
  for (int i = 0; i < 32767; ++i) text += char('A' + i % 26);
  WriteLineToModel(model, text);
  // 32767 = 409 * 80 + 47: the last 47 bytes stand on row 23, the full row
  // before them on row 22, and the closing line end scrolled once more.
  EXPECT_EQ(Row(model, 23), Padded(text.substr(409 * 80)));
  EXPECT_EQ(Row(model, 22), text.substr(408 * 80, 80));
  EXPECT_EQ(Row(model, 24), Padded(""));
  EXPECT_EQ(model.cursor, (CursorPosition{24, 1}));
}

TEST(ScreenLines, TextThatDoesNotFitBehindTheCursorStartsOnItsOwnRow) {
  struct Case {
    int columns;
    int start_column;
    std::size_t length;
    bool own_row;
  };
  const std::vector<Case> cases{
      {80, 75, 6, false},    // ends exactly in the last column
      {80, 75, 7, true},     // one byte too many
      {80, 81, 1, true},     // past the last column nothing fits
      {80, 81, 0, false},    // an empty text needs no room
      {300, 2, 255, false},  // fits in a wide row
      {300, 2, 256, true},   // 256 bytes always start a row of their own
      {80, 1, 300, false},   // from column 1 never
  };
  for (const Case& c : cases) {
    ScreenModel model = ClearedModel(c.columns);
    model.cursor = {5, c.start_column};
    WriteLineToModel(model, std::string(c.length, 'w'));
    // The text starts on row 5 unless it needs its own row, which is then row 6 from column 1.
    const int first_row = c.own_row ? 6 : 5;
    const int first_column = c.own_row ? 1 : c.start_column;
    if (c.length > 0) {
      EXPECT_EQ(model.grid.at(first_row, first_column).character, 'w')
          << c.columns << " " << c.start_column << " " << c.length;
    }
    // An empty text leaves no mark to look for, so the cursor is checked: row 6 means one line
    // end, while an own row would have given row 7.
    if (c.length == 0) {
      EXPECT_EQ(model.cursor, (CursorPosition{6, 1}));
    }
    // Column 81 of 80 has no cell to read, so that case is left out here.
    if (c.own_row && c.start_column <= c.columns) {
      EXPECT_EQ(model.grid.at(5, c.start_column).character, ' ') << c.length;
    }
  }
}

TEST(ScreenControls, BellIsCountedAndPlacesNothingOtherLowBytesArePlaced) {
  ScreenModel model = ClearedModel();
  // The literal is split because b is a hex digit and would be read as part of the escape before
  // it. The length 8 is given because the text contains a NUL.
  const LineEffects effects = WriteLineToModel(model, std::string("a\x07"
                                                                  "b\x07\x08\x1b\x00\x0e",
                                                                  8));
  EXPECT_EQ(effects.bells, 2);
  EXPECT_EQ(Row(model, 1), Padded(std::string("ab\x08\x1b\x00\x0e", 6)));
  EXPECT_EQ(model.cursor, (CursorPosition{2, 1}));
}

TEST(ScreenControls, TabPlacesBlanksToTheNextStopAndAtLeastOne) {
  ScreenModel model = ClearedModel();
  // The x's show which cells a tab overwrites and which it leaves alone.
  WriteLineToModel(model, std::string(20, 'x'));
  model.cursor = {1, 1};
  WriteLineToModel(model, "a\tb");
  // The a is followed by 7 blanks, the b stands at the tab stop in column 9, and the x's behind it
  // are untouched.
  EXPECT_EQ(Row(model, 1).substr(0, 12), "a       bxxx");
  model.cursor = {1, 1};
  WriteLineToModel(model, "12345678\tc");  // from column 9 a whole stop
  EXPECT_EQ(Row(model, 1).substr(0, 20), "12345678        cxxx");
  WriteLineToModel(model, std::string(76, '-') + "\tz");  // blanks to the edge, then wraps
  // The dashes end in column 76; the tab fills columns 77 to 80 and leaves the wrap pending, so
  // the z opens row 3.
  EXPECT_EQ(Row(model, 2), std::string(76, '-') + "    ");
  EXPECT_EQ(Row(model, 3), Padded("z"));
}

TEST(ScreenControls, CarriageReturnAndLineFeedEachEndALine) {
  ScreenModel model = ClearedModel();
  WriteLineToModel(model, "one\rtwo\nthree\r\nfour");
  EXPECT_EQ(Row(model, 1), Padded("one"));
  EXPECT_EQ(Row(model, 2), Padded("two"));
  EXPECT_EQ(Row(model, 3), Padded("three"));
  // CR and LF both end a line, so the pair after "three" leaves an empty row.
  EXPECT_EQ(Row(model, 4), Padded(""));
  EXPECT_EQ(Row(model, 5), Padded("four"));
  EXPECT_EQ(model.cursor, (CursorPosition{6, 1}));
}

TEST(ScreenControls, HomeAndClearWithinAText) {
  ScreenModel model = ClearedModel();
  WriteLineToModel(model, "first");
  WriteLineToModel(model, "abc\x0bXY");
  // The home byte sends X and Y over the first two letters of "first" and leaves the rest of that
  // row standing.
  EXPECT_EQ(Row(model, 1), Padded("XYrst"));
  EXPECT_EQ(Row(model, 2), Padded("abc"));
  // The closing line end counts from row 1, where the cursor went, and not from row 2, where the
  // line began.
  EXPECT_EQ(model.cursor, (CursorPosition{2, 1}));

  SetModelColours(model, 14, 4);
  WriteLineToModel(model, "gone\x0ckept");
  EXPECT_EQ(Row(model, 1), Padded("kept"));
  EXPECT_EQ(Row(model, 2), Padded(""));
  // 0x4E is foreground 14 on background 4. The form feed repaints row 25 too, with the colours in
  // force when it acts.
  EXPECT_EQ(model.grid.at(25, 80), (Cell{0x20, 0x4E}));
  EXPECT_EQ(model.cursor, (CursorPosition{2, 1}));
}

TEST(ScreenControls, CursorMovesAndTheirEdges) {
  struct Case {
    CursorPosition from;
    char byte;
    CursorPosition to;
  };
  // Moves stop at the edges of rows 1 to 24 and never scroll. On row 25 the cursor moves sideways
  // within the row but cannot leave it.
  const std::vector<Case> cases{
      {{5, 10}, 0x1C, {5, 11}},   {{5, 80}, 0x1C, {6, 1}},    {{24, 80}, 0x1C, {24, 80}},
      {{25, 80}, 0x1C, {25, 80}}, {{25, 3}, 0x1C, {25, 4}},   {{5, 10}, 0x1D, {5, 9}},
      {{5, 1}, 0x1D, {4, 80}},    {{1, 1}, 0x1D, {1, 1}},     {{25, 1}, 0x1D, {25, 1}},
      {{5, 10}, 0x1E, {4, 10}},   {{1, 10}, 0x1E, {1, 10}},   {{25, 10}, 0x1E, {25, 10}},
      {{5, 10}, 0x1F, {6, 10}},   {{24, 10}, 0x1F, {24, 10}}, {{25, 10}, 0x1F, {25, 10}},
  };
  for (const Case& c : cases) {
    ScreenModel model = ClearedModel();
    // The cursor reaches its column through the text itself, so that the
    // text starts in column 1 and never needs a row of its own.
    model.cursor = {c.from.row, 1};
    // One byte fewer than the starting column leaves the cursor exactly on it; for column 80 that
    // is 79 bytes, so no wrap is pending when the control byte acts.
    const std::string filler(std::size_t(c.from.column - 1), '.');
    // The mark lands where the move left the cursor; going home afterwards
    // keeps the closing line end from scrolling it away.
    WriteLineToModel(model, filler + c.byte + "#\x0b");
    EXPECT_EQ(model.grid.at(c.to.row, c.to.column).character, '#')
        << int(c.byte) << " from " << c.from.row << "," << c.from.column;
  }
}

TEST(ScreenRedirected, LineBytesWithEachLineEndAsCrLf) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // In the last case BEL, tab, escape, NUL and a high byte pass through unchanged; CR and LF are
  // the bytes that get rewritten. The lengths 8 and 10 are given because of the NUL.
  const std::vector<Case> cases{
      {"", "\r\n"},
      {"Arguments are: ", "Arguments are: \r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb\r\n"},
      {"\r\n", "\r\n\r\n\r\n"},
      {std::string("\x07\t\x1b[2J\x00\x82", 8), std::string("\x07\t\x1b[2J\x00\x82\r\n", 10)},
  };
  for (const Case& c : cases) {
    ScreenModel model;
    // Column 37 leaves room for 44 bytes, more than the longest text here, so no leading CR LF is
    // due. Starting away from 1 makes the reset visible.
    model.redirected_column = 37;
    EXPECT_EQ(RedirectedLineBytes(model, c.text), c.bytes);
    EXPECT_EQ(model.redirected_column, 1);
  }
}

}  // namespace
}  // namespace bootline
