#include "runtime/command_tail.h"

#include <cstring>

namespace bootline {

RawCommandTail CommandTailFromArguments(int argc, const char* const* argv) {
  constexpr std::size_t kMaxTail = 126;
  RawCommandTail tail;
  std::size_t length = 0;
  for (int i = 1; i < argc && length < kMaxTail; ++i) {
    if (i > 1) tail.bytes[length++] = ' ';
    for (const char* p = argv[i]; *p != '\0' && length < kMaxTail; ++p) {
      tail.bytes[length++] = std::uint8_t(*p);
    }
  }
  tail.bytes[length] = '\r';
  return tail;
}

}  // namespace bootline
