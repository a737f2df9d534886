// Drive variables for tests: a lookup over a map the test owns.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "dos/variable_lookup.h"

namespace bootline::test {

/// Looks variables up in `variables`, which must outlive the lookup.
inline VariableLookup MapLookup(const std::map<std::string, std::string>& variables) {
  return [&variables](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace bootline::test
