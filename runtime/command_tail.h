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
  /// The command line held what DOS could not have passed: a word, or part
  /// of one, past its first kMaxLength bytes, or a CR inside a word (in DOS
  /// the CR ends the tail, so the rest of the line would be lost). The area
  /// holds the tail up to that point only. Blanks and tabs past the first
  /// kMaxLength bytes lose nothing.
  bool cut = false;
};

/// The words after the program's name, joined by one blank each, cut to 126
/// bytes, then a CR. A CR inside them ends the tail there, as in DOS, and
/// marks the tail `cut`, as does a word past the 126 bytes.
RawCommandTail CommandTailFromArguments(int argc, const char* const* argv);

}  // namespace bootline
