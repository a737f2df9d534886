// The console's screen model: the grid, the cursor, the colours and the
// scrolling of rows 1 to 24. Pure: nothing here draws; the console hands the
// grid to the display after each operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/call_site.h"
#include "terminal/pc_screen.h"

namespace bootline {

/// The attribute byte given to every character written and every cell
/// blanked: foreground bits 0-3, background bits 4-6, blink bit 7.
struct TextAttribute {
  std::uint8_t value = 0x07;
};

struct ScreenModel {
  static constexpr int kRegionTop = 1;
  static constexpr int kRegionBottom = 24;

  explicit ScreenModel(int columns = 80) : grid(columns) {}

  TextGrid grid;
  CursorPosition cursor;
  TextAttribute attribute;
  int foreground = 7;
  int background = 0;
  /// Column counted on the redirected path, 1-based.
  int redirected_column = 1;
};

/// Sets the colours for what is written, cleared or scrolled in later.
/// Raises ErrorNumber::kIllegalFunctionCall when neither colour is given, the foreground is above
/// 31 or the background above 15. Changes no cell.
void SetModelColours(ScreenModel& model, std::optional<int> foreground,
                     std::optional<int> background, const CallSite& site = CallSite::current());

/// Blanks all 25 rows with the current attribute; the cursor to row 1,
/// column 1.
void ClearModel(ScreenModel& model);

/// What writing a line did besides the cells.
struct LineEffects {
  int bells = 0;
};

/// A text that does not fit behind what stands on the line (`column`, 1-based,
/// of `columns`), or of 256 bytes or more, starts on a line of its own;
/// from column 1 nothing needs one.
bool NeedsOwnLine(int column, int columns, std::size_t length);

/// Writes `text` and a line end at the cursor, with the control bytes 07h,
/// 09h, 0Ah, 0Bh, 0Ch, 0Dh, 1Ch to 1Fh acting; every other byte placed.
LineEffects WriteLineToModel(ScreenModel& model, std::string_view text);

/// DOS console output onto the screen, as the display's teletype writes it:
/// each byte at the cursor in the attribute its cell already has, CR to
/// column 1, LF to the next row (from row 25 the whole screen moves up and
/// the new row takes the attribute under the cursor), BEL rings; a byte to
/// be placed past the last column wraps first. Nothing else acts.
LineEffects WriteTeletypeToModel(ScreenModel& model, std::string_view bytes);

/// The bytes of `text` as a line on redirected output: a CR LF first when the
/// text needs a line of its own behind `model.redirected_column`, then its
/// bytes with LF and CR each as CR LF, then CR LF. Counts the column on.
std::string RedirectedLineBytes(ScreenModel& model, std::string_view text);

}  // namespace bootline
