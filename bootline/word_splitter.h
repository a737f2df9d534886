// The command tail cut into upper-cased words.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "runtime/command_tail.h"

namespace bootline {

/// Slots 1 to 15 (there is no slot 0).
struct ArgWordTable {
  static constexpr int kSlots = 15;
  std::array<std::string, kSlots> slots;

  std::string& at(int slot) { return slots.at(std::size_t(slot - 1)); }
  const std::string& at(int slot) const { return slots.at(std::size_t(slot - 1)); }
};

/// The tail with leading blanks skipped, a to z upper-cased, cut at the
/// first CR or NUL (or the end of the area). Trailing blanks stay.
std::string ReadCommandTail(const RawCommandTail& raw);

/// Stores up to `limit` (0 to 15) words of the tail, split at blanks and
/// tabs, in slots 1 to `count`. Expects the slots empty.
void SplitCommandLine(std::int16_t& count, ArgWordTable& words, const std::int16_t& limit,
                      const RawCommandTail& raw);

}  // namespace bootline
