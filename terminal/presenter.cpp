#include "terminal/presenter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "terminal/cp437.h"

namespace bootline {
namespace {

// PC colour n (bit 0 blue, bit 1 green, bit 2 red) is ANSI colour
// kAnsiOfPc[n] (bit 0 red, bit 1 green, bit 2 blue).
constexpr std::array<int, 8> kAnsiOfPc = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::uint8_t kBrightBit = 0x08;
constexpr std::uint8_t kBlinkBit = 0x80;

bool HasAnsiColours(const TerminalCaps& caps) {
  return caps.colours >= 8 && !caps.set_ansi_foreground.empty() &&
         !caps.set_ansi_background.empty();
}

bool HasPcOrderColours(const TerminalCaps& caps) {
  return caps.colours >= 8 && !caps.set_foreground.empty() && !caps.set_background.empty();
}

enum class Layer { kForeground, kBackground };

std::string SetColour(const TerminalCaps& caps, Layer layer, int colour) {
  const bool foreground = layer == Layer::kForeground;
  if (HasAnsiColours(caps)) {
    return ExpandCapability(foreground ? caps.set_ansi_foreground : caps.set_ansi_background,
                            colour);
  }
  return ExpandCapability(foreground ? caps.set_foreground : caps.set_background, colour);
}

std::string CursorTo(const TerminalCaps& caps, int row, int column) {
  return ExpandCapability(caps.cursor_address, row - 1, column - 1);
}

// Writing this cell makes a terminal with automatic margins and no delayed
// wrap scroll its whole screen.
bool WouldScroll(const TerminalCaps& caps, TerminalSize size, int row, int column) {
  return caps.auto_margins && !caps.eat_newline_glitch && row == size.rows &&
         column == size.columns;
}

// Sends the pen change to `wanted` and keeps the pen the terminal now holds.
std::string ChangePen(const TerminalCaps& caps, PresenterState& state, const Pen& wanted) {
  PenMove move = PenChange(caps, state.pen, wanted);
  state.pen = move.pen;
  return std::move(move.bytes);
}

std::string DrawRow(const TerminalCaps& caps, PresenterState& state, const TextGrid& grid, int row,
                    int last_column, bool everything) {
  std::string out;
  bool in_run = false;
  for (int column = 1; column <= last_column; ++column) {
    const Cell& cell = grid.at(row, column);
    Cell& drawn = state.drawn[std::size_t((row - 1) * grid.columns + (column - 1))];
    if ((!everything && drawn == cell) || WouldScroll(caps, state.drawn_size, row, column)) {
      in_run = false;
      continue;
    }
    if (!in_run) out += CursorTo(caps, row, column);
    in_run = true;
    out += ChangePen(caps, state, PenFor(caps, cell.attribute));
    AppendCp437Glyph(out, cell.character);
    drawn = cell;
  }
  return out;
}

std::string ResetScrollRegion(const TerminalCaps& caps, TerminalSize size) {
  return ExpandCapability(caps.change_scroll_region, 0, size.rows - 1);
}

}  // namespace

Pen PenFor(const TerminalCaps& caps, std::uint8_t attribute) {
  const int foreground = attribute & 0x07;
  const int background = (attribute >> 4) & 0x07;
  const bool bright = (attribute & kBrightBit) != 0;
  Pen pen;
  pen.blink = (attribute & kBlinkBit) != 0 && !caps.enter_blink.empty();
  if (HasAnsiColours(caps)) {
    const bool bright_colours = caps.colours >= 16;
    pen.foreground = kAnsiOfPc[foreground] + (bright && bright_colours ? 8 : 0);
    pen.background = kAnsiOfPc[background];
    pen.bold = bright && !bright_colours;
  } else if (HasPcOrderColours(caps)) {
    pen.foreground = foreground;
    pen.background = background;
    pen.bold = bright;
  } else {
    pen.bold = bright;
  }
  pen.bold = pen.bold && !caps.enter_bold.empty();
  return pen;
}

PenMove PenChange(const TerminalCaps& caps, const std::optional<Pen>& current, const Pen& wanted) {
  PenMove move;
  std::string& out = move.bytes;
  Pen& pen = move.pen;
  if (!current || (current->bold && !wanted.bold) || (current->blink && !wanted.blink)) {
    out += caps.exit_attributes;
  } else {
    pen = *current;
  }
  if (wanted.bold && !pen.bold) out += caps.enter_bold;
  if (wanted.blink && !pen.blink) out += caps.enter_blink;
  if (wanted.foreground != kTerminalColour && wanted.foreground != pen.foreground) {
    out += SetColour(caps, Layer::kForeground, wanted.foreground);
  }
  if (wanted.background != kTerminalColour && wanted.background != pen.background) {
    out += SetColour(caps, Layer::kBackground, wanted.background);
  }
  if (wanted.foreground != kTerminalColour) pen.foreground = wanted.foreground;
  if (wanted.background != kTerminalColour) pen.background = wanted.background;
  pen.bold = wanted.bold;
  pen.blink = wanted.blink;
  return move;
}

std::string RenderPresent(const TerminalCaps& caps, PresenterState& state, const TextGrid& grid,
                          CursorPosition cursor, TerminalSize size) {
  const bool everything = state.drawn.size() != grid.cells.size() ||
                          state.drawn_columns != grid.columns || state.drawn_size != size;
  if (everything) {
    state.drawn.assign(grid.cells.size(), Cell{});
    state.drawn_columns = grid.columns;
    state.drawn_size = size;
  }
  std::string out;
  if (!state.cursor_hidden) out += caps.cursor_invisible;
  state.cursor_hidden = true;
  const int rows = std::min(TextGrid::kRows, size.rows);
  const int columns = std::min(grid.columns, size.columns);
  for (int row = 1; row <= rows; ++row) out += DrawRow(caps, state, grid, row, columns, everything);
  const CursorPosition grid_cursor{std::clamp(cursor.row, 1, TextGrid::kRows),
                                   std::clamp(cursor.column, 1, grid.columns)};
  const CursorPosition shown{std::min(grid_cursor.row, rows),
                             std::min(grid_cursor.column, columns)};
  out += CursorTo(caps, shown.row, shown.column);
  state.terminal_cursor = shown;
  out +=
      ChangePen(caps, state, PenFor(caps, grid.at(grid_cursor.row, grid_cursor.column).attribute));
  return out;
}

void ForgetCursor(PresenterState& state) {
  state.terminal_cursor.reset();
}

std::string RenderEnd(const TerminalCaps& caps, const PresenterState& state, TerminalSize size) {
  std::string out;
  if (state.terminal_cursor) {
    // Setting the region homes the cursor; it is placed afterwards.
    out += ResetScrollRegion(caps, size);
    out += CursorTo(caps, state.terminal_cursor->row, state.terminal_cursor->column);
  } else if (!caps.save_cursor.empty() && !caps.restore_cursor.empty()) {
    out += caps.save_cursor + ResetScrollRegion(caps, size) + caps.restore_cursor;
  }
  out += caps.exit_attributes;
  out += caps.cursor_normal;
  return out;
}

std::string RenderSignalRestore(const TerminalCaps& caps, TerminalSize size) {
  std::string out;
  if (!caps.save_cursor.empty() && !caps.restore_cursor.empty()) {
    out += caps.save_cursor + ResetScrollRegion(caps, size) + caps.restore_cursor;
  }
  out += caps.exit_attributes;
  out += caps.cursor_normal;
  return out;
}

}  // namespace bootline
