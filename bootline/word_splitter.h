// The command tail cut into upper-cased words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/command_tail.h"

namespace bootline {

/// The most words a split can keep: the size of DOS's word table.
constexpr std::size_t kMostArgWords = 15;

/// The tail with leading blanks skipped, a to z upper-cased, cut at the
/// first CR or NUL (or the end of the area). Trailing blanks stay.
std::string ReadCommandTail(const RawCommandTail& raw);

/// The first `limit` (0 to kMostArgWords) words of the tail, split at blanks
/// and tabs, in the order in which they stood. Each holds 1 to 126 bytes,
/// none of them a blank, a tab or a letter a to z.
std::vector<std::string> SplitCommandLine(const RawCommandTail& raw, std::size_t limit);

}  // namespace bootline
