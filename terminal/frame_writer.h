// One frame of the presenter: the bytes that take the terminal from what it
// shows (PresenterState) to a view, as few as the capabilities allow.
#pragma once

#include <optional>
#include <string>

#include "terminal/glyph_set.h"
#include "terminal/presenter.h"
#include "terminal/terminfo_caps.h"

namespace bootline {

/// Writes one frame (RenderPresent tells what it sends) and keeps `state`
/// up to date with every byte: Begin(), DrawRow() for each row, End(),
/// Take().
class FrameWriter {
 public:
  FrameWriter(const TerminalCaps& caps, const GlyphSet& glyphs, PresenterState& state,
              const View& view);

  /// The cursor hidden; the window's earlier lines scrolled away and the
  /// window erased on a first draw or a new size, else the window scrolled
  /// by as many lines as the view moved down the picture.
  void Begin();
  /// Draws what differs on terminal row `row`.
  void DrawRow(int row);
  /// The normal character set, the cursor at the view's cursor, the pen of
  /// the cell under it.
  void End();
  /// The frame's bytes.
  std::string Take() { return std::move(out_); }

 private:
  TerminalCell& Shown(int row, int column) { return state_.shown[view_.index(row, column)]; }
  bool Differs(int row, int column);
  bool Erasable(const Pen& pen) const;
  void ScrollAwayForeignLines();
  void EraseWindow();
  void ScrollBy(std::size_t lines);
  // The first column of the blank run that ends `row` and is worth erasing
  // with el; columns + 1 when there is none.
  int ErasedTailOf(int row);
  // The cells from `column` to the next differing one cost no more to write
  // than a move past them.
  bool BridgeCheaper(int row, int column, int next);
  void MoveTo(int row, int column);
  void SetPen(const Pen& pen);
  void Write(int row, int column);
  void LineDrawing(bool on);

  const TerminalCaps& caps_;
  const GlyphSet& glyphs_;
  PresenterState& state_;
  const View& view_;
  std::string out_;
};

}  // namespace bootline
