// WriteLineToModel on arbitrary texts, on a 40- or 80-column screen.
//
// The screen is set to light grey on blue and cleared, and row 25 is filled
// with a pattern of characters in another attribute. The input's first byte
// picks the width; the rest is cut at FFh bytes into texts written one after
// the other, with 0Ch dropped (it blanks row 25 by design). After each line
// the cursor stands in column 1 of rows 2 to 24, row 25 still holds its
// pattern (it never scrolls) and the bell rang once for each 07h; at the end
// every cell of rows 1 to 24 has attribute 17h.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/console/screen.h"

namespace bootline::fuzz {
namespace {

constexpr std::uint8_t kRunAttribute = 0x17;
constexpr std::uint8_t kSentinelAttribute = 0x4E;
constexpr char kTextEnd = '\xFF';
constexpr char kClear = '\x0C';
constexpr char kBell = '\x07';

Cell SentinelCell(int column) {
  return Cell{std::uint8_t('A' + column % 26), kSentinelAttribute};
}

void FillSentinel(ScreenModel& model) {
  for (int column = 1; column <= model.grid.columns; ++column) {
    model.grid.at(TextGrid::kRows, column) = SentinelCell(column);
  }
}

/// After every line: the cursor and row 25, which a stray scroll or a write
/// past row 24 would break at once.
void CheckCursorAndRow25(const ScreenModel& model) {
  Require(model.cursor.column == 1, "a line ends in column 1");
  Require(model.cursor.row >= 2 && model.cursor.row <= ScreenModel::kRegionBottom,
          "the cursor stays below row 1 and inside rows 1 to 24");
  for (int column = 1; column <= model.grid.columns; ++column) {
    Require(model.grid.at(TextGrid::kRows, column) == SentinelCell(column), "row 25 never scrolls");
  }
}

/// At the end: every cell of rows 1 to 24 was written, cleared or scrolled in
/// with the run's attribute.
void CheckRegionAttributes(const ScreenModel& model) {
  for (int row = 1; row <= ScreenModel::kRegionBottom; ++row) {
    for (int column = 1; column <= model.grid.columns; ++column) {
      Require(model.grid.at(row, column).attribute == kRunAttribute,
              "every cell light grey on blue");
    }
  }
}

void WriteText(ScreenModel& model, std::string text) {
  std::erase(text, kClear);
  LineEffects effects = WriteLineToModel(model, text);
  Require(effects.bells == std::count(text.begin(), text.end(), kBell), "one bell for each 07h");
  CheckCursorAndRow25(model);
}

void RunOne(std::string_view input) {
  if (input.empty()) return;
  ScreenModel model((input[0] & 1) != 0 ? 40 : 80);
  SetModelColours(model, 7, 1);
  ClearModel(model);
  FillSentinel(model);
  input.remove_prefix(1);
  for (;;) {
    std::size_t end = input.find(kTextEnd);
    WriteText(model, std::string(input.substr(0, end)));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  CheckRegionAttributes(model);
}

}  // namespace
}  // namespace bootline::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bootline::fuzz::RunOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
