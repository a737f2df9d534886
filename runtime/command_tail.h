// The command tail, as DOS keeps it behind the program's name.
#pragma once

#include <array>
#include <cstdint>

namespace bootline {

/// The 127 bytes of the tail area: the tail, ended by a CR within the area.
struct RawCommandTail {
  std::array<std::uint8_t, 127> bytes{};
};

/// The words after the program's name, joined by one blank each, cut to 126
/// bytes, then a CR. A CR inside them ends the tail there, as in DOS.
RawCommandTail CommandTailFromArguments(int argc, const char* const* argv);

}  // namespace bootline
