#include "terminal/presenter.h"

#include <algorithm>
#include <array>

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

std::string SetColour(const TerminalCaps& caps, bool foreground, int colour) {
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
    out += PenChange(caps, state.pen, PenFor(caps, cell.attribute));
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

std::string PenChange(const TerminalCaps& caps, std::optional<Pen>& current, const Pen& wanted) {
  std::string out;
  if (!current || (current->bold && !wanted.bold) || (current->blink && !wanted.blink)) {
    out += caps.exit_attributes;
    current = Pen{};
  }
  if (wanted.bold && !current->bold) out += caps.enter_bold;
  if (wanted.blink && !current->blink) out += caps.enter_blink;
  if (wanted.foreground != kTerminalColour && wanted.foreground != current->foreground) {
    out += SetColour(caps, true, wanted.foreground);
  }
  if (wanted.background != kTerminalColour && wanted.background != current->background) {
    out += SetColour(caps, false, wanted.background);
  }
  if (wanted.foreground != kTerminalColour) current->foreground = wanted.foreground;
  if (wanted.background != kTerminalColour) current->background = wanted.background;
  current->bold = wanted.bold;
  current->blink = wanted.blink;
  return out;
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
  out += PenChange(caps, state.pen,
                   PenFor(caps, grid.at(grid_cursor.row, grid_cursor.column).attribute));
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
