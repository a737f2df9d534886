// The terminal's answer to a cursor report request (CSI row ; column R),
// found among the keys typed meanwhile.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "terminal/pc_screen.h"

namespace bootline {

/// A cursor report in the keyboard's bytes.
struct CursorReport {
  /// The terminal cursor, 1-based.
  CursorPosition position;
  /// Where the report's bytes stand.
  std::size_t start = 0;
  std::size_t length = 0;
};

/// The first whole cursor report in `bytes` (ESC [ digits ; digits R, each
/// number 1 to 9999), nullopt when there is none yet.
std::optional<CursorReport> FindCursorReport(std::string_view bytes);

}  // namespace bootline
