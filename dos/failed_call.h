// A failed host call as a failure's cause tells it, for both drive kinds.
#pragma once

#include <string>
#include <string_view>

namespace bootline {

/// `call` and the system's own text for `error`: "renameat2: Input/output
/// error". `call` may name what it was given ("fsetxattr
/// system.posix_acl_access").
std::string FailedCall(std::string_view call, int error);

}  // namespace bootline
