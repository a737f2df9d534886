#include "bootline/word_splitter.h"
#include "dos/dos_case.h"

#include <cstddef>

namespace bootline {
namespace {

constexpr std::uint8_t kBlank = 0x20;
constexpr std::uint8_t kTab = 0x09;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kNul = 0x00;

bool EndsTail(std::uint8_t byte) {
  return byte == kCarriageReturn || byte == kNul;
}
bool IsSeparator(char byte) {
  return byte == char(kBlank) || byte == char(kTab);
}

}  // namespace

std::string ReadCommandTail(const RawCommandTail& raw) {
  std::size_t at = 0;
  while (at < raw.bytes.size() && raw.bytes[at] == kBlank) ++at;
  std::string tail;
  // DOS always puts a CR within the area; a tail without one ends with it.
  for (; at < raw.bytes.size() && !EndsTail(raw.bytes[at]); ++at)
    tail += DosUpperCase(char(raw.bytes[at]));
  return tail;
}

void SplitCommandLine(std::int16_t& count, ArgWordTable& words, const std::int16_t& limit,
                      const RawCommandTail& raw) {
  count = 0;
  bool in_word = false;
  for (const char byte : ReadCommandTail(raw)) {
    if (IsSeparator(byte)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (count == limit) return;
      ++count;
      in_word = true;
    }
    words.at(count) += byte;
  }
}

}  // namespace bootline
