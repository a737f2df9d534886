/*
 * Keeps a text screen in memory and applies two kinds of output to it, program lines and raw
 * teletype bytes; redirected lines become a byte string and move only a column counter. A program
 * line is cut at its control bytes: PlaceRun puts the runs between them into cells, and
 * ApplyControl acts on the control bytes. Both screen paths share the cursor, whose column may
 * stand one past the last after a full row, leaving the wrap to what comes next. Program lines
 * scroll rows 1 to 24, while teletype output scrolls the whole grid.
 */
#include "runtime/console/screen.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "runtime/run_error.h"

namespace bootline {
namespace {

constexpr char kBell = 0x07;
constexpr char kTab = 0x09;
constexpr char kLineFeed = 0x0A;
constexpr char kHome = 0x0B;
constexpr char kFormFeed = 0x0C;
constexpr char kCarriageReturn = 0x0D;
constexpr char kCursorRight = 0x1C;
constexpr char kCursorLeft = 0x1D;
constexpr char kCursorUp = 0x1E;
constexpr char kCursorDown = 0x1F;

// A line of 256 bytes or more always starts on a row of its own.
constexpr std::size_t kLongLine = 256;

// Must list the same bytes as the switch in ApplyControl: one missing here would be placed as a
// character, and one missing there would vanish without effect.
bool IsControl(char byte) {
  switch (byte) {
    case kBell:
    case kTab:
    case kLineFeed:
    case kHome:
    case kFormFeed:
    case kCarriageReturn:
    case kCursorRight:
    case kCursorLeft:
    case kCursorUp:
    case kCursorDown:
      return true;
    default:
      return false;
  }
}

bool InRegion(int row) {
  return row >= ScreenModel::kRegionTop && row <= ScreenModel::kRegionBottom;
}

// Callers run on from this pointer over several rows, so they rely on the grid holding its rows
// one after another without gaps.
Cell* RowStart(ScreenModel& model, int row) {
  return &model.grid.at(row, 1);
}

void BlankRows(ScreenModel& model, int first, int last) {
  const Cell blank{0x20, model.attribute.value};
  std::fill(RowStart(model, first), RowStart(model, last) + model.grid.columns, blank);
}

void ScrollRegionUp(ScreenModel& model) {
  Cell* top = RowStart(model, ScreenModel::kRegionTop);
  // The ranges overlap, which a forward copy allows because the destination starts before the
  // source. Row 25 is not part of either range and keeps its contents.
  std::copy(RowStart(model, ScreenModel::kRegionTop + 1),
            RowStart(model, ScreenModel::kRegionBottom) + model.grid.columns, top);
  BlankRows(model, ScreenModel::kRegionBottom, ScreenModel::kRegionBottom);
}

// Column 1 of the next row; from row 24 (or from row 25, outside the region)
// the region scrolls and the cursor stands on row 24.
void LineEnd(ScreenModel& model) {
  model.cursor.column = 1;
  if (model.cursor.row < ScreenModel::kRegionBottom) {
    ++model.cursor.row;
    return;
  }
  model.cursor.row = ScreenModel::kRegionBottom;
  ScrollRegionUp(model);
}

// The teletype's line feed: the next row; from the last row the whole screen
// moves up and the new bottom row takes the attribute under the cursor.
void TeletypeLineFeed(ScreenModel& model) {
  if (model.cursor.row < TextGrid::kRows) {
    ++model.cursor.row;
    return;
  }
  // The cursor may stand at column 81 of 80 after a full row, where there is no cell to take the
  // attribute from, so the last column serves instead.
  const int column = std::min(model.cursor.column, model.grid.columns);
  const Cell blank{0x20, model.grid.at(TextGrid::kRows, column).attribute};
  Cell* top = RowStart(model, 1);
  std::copy(RowStart(model, 2), RowStart(model, TextGrid::kRows) + model.grid.columns, top);
  std::fill(RowStart(model, TextGrid::kRows), RowStart(model, TextGrid::kRows) + model.grid.columns,
            blank);
}

// Ordinary bytes go into the cells a row's worth at a time; the wrap happens
// only when there is a byte to place past the last column.
void PlaceRun(ScreenModel& model, std::string_view run) {
  while (!run.empty()) {
    if (model.cursor.column > model.grid.columns) LineEnd(model);
    // At least 1 here, since the wrap has just been made if it was due. With 80 columns and the
    // cursor at 78, room is 3: a run of 5 bytes puts 3 on this row and 2 on the next.
    const auto room = std::size_t(model.grid.columns - model.cursor.column + 1);
    const std::string_view part = run.substr(0, room);
    Cell* cell = &model.grid.at(model.cursor.row, model.cursor.column);
    for (const char byte : part) *cell++ = Cell{std::uint8_t(byte), model.attribute.value};
    model.cursor.column += int(part.size());
    run.remove_prefix(part.size());
  }
}

// Blanks to the next tab stop; past the last column the row wraps first.
void Tab(ScreenModel& model) {
  if (model.cursor.column > model.grid.columns) LineEnd(model);
  const int column = model.cursor.column;
  PlaceRun(model, std::string(std::size_t(NextTabStop(column) - column), ' '));
}

// At the last column this goes on to column 1 of the next row, but on rows 24 and 25 the cursor
// stays put; it never scrolls.
void CursorRight(ScreenModel& model) {
  CursorPosition& cursor = model.cursor;
  if (cursor.column < model.grid.columns) {
    ++cursor.column;
  } else if (InRegion(cursor.row) && cursor.row != ScreenModel::kRegionBottom) {
    ++cursor.row;
    cursor.column = 1;
  }
}

// From the pending-wrap column 81 of 80 this steps back to 80 on the same row. Column 1 of rows 1
// and 25 is a stop.
void CursorLeft(ScreenModel& model) {
  CursorPosition& cursor = model.cursor;
  if (cursor.column > 1) {
    --cursor.column;
  } else if (InRegion(cursor.row) && cursor.row != ScreenModel::kRegionTop) {
    --cursor.row;
    cursor.column = model.grid.columns;
  }
}

void CursorUp(ScreenModel& model) {
  if (InRegion(model.cursor.row) && model.cursor.row != ScreenModel::kRegionTop) --model.cursor.row;
}

void CursorDown(ScreenModel& model) {
  if (InRegion(model.cursor.row) && model.cursor.row != ScreenModel::kRegionBottom) {
    ++model.cursor.row;
  }
}

// Acts on one control byte; returns the bells it rang (1 for BEL, else 0).
int ApplyControl(ScreenModel& model, char byte) {
  switch (byte) {
    case kBell:
      return 1;
    case kTab:
      Tab(model);
      break;
    // Each of the two ends the line by itself, so a CR LF pair in a text moves down two rows.
    case kLineFeed:
    case kCarriageReturn:
      LineEnd(model);
      break;
    case kHome:
      model.cursor = CursorPosition{1, 1};
      break;
    case kFormFeed:
      ClearModel(model);
      break;
    case kCursorRight:
      CursorRight(model);
      break;
    case kCursorLeft:
      CursorLeft(model);
      break;
    case kCursorUp:
      CursorUp(model);
      break;
    case kCursorDown:
      CursorDown(model);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

void SetModelColours(ScreenModel& model, std::optional<int> foreground,
                     std::optional<int> background, const CallSite& site) {
  // Both values are checked before either is stored, so a refused call leaves the model as it was.
  const bool foreground_bad = foreground && (*foreground < 0 || *foreground > 31);
  const bool background_bad = background && (*background < 0 || *background > 15);
  if ((!foreground && !background) || foreground_bad || background_bad) {
    RaiseError(ErrorNumber::kIllegalFunctionCall, "text colours out of range", site);
  }
  model.foreground = foreground.value_or(model.foreground);
  model.background = background.value_or(model.background);
  // Foreground 20 on background 9 gives 80h for blink, 10h from 9 % 8 and 04h from 20 % 16,
  // together 94h. Background 8 and above loses its top bit here, so only the stored number keeps
  // it.
  const int blink = model.foreground >= 16 ? 0x80 : 0x00;
  model.attribute.value =
      std::uint8_t(blink | ((model.background % 8) << 4) | (model.foreground % 16));
}

void ClearModel(ScreenModel& model) {
  BlankRows(model, 1, TextGrid::kRows);
  model.cursor = CursorPosition{1, 1};
}

bool NeedsOwnLine(int column, int columns, std::size_t length) {
  if (column == 1) return false;
  const int left = columns - column + 1;
  // At column 71 of 80, left is 10: 10 bytes stay and 11 move. The clamp keeps a column far past
  // the edge from turning into a huge unsigned number that any text would fit.
  return length > std::size_t(std::max(left, 0)) || length >= kLongLine;
}

LineEffects WriteLineToModel(ScreenModel& model, std::string_view text) {
  LineEffects effects;
  // Judged once on the whole length, control bytes included, before anything is placed.
  if (NeedsOwnLine(model.cursor.column, model.grid.columns, text.size())) LineEnd(model);
  while (!text.empty()) {
    const auto control = std::find_if(text.begin(), text.end(), IsControl);
    const auto run_length = std::size_t(control - text.begin());
    PlaceRun(model, text.substr(0, run_length));
    if (control != text.end()) effects.bells += ApplyControl(model, *control);
    // Drops the run and the control byte behind it; when the run reached the end there is no such
    // byte, and the minimum stops at the text's size.
    text.remove_prefix(std::min(run_length + 1, text.size()));
  }
  // A text of exactly 80 bytes from column 1 leaves the cursor at column 81, so this moves down
  // one row and no empty row follows.
  LineEnd(model);
  return effects;
}

LineEffects WriteTeletypeToModel(ScreenModel& model, std::string_view bytes) {
  LineEffects effects;
  CursorPosition& cursor = model.cursor;
  for (const char byte : bytes) {
    if (byte == kBell) {
      ++effects.bells;
    } else if (byte == kCarriageReturn) {
      cursor.column = 1;
    } else if (byte == kLineFeed) {
      TeletypeLineFeed(model);
    } else {
      if (cursor.column > model.grid.columns) {
        // Set before the line feed, so a scroll from row 25 takes its attribute from column 1.
        cursor.column = 1;
        TeletypeLineFeed(model);
      }
      model.grid.at(cursor.row, cursor.column).character = std::uint8_t(byte);
      ++cursor.column;
    }
  }
  return effects;
}

std::string RedirectedLineBytes(ScreenModel& model, std::string_view text) {
  int& column = model.redirected_column;
  std::string bytes;
  // The 4 covers a CR LF before and after; each CR or LF inside the text adds one byte more.
  bytes.reserve(text.size() + 4);
  if (NeedsOwnLine(column, model.grid.columns, text.size())) bytes += "\r\n";
  for (const char byte : text) {
    if (byte == kLineFeed || byte == kCarriageReturn) {
      bytes += "\r\n";
      column = 1;
      continue;
    }
    bytes += byte;
    column = byte == kTab ? NextTabStop(column) : column + 1;
  }
  bytes += "\r\n";
  column = 1;
  return bytes;
}

}  // namespace bootline
