// The PC text screen as the layers above the terminal see it: a grid of
// character cells with attribute bytes and a cursor.
#pragma once

#include <cstdint>
#include <vector>

namespace bootline {

/// One character cell: a byte shown with the code page 437 glyphs and an
/// attribute (foreground bits 0-3, background bits 4-6, blink bit 7).
struct Cell {
  std::uint8_t character = 0x20;
  std::uint8_t attribute = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

/// A cursor position, 1-based as the screen numbers its rows 1 to 25 and its
/// columns 1 to 80 (the scrolling rows are 1 to 24). `column` may be
/// columns + 1: past the last column, where the mark is shown in the last
/// column.
struct CursorPosition {
  int row = 1;
  int column = 1;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

/// Tabs stop at columns 9, 17, 25 and so on (1-based): the column a tab
/// from `column` moves to, always at least one column on.
constexpr int NextTabStop(int column) {
  constexpr int kTabWidth = 8;
  return column - (column - 1) % kTabWidth + kTabWidth;
}

/// The 25-row grid. The cells are held row by row from 0; `at` takes the
/// screen's own 1-based row and column.
struct TextGrid {
  static constexpr int kRows = 25;
  int columns = 80;
  std::vector<Cell> cells;

  explicit TextGrid(int column_count = 80)
      : columns(column_count), cells(std::size_t(kRows) * std::size_t(column_count)) {}
  Cell& at(int row, int column) { return cells[std::size_t((row - 1) * columns + (column - 1))]; }
  const Cell& at(int row, int column) const {
    return cells[std::size_t((row - 1) * columns + (column - 1))];
  }
};

}  // namespace bootline
