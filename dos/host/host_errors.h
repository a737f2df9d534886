// Host failures (errno values) turned into the nearest DOS answer.
#pragma once

#include <cstdint>

#include "dos/dos_services.h"

namespace bootline {

/// What the failing host call was doing: finding or opening a name, moving
/// bytes from the disk, or moving bytes to it (write, truncate, sync, close).
enum class HostSide : std::uint8_t { kLookup, kRead, kWrite };

/// DOS's answer for a refused name or handle: access denied.
inline DosStatus AccessDenied() {
  return DosStatus::Error(DosError::kAccessDenied);
}

/// The DOS answer for a host call that failed with `error`.
DosStatus StatusFromErrno(int error, HostSide side);

/// The extended error (function 59h) that DOS keeps for a failed call: the
/// error code itself, or 13h plus the critical-error code.
ExtendedError ExtendedErrorOf(const DosStatus& status);

}  // namespace bootline
