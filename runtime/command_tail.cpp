#include "runtime/command_tail.h"

namespace bootline {
namespace {

// The byte that ends a DOS command tail. NUL, the other byte a reader of the
// tail stops at, cannot stand inside an argument.
constexpr char kEndOfTail = '\r';

}  // namespace

RawCommandTail CommandTailFromArguments(int argc, const char* const* argv) {
  RawCommandTail tail;
  std::size_t length = 0;
  const auto put = [&tail, &length](char byte) {
    if (byte == kEndOfTail) {
      tail.cut = true;
      return;
    }
    if (length == RawCommandTail::kMaxLength) {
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
