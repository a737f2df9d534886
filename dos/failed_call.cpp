/*
 * Joins a call's name and strerror's text into one cause.
 */
#include "dos/failed_call.h"

#include <cstring>

namespace bootline {

std::string FailedCall(std::string_view call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

}  // namespace bootline
