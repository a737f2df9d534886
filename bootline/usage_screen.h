// The usage screen shown when no word is given.
#pragma once

#include <array>
#include <string_view>

#include "runtime/console/console.h"

namespace bootline {

/// The 16 usage lines.
extern const std::array<std::string_view, 16> kUsageLines;

/// Writes the 16 lines, then waits for a key (polling, and waiting in the
/// system between polls).
void ShowUsageScreen(Console& console);

}  // namespace bootline
