// Checks on the file layer for tests: open channels and raised errors.
#pragma once

#include <memory>
#include <optional>

#include "runtime/files/file_layer.h"
#include "runtime/run_error.h"

namespace bootline::test {

/// Whether any channel of `files` is open.
inline bool AnyChannelOpen(const FileLayer& files) {
  for (const std::unique_ptr<Channel>& channel : files.channels) {
    if (channel) return true;
  }
  return false;
}

/// The error that `operation` raised, or nullopt when it returned.
template <typename Operation>
std::optional<ErrorNumber> RaisedBy(Operation&& operation) {
  try {
    operation();
  } catch (const RunError& error) {
    return error.number;
  }
  return std::nullopt;
}

/// The whole RunError that `operation` raised, or nullopt when it returned.
template <typename Operation>
std::optional<RunError> RunErrorOf(Operation&& operation) {
  try {
    operation();
  } catch (const RunError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace bootline::test
