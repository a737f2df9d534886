// How the DOS services find the variables that name the drives' folders.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace bootline {

/// Looks a variable up: its value, or nullopt when it is unset.
using VariableLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// The process environment's value of `name`, or nullopt when it is unset.
std::optional<std::string> EnvironmentVariable(const std::string& name);

}  // namespace bootline
