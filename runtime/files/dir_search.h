// The directory search: does a file exist as an ordinary file, and how many
// entries match a specification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include "runtime/call_site.h"

#include "runtime/files/file_layer.h"

namespace bootline {

/// Starts a new search; the first match name ("AUTOEXEC.BAT"), or "" when
/// none matches or DOS refuses. Raises the failures of PrepareFileName
/// (kBadFileName, kDeviceUnavailable) and of critical conditions.
std::string FindFirstMatch(FileLayer& files, std::string_view spec,
                           const CallSite& site = CallSite::current());

/// The next match name of the search under way, or "". Raises
/// kIllegalFunctionCall when no search is active.
std::string FindNextMatch(FileLayer& files, const CallSite& site = CallSite::current());

/// The number of ordinary files matching `spec`.
int CountMatches(FileLayer& files, std::string_view spec,
                 const CallSite& site = CallSite::current());

}  // namespace bootline
