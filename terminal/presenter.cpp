#include "terminal/presenter.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "terminal/cp437.h"
#include "terminal/frame_writer.h"

namespace bootline {
namespace {

// PC colour n (bit 0 blue, bit 1 green, bit 2 red) is ANSI colour
// kAnsiOfPc[n] (bit 0 red, bit 1 green, bit 2 blue).
constexpr std::array<int, 8> kAnsiOfPc = {0, 4, 2, 6, 1, 5, 3, 7};

// The PC's own 16 colours as 0xRRGGBB, for terminals that take them so.
constexpr std::array<int, 16> kPcRgb = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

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

std::string DirectSgr(Layer layer, int rgb) {
  return "\x1b[" + std::string(layer == Layer::kForeground ? "38" : "48") + ";2;" +
         std::to_string((rgb >> 16) & 0xFF) + ";" + std::to_string((rgb >> 8) & 0xFF) + ";" +
         std::to_string(rgb & 0xFF) + "m";
}

std::string SetColour(const TerminalCaps& caps, Layer layer, int colour) {
  const bool foreground = layer == Layer::kForeground;
  // setaf of an RGB entry takes values below 8 as palette colours: black
  // goes as an ISO 8613-6 colour of its own.
  if (caps.direct_colour == DirectColour::kSgr ||
      (caps.direct_colour == DirectColour::kTerminfo && colour < 8)) {
    return DirectSgr(layer, colour);
  }
  if (HasAnsiColours(caps)) {
    return ExpandCapability(foreground ? caps.set_ansi_foreground : caps.set_ansi_background,
                            colour);
  }
  return ExpandCapability(foreground ? caps.set_foreground : caps.set_background, colour);
}

std::string CursorTo(const TerminalCaps& caps, int row, int column) {
  return ExpandCapability(caps.cursor_address, row - 1, column - 1);
}

bool LooksBlank(const Cell& cell, std::uint8_t filler) {
  constexpr std::uint8_t kBackgroundBits = 0x70;
  const bool blank_glyph =
      cell.character == 0x00 || cell.character == 0x20 || cell.character == 0xFF;
  return blank_glyph && (cell.attribute & kBackgroundBits) == (filler & kBackgroundBits);
}

// The attribute that fills a terminal row past the end of grid row `row`.
std::uint8_t FillerOf(const TextGrid& grid, int row) {
  return grid.at(row, grid.columns).attribute;
}

// How many terminal rows of `width` grid row `row` takes: one when it fits,
// else enough to show its last visible character (and the cursor).
int SegmentsOf(const TextGrid& grid, int row, int width, CursorPosition cursor) {
  if (width >= grid.columns) return 1;
  int last = 0;
  for (int column = grid.columns; column >= 1; --column) {
    if (!LooksBlank(grid.at(row, column), FillerOf(grid, row))) {
      last = column;
      break;
    }
  }
  if (cursor.row == row) last = std::max(last, cursor.column);
  return std::max(1, (last + width - 1) / width);
}

std::string ResetScrollRegion(const TerminalCaps& caps, TerminalSize size) {
  return ExpandCapability(caps.change_scroll_region, 0, size.rows - 1);
}

// The scrolling region reset with the cursor kept where it is, on a terminal
// that can save and restore it (setting the region homes the cursor);
// nothing on one that cannot.
std::string ResetScrollRegionKeepingCursor(const TerminalCaps& caps, TerminalSize size) {
  if (caps.save_cursor.empty() || caps.restore_cursor.empty()) return {};
  return caps.save_cursor + ResetScrollRegion(caps, size) + caps.restore_cursor;
}

}  // namespace

Pen PenFor(const TerminalCaps& caps, std::uint8_t attribute) {
  const int foreground = attribute & 0x07;
  const int background = (attribute >> 4) & 0x07;
  const bool bright = (attribute & kBrightBit) != 0;
  Pen pen;
  pen.blink = (attribute & kBlinkBit) != 0 && !caps.enter_blink.empty();
  if (caps.direct_colour != DirectColour::kNone) {
    pen.foreground = kPcRgb[std::size_t(attribute & 0x0F)];
    pen.background = kPcRgb[std::size_t(background)];
  } else if (HasAnsiColours(caps)) {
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

View ComposeView(const TextGrid& grid, CursorPosition cursor, TerminalSize size) {
  const CursorPosition mark{std::clamp(cursor.row, 1, TextGrid::kRows),
                            std::clamp(cursor.column, 1, grid.columns)};
  const int width = std::max(1, size.columns);
  // Each terminal line of the whole picture: a grid row and its first column.
  std::vector<CursorPosition> lines;
  std::size_t cursor_line = 0;
  for (int row = 1; row <= TextGrid::kRows; ++row) {
    const int segments = SegmentsOf(grid, row, width, mark);
    for (int segment = 0; segment < segments; ++segment) {
      const int first = segment * width + 1;
      if (row == mark.row && mark.column >= first && mark.column < first + width) {
        cursor_line = lines.size();
      }
      lines.push_back({row, first});
    }
  }
  // The view follows the cursor: when the picture is taller than the window,
  // the cursor's line is its bottom row (or as near it as the top allows).
  const auto rows = std::size_t(std::max(1, size.rows));
  std::size_t top = 0;
  if (lines.size() > rows && cursor_line + 1 > rows) {
    top = std::min(cursor_line + 1 - rows, lines.size() - rows);
  }
  View view;
  view.size = {int(rows), width};
  view.cells.reserve(rows * std::size_t(width));
  const std::uint8_t below = FillerOf(grid, TextGrid::kRows);
  for (std::size_t line = top; line < top + rows; ++line) {
    for (int column = 0; column < width; ++column) {
      if (line >= lines.size()) {
        view.cells.push_back({0x20, below});
        continue;
      }
      const int row = lines[line].row;
      const int grid_column = lines[line].column + column;
      view.cells.push_back(grid_column <= grid.columns ? grid.at(row, grid_column)
                                                       : Cell{0x20, FillerOf(grid, row)});
    }
  }
  view.cursor = {int(cursor_line - top) + 1, mark.column - lines[cursor_line].column + 1};
  view.top = top;
  return view;
}

const GlyphSet& Utf8Glyphs() {
  static const GlyphSet utf8;
  return utf8;
}

std::string RenderPresent(const TerminalCaps& caps, PresenterState& state, const TextGrid& grid,
                          CursorPosition cursor, TerminalSize size, const GlyphSet& glyphs) {
  const View view = ComposeView(grid, cursor, size);
  FrameWriter frame(caps, glyphs, state, view);
  frame.Begin();
  for (int row = 1; row <= view.size.rows; ++row) frame.DrawRow(row);
  frame.End();
  return frame.Take();
}

std::string RenderReturnPulledLines(const TerminalCaps& caps, PresenterState& state,
                                    TerminalSize size, int lines) {
  if (lines <= 0 || caps.scroll_forward.empty() || caps.cursor_address.empty()) return {};
  // Setting the region homes the cursor; it is placed afterwards.
  std::string out = ResetScrollRegion(caps, size);
  out += CursorTo(caps, size.rows, 1);
  for (int line = 0; line < lines; ++line) out += caps.scroll_forward;
  state.terminal_cursor = CursorPosition{size.rows, 1};
  return out;
}

void DrawAgain(PresenterState& state) {
  state = PresenterState{};
}

void ForgetCursor(PresenterState& state) {
  state.terminal_cursor.reset();
}

std::string RenderEnd(const TerminalCaps& caps, const PresenterState& state, TerminalSize size) {
  std::string out;
  // The cursor stands where the last frame left it, even after a resize the
  // run has not answered: a window that grew at the last moment has moved
  // the picture and the cursor down together, which a placement by the
  // picture's old rows would miss. Only a terminal that cannot keep the
  // cursor through the region's reset (which homes it) has it placed.
  const bool keeps = !caps.save_cursor.empty() && !caps.restore_cursor.empty();
  if (state.terminal_cursor && !keeps) {
    out += ResetScrollRegion(caps, size);
    out += CursorTo(caps, state.terminal_cursor->row, state.terminal_cursor->column);
  } else {
    out += ResetScrollRegionKeepingCursor(caps, size);
  }
  out += caps.exit_attributes;
  out += caps.cursor_normal;
  return out;
}

std::string RenderSignalRestore(const TerminalCaps& caps, TerminalSize size, bool line_drawing) {
  std::string out = ResetScrollRegionKeepingCursor(caps, size);
  if (line_drawing) out += caps.exit_alt_charset;
  out += caps.exit_attributes;
  out += caps.cursor_normal;
  return out;
}

}  // namespace bootline
