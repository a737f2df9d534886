// The command tail, as DOS keeps it behind the program's name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bootline {

/// The 127 bytes of the tail area: the tail, ended by a CR within the area.
struct RawCommandTail {
  /// The most bytes of tail the area holds before its CR.
  static constexpr std::size_t kMaxLength = 126;
  std::array<std::uint8_t, kMaxLength + 1> bytes{};
  /// The command line held a word, or part of one, past its first
  /// kMaxLength bytes, which DOS could not have passed: the area holds the
  /// first kMaxLength only. Blanks and tabs past them lose nothing.
  bool cut = false;
};

/// The words after the program's name, joined by one blank each, cut to 126
/// bytes, then a CR. A CR inside them ends the tail there, as in DOS; a word
/// past the cut marks the tail `cut`.
RawCommandTail CommandTailFromArguments(int argc, const char* const* argv);

}  // namespace bootline
