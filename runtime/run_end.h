// The two ends of a run: EndRun and the error report.
#pragma once

#include <functional>

#include "runtime/console/console.h"
#include "runtime/run_error.h"

namespace bootline {

/// Closes every open channel. May raise (throw RunError); a channel whose
/// close fails has been given up before, so calling it again goes on with the
/// channels left.
using CloseAllFunction = std::function<void()>;

/// The normal end: closes all channels and gives the console back. Returns
/// the exit status: 0, or 255 when a close failed and was reported.
int EndRun(Console& console, const CloseAllFunction& close_all);

/// The end through a raised error: writes the report to standard output,
/// closes all channels (reporting each close that fails), then, when neither
/// standard handle is redirected, prompts "Hit any key to return to system",
/// pauses, empties the keyboard, waits for a key and empties it again; gives
/// the console back; then writes each report's cause on standard error, one
/// line each, in the order of the reports. Returns 255.
int EndWithError(Console& console, const RunError& error, const CloseAllFunction& close_all);

}  // namespace bootline
