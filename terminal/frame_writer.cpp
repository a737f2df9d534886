#include "terminal/frame_writer.h"

#include <algorithm>

#include "terminal/cp437.h"
#include "terminal/cursor_moves.h"

namespace bootline {
namespace {

// Fewer differing blanks than this at a row's end are written, not erased.
constexpr int kBlanksWorthErasing = 3;

bool BlankGlyph(std::uint8_t character) {
  return Cp437CodePoint(character) == U' ';
}

// Writing this cell makes a terminal with automatic margins and no delayed
// wrap scroll its whole screen.
bool WouldScroll(const TerminalCaps& caps, TerminalSize size, int row, int column) {
  return caps.auto_margins && !caps.eat_newline_glitch && row == size.rows &&
         column == size.columns;
}

}  // namespace

FrameWriter::FrameWriter(const TerminalCaps& caps, const GlyphSet& glyphs, PresenterState& state,
                         const View& view)
    : caps_(caps), glyphs_(glyphs), state_(state), view_(view) {}

bool FrameWriter::Differs(int row, int column) {
  const Cell& cell = view_.at(row, column);
  const TerminalCell& shown = Shown(row, column);
  return !shown.known || shown.glyph != Cp437CodePoint(cell.character) ||
         shown.pen != PenFor(caps_, cell.attribute);
}

// An erase leaves blanks in this pen: the terminal erases in the background
// colour, or the pen is the terminal's own.
bool FrameWriter::Erasable(const Pen& pen) const {
  return caps_.back_colour_erase || pen == Pen{};
}

void FrameWriter::Begin() {
  if (!state_.cursor_hidden) out_ += caps_.cursor_invisible;
  state_.cursor_hidden = true;
  const bool new_size =
      state_.shown.size() != view_.cells.size() || state_.drawn_size != view_.size;
  if (new_size) {
    if (state_.foreign_lines) ScrollAwayForeignLines();
    EraseWindow();
  } else if (view_.top > state_.view_top) {
    ScrollBy(std::min(view_.top - state_.view_top, std::size_t(view_.size.rows)));
  }
  state_.foreign_lines = false;
  state_.view_top = view_.top;
}

// From wherever the cursor stands, a line feed for each row but one scrolls
// every line above it (all the earlier output) into the scrollback and
// leaves the cursor on the bottom row.
void FrameWriter::ScrollAwayForeignLines() {
  // A scrolling region left behind by an earlier program would keep the
  // lines from the scrollback, and scroll less than the whole window: the
  // region goes back to the whole window first, the cursor kept where it is.
  if (!caps_.change_scroll_region.empty()) {
    const bool keep = !caps_.save_cursor.empty() && !caps_.restore_cursor.empty();
    if (keep) out_ += caps_.save_cursor;
    out_ += ExpandCapability(caps_.change_scroll_region, 0, view_.size.rows - 1);
    if (keep) out_ += caps_.restore_cursor;
  }
  state_.terminal_cursor.reset();
  if (caps_.scroll_forward.empty() || caps_.carriage_return.empty()) return;
  out_ += caps_.carriage_return;
  for (int row = 1; row < view_.size.rows; ++row) out_ += caps_.scroll_forward;
  state_.terminal_cursor = CursorPosition{view_.size.rows, 1};
}

// The whole window erased in the background of its bottom-right cell where
// the terminal erases in the background colour, else in its own. Not with
// clear where the terminal can do without it: terminals that keep a history
// take a clear for a window's worth of lines to scroll into it, blank ones
// included (VTE an erase of the whole display, GNU screen any erase to the
// end that starts at the top left corner). Rows 2 on are erased to the end
// (ed) and the top row on its own (el), which none of them keeps.
void FrameWriter::EraseWindow() {
  state_.shown.assign(view_.cells.size(), TerminalCell{});
  state_.drawn_size = view_.size;
  const int rows = view_.size.rows;
  const bool by_rows = !caps_.clr_eol.empty() && (rows == 1 || !caps_.clr_eos.empty());
  if (!by_rows && caps_.clear_screen.empty()) return;
  Pen blank = PenFor(caps_, view_.cells.back().attribute);
  if (!Erasable(blank)) {
    if (caps_.exit_attributes.empty()) return;
    LineDrawing(false);
    out_ += caps_.exit_attributes;
    state_.pen = blank = Pen{};
  } else {
    SetPen(blank);
  }
  if (by_rows) {
    if (rows > 1) {
      MoveTo(2, 1);
      out_ += caps_.clr_eos;
    }
    MoveTo(1, 1);
    out_ += caps_.clr_eol;
  } else {
    out_ += caps_.clear_screen;
    state_.terminal_cursor = CursorPosition{1, 1};
  }
  std::fill(state_.shown.begin(), state_.shown.end(), TerminalCell{U' ', blank, true});
}

void FrameWriter::ScrollBy(std::size_t lines) {
  if (caps_.scroll_forward.empty()) return;
  MoveTo(view_.size.rows, 1);
  for (std::size_t line = 0; line < lines; ++line) out_ += caps_.scroll_forward;
  const std::size_t moved = lines * std::size_t(view_.size.columns);
  std::move(state_.shown.begin() + std::ptrdiff_t(moved), state_.shown.end(), state_.shown.begin());
  std::fill(state_.shown.end() - std::ptrdiff_t(moved), state_.shown.end(), TerminalCell{});
  // A line feed may come with a carriage return (ONLCR); the column is 1
  // either way.
  state_.terminal_cursor = CursorPosition{view_.size.rows, 1};
}

int FrameWriter::ErasedTailOf(int row) {
  const int columns = view_.size.columns;
  if (caps_.clr_eol.empty()) return columns + 1;
  const Pen pen = PenFor(caps_, view_.at(row, columns).attribute);
  if (!Erasable(pen)) return columns + 1;
  int first = columns + 1;
  int differing = 0;
  bool unwritable = false;
  while (first > 1) {
    const Cell& cell = view_.at(row, first - 1);
    if (!BlankGlyph(cell.character) || PenFor(caps_, cell.attribute) != pen) break;
    --first;
    if (Differs(row, first)) {
      ++differing;
      unwritable = unwritable || WouldScroll(caps_, view_.size, row, first);
    }
  }
  return differing >= kBlanksWorthErasing || unwritable ? first : columns + 1;
}

bool FrameWriter::BridgeCheaper(int row, int column, int next) {
  if (!state_.terminal_cursor || !state_.pen) return false;
  std::size_t cost = 0;
  for (int at = column; at < next; ++at) {
    const Cell& cell = view_.at(row, at);
    const GlyphForm& form = glyphs_.of(cell.character);
    if (PenFor(caps_, cell.attribute) != *state_.pen || form.line_drawing != state_.line_drawing) {
      return false;
    }
    cost += form.bytes.size();
  }
  return cost <= CursorMove(caps_, state_.terminal_cursor, {row, next}).size();
}

void FrameWriter::DrawRow(int row) {
  const int columns = view_.size.columns;
  const int tail = ErasedTailOf(row);
  for (int column = 1; column < tail;) {
    if (!Differs(row, column) || WouldScroll(caps_, view_.size, row, column)) {
      ++column;
      continue;
    }
    MoveTo(row, column);
    Write(row, column++);
    while (column < tail && !WouldScroll(caps_, view_.size, row, column)) {
      if (Differs(row, column)) {
        Write(row, column++);
        continue;
      }
      int next = column;
      while (next < tail && !Differs(row, next)) ++next;
      if (next == tail || !BridgeCheaper(row, column, next)) break;
      while (column < next) Write(row, column++);
    }
  }
  if (tail > columns) return;
  MoveTo(row, tail);
  const Pen pen = PenFor(caps_, view_.at(row, columns).attribute);
  SetPen(pen);
  out_ += caps_.clr_eol;
  for (int column = tail; column <= columns; ++column) Shown(row, column) = {U' ', pen, true};
}

void FrameWriter::MoveTo(int row, int column) {
  out_ += CursorMove(caps_, state_.terminal_cursor, {row, column});
  state_.terminal_cursor = CursorPosition{row, column};
}

void FrameWriter::SetPen(const Pen& pen) {
  PenMove move = PenChange(caps_, state_.pen, pen);
  // sgr0 may take the terminal out of its line-drawing set.
  if (!move.bytes.empty()) LineDrawing(false);
  out_ += move.bytes;
  state_.pen = move.pen;
}

void FrameWriter::Write(int row, int column) {
  const Cell& cell = view_.at(row, column);
  const Pen pen = PenFor(caps_, cell.attribute);
  SetPen(pen);
  const GlyphForm& form = glyphs_.of(cell.character);
  LineDrawing(form.line_drawing);
  out_ += form.bytes;
  Shown(row, column) = {Cp437CodePoint(cell.character), pen, true};
  // Past the last column the cursor waits to wrap, differently on each
  // terminal: its place is not known.
  if (column == view_.size.columns) {
    state_.terminal_cursor.reset();
  } else {
    state_.terminal_cursor = CursorPosition{row, column + 1};
  }
}

void FrameWriter::LineDrawing(bool on) {
  if (on == state_.line_drawing) return;
  if (on && !state_.line_drawing_enabled) {
    out_ += caps_.enable_alt_charset;
    state_.line_drawing_enabled = true;
  }
  out_ += on ? caps_.enter_alt_charset : caps_.exit_alt_charset;
  state_.line_drawing = on;
}

void FrameWriter::End() {
  LineDrawing(false);
  MoveTo(view_.cursor.row, view_.cursor.column);
  SetPen(PenFor(caps_, view_.at(view_.cursor.row, view_.cursor.column).attribute));
}

}  // namespace bootline
