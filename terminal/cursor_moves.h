// The cheapest way to move the terminal's cursor, as a terminal library
// would pick it: from the capabilities the entry has, the shortest string.
#pragma once

#include <optional>
#include <string>

#include "terminal/pc_screen.h"
#include "terminal/terminfo_caps.h"

namespace bootline {

/// The shortest capability string that takes the cursor from `from`
/// (nullopt: unknown, so only an absolute move will do) to `to`, both
/// 1-based terminal positions on the window: "" when it is there already;
/// else the least of cup, hpa and vpa, the relative moves (cuf, cub, cud,
/// cuu and their one-step forms) and cr, alone or combined. A line feed
/// (cud1 as "\n") is taken only after cr, since the terminal may add a CR
/// of its own to it.
std::string CursorMove(const TerminalCaps& caps, const std::optional<CursorPosition>& from,
                       CursorPosition to);

}  // namespace bootline
