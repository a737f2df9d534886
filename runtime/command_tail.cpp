/*
 * Builds the tail byte by byte through one helper that enforces the length limit.
 */
#include "runtime/command_tail.h"

#include <cstring>

namespace bootline {

RawCommandTail CommandTailFromArguments(int argc, const char* const* argv) {
  RawCommandTail tail;
  std::size_t length = 0;
  const auto put = [&tail, &length](char byte) {
    if (length == RawCommandTail::kMaxLength) {
      // A blank here leaves `cut` false, so scanning goes on until a word byte or the end.
      tail.cut = byte != ' ' && byte != '\t';
      return;
    }
    tail.bytes[length++] = std::uint8_t(byte);
  };
  for (int i = 1; i < argc && !tail.cut; ++i) {
    if (i > 1) put(' ');
    for (const char* p = argv[i]; *p != '\0' && !tail.cut; ++p) put(*p);
  }
  tail.bytes[length] = '\r';
  return tail;
}

}  // namespace bootline
