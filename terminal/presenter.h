// The PC grid drawn on a terminal through its capabilities: each cell as its
// code page 437 glyph (in the terminal's character set, GlyphSet) in its
// colours, only what changed since the last draw, the window scrolled as a
// terminal scrolls, the cursor hidden and left where the console's cursor
// stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "terminal/glyph_set.h"
#include "terminal/pc_screen.h"
#include "terminal/terminfo_caps.h"

namespace bootline {

/// The terminal's size in rows and columns.
struct TerminalSize {
  int rows = 24;
  int columns = 80;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

/// A colour the pen does not set: the terminal's own.
inline constexpr int kTerminalColour = -1;

/// The terminal's drawing attributes: colours in the terminal's numbering,
/// or as 0xRRGGBB on a terminal that takes direct colour.
struct Pen {
  int foreground = kTerminalColour;
  int background = kTerminalColour;
  bool bold = false;
  bool blink = false;
  friend bool operator==(const Pen&, const Pen&) = default;
};

/// One cell of the terminal as the presenter last left it.
struct TerminalCell {
  /// The glyph's code point (code page 437's, whatever bytes showed it).
  char32_t glyph = U' ';
  Pen pen;
  /// false: anything may stand there (never drawn, or scrolled in).
  bool known = false;
};

/// What the terminal shows, as far as the presenter drew it.
struct PresenterState {
  /// The terminal's cells as last drawn, row by row; empty before the first
  /// draw.
  std::vector<TerminalCell> shown;
  TerminalSize drawn_size;
  /// Which line of the whole picture (ComposeView) the window's top row
  /// showed.
  std::size_t view_top = 0;
  /// The window still holds what others wrote (before the run, or while the
  /// program was stopped): the next draw scrolls it up into the terminal's
  /// scrollback first.
  bool foreign_lines = true;
  /// The pen the terminal holds; nullopt while unknown.
  std::optional<Pen> pen;
  bool cursor_hidden = false;
  /// The terminal writes in its line-drawing set (smacs sent); and enacs has
  /// been sent.
  bool line_drawing = false;
  bool line_drawing_enabled = false;
  /// Where the terminal cursor was left (1-based terminal row and column);
  /// nullopt once something else has written to the terminal.
  std::optional<CursorPosition> terminal_cursor;
};

/// The pen for a PC attribute: PC colours as ANSI colours (setaf, setab) or
/// in the PC's own order (setf, setb); bright colours as colours 8 to 15 on
/// a terminal of 16 colours or more, else as bold; blink when the terminal
/// can. A terminal that takes direct colour gets the PC's own 16 colours
/// exactly (0000AA blue, AAAAAA light grey). A terminal without colours keeps
/// its own, bright shown as bold.
Pen PenFor(const TerminalCaps& caps, std::uint8_t attribute);

/// A change of the terminal's pen: the bytes to send and the pen the
/// terminal holds afterwards.
struct PenMove {
  std::string bytes;
  Pen pen;
};

/// The capability strings that take the terminal from `current` (nullopt:
/// unknown) to `wanted`. Sends only what changes, and sgr0 first when bold or
/// blink must go off or the pen is unknown; a colour `wanted` leaves to the
/// terminal keeps whatever the terminal held.
PenMove PenChange(const TerminalCaps& caps, const std::optional<Pen>& current, const Pen& wanted);

/// The window's picture of the 80 x 25 grid: every cell of the terminal.
struct View {
  TerminalSize size;
  /// size.rows * size.columns cells, row by row.
  std::vector<Cell> cells;
  /// Where the cursor mark stands in the window, 1-based.
  CursorPosition cursor;
  /// The picture's line (0-based) on the window's top row.
  std::size_t top = 0;

  /// Where the cell at the 1-based terminal `row` and `column` stands in
  /// `cells` (and in any buffer of the window laid out the same way).
  std::size_t index(int row, int column) const {
    return std::size_t((row - 1) * size.columns + (column - 1));
  }
  const Cell& at(int row, int column) const { return cells[index(row, column)]; }
};

/// The grid as a window of `size` shows it. A window at least as wide as
/// the grid shows each grid row on one terminal row; a narrower one wraps a
/// row onto as many terminal rows as its last visible character (or the
/// cursor) needs. When the rows do not all fit, the view follows the cursor:
/// its row is the window's bottom row, so the line being written and the one
/// above it stay in sight. Cells the grid does not reach (right of it, below
/// it) are blanks in the attribute of the grid row's last cell (below the
/// grid: of row 25's), so the whole window takes the screen's background.
/// A cursor past the last column is shown in the last.
View ComposeView(const TextGrid& grid, CursorPosition cursor, TerminalSize size);

/// The glyphs as UTF-8, for a terminal in a UTF-8 locale.
const GlyphSet& Utf8Glyphs();

/// The bytes that draw the view of `grid` on the terminal (ComposeView), in
/// one frame that sends only what differs from what the terminal shows:
/// - The first draw, and the first after DrawAgain, sets the scrolling
///   region to the whole window (keeping the cursor where sc and rc can)
///   and scrolls the window's lines up into the terminal's scrollback (cr,
///   then a line feed, ind, for each row but one), so that nothing written
///   before the run is overwritten; that draw and one at a new size erase
///   the window (ed from the second row, el on the first; clear only where
///   the terminal lacks them, as a clear puts a blank window into the
///   scrollback of GNU screen and VTE) in the background of its
///   bottom-right cell where the terminal erases in the background colour
///   (bce), else in its own, and draw the rest.
/// - When the view has moved down the picture (the window is shorter than
///   it), the window scrolls as a terminal does, with line feeds at its
///   bottom row, so the lines that leave it enter the scrollback.
/// - Runs of blanks that end a row are erased (el) where the erase gives the
///   cells' colours; cells that already show what they must are skipped or,
///   where that is shorter, written again; each move is the cheapest
///   (CursorMove).
/// - A glyph in the line-drawing set goes between smacs and rmacs (enacs
///   first, once).
/// The bottom-right cell is only erased, never written, on a terminal that
/// would scroll when it is written. Ends with the cursor hidden at the
/// cursor's place in the view, the pen of the cell under it, and the normal
/// character set.
std::string RenderPresent(const TerminalCaps& caps, PresenterState& state, const TextGrid& grid,
                          CursorPosition cursor, TerminalSize size,
                          const GlyphSet& glyphs = Utf8Glyphs());

/// After the window grew taller and the terminal brought `lines` lines back
/// from its scrollback above the picture the presenter drew (as tmux and
/// xterm do): those lines sent back into the scrollback, with the scrolling
/// region set to the whole window of `size` and `lines` line feeds on its
/// bottom row, so that the next draw overwrites only the presenter's own
/// picture. "" when the terminal cannot scroll so.
std::string RenderReturnPulledLines(const TerminalCaps& caps, PresenterState& state,
                                    TerminalSize size, int lines);

/// The terminal may show anything now (the program was stopped and has
/// continued): the next draw scrolls the window's lines away, draws every
/// cell and sets the pen afresh.
void DrawAgain(PresenterState& state);

/// Something other than the presenter wrote to the terminal: the cursor is
/// no longer where the presenter left it.
void ForgetCursor(PresenterState& state);

/// The end of the run on a drawn terminal: the scrolling region back to the
/// whole screen, the cursor back where the presenter left it (if it still
/// knows), the drawing attributes reset for the next program (the cells keep
/// their colours), the cursor shown.
std::string RenderEnd(const TerminalCaps& caps, const PresenterState& state, TerminalSize size);

/// What a signal that ends the run writes: the scrolling region reset with
/// the cursor kept where it is, the normal character set (rmacs) where
/// `line_drawing` glyphs may be in use, the attributes reset, the cursor
/// shown.
std::string RenderSignalRestore(const TerminalCaps& caps, TerminalSize size,
                                bool line_drawing = false);

}  // namespace bootline
