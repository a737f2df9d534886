// The usage screen shown when no word is given.
#pragma once

#include "runtime/console/console.h"

namespace bootline {

/// Writes the 16 lines of usage_screen.txt, then waits for a key (polling,
/// and waiting in the system between polls).
void ShowUsageScreen(Console& console);

}  // namespace bootline
