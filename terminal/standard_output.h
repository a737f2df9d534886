// Bytes to standard output, as they are.
#pragma once

#include <string_view>

namespace bootline {

/// Writes all of `bytes` to standard output, however the system splits the
/// writes (waiting where a non-blocking output is full). Whether all of them
/// went out.
bool WriteStandardOutput(std::string_view bytes);

/// The same for standard error.
bool WriteStandardError(std::string_view bytes);

}  // namespace bootline
