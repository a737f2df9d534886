// File names made full, upper-case and 8.3 before DOS sees them.
#pragma once

#include <string>
#include <string_view>
#include "runtime/call_site.h"

#include "dos/dos_services.h"

namespace bootline {

struct FileLayer;

struct PreparedName {
  /// Drive, colon, full path from the root; at most 129 characters.
  std::string text;
  /// An asterisk or question mark stands in the last component.
  bool has_wildcard = false;
};

/// Prepares `name`. Raises kDeviceUnavailable for a missing drive or a
/// refused current directory, kBadFileName for a refused character, dot or
/// length, and the error of a
/// critical condition met while the drive is tested.
PreparedName PrepareFileName(FileLayer& files, std::string_view name,
                             const CallSite& site = CallSite::current());

}  // namespace bootline
