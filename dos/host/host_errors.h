// Host failures (errno values) turned into the nearest DOS answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dos/dos_services.h"
#include "dos/failed_call.h"

namespace bootline {

/// What the failing host call was doing: finding or opening a name, moving
/// bytes from the disk, or moving bytes to it (write, truncate, sync, close).
enum class HostSide : std::uint8_t { kLookup, kRead, kWrite };

/// DOS's answer for a refused name or handle: access denied, for `reason`
/// (what the run found: "the folder is append-only").
inline DosStatus Refused(std::string reason) {
  return DosStatus::Error(DosError::kAccessDenied).Because(std::move(reason));
}

/// The DOS answer for host call `call` that failed with `error`; its cause is
/// the call and the system's text for the error ("renameat2: Input/output
/// error"). `call` may name what it was given ("fsetxattr
/// system.posix_acl_access").
DosStatus StatusFromErrno(int error, HostSide side, std::string_view call);

/// The extended error (function 59h) that DOS keeps for a failed call: the
/// error code itself, or 13h plus the critical-error code.
ExtendedError ExtendedErrorOf(const DosStatus& status);

}  // namespace bootline
