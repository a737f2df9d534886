#include "bootline/word_splitter.h"

#include <algorithm>
#include <cstdint>

#include "dos/dos_case.h"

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

std::vector<std::string> SplitCommandLine(const RawCommandTail& raw, std::size_t limit) {
  limit = std::min(limit, kMostArgWords);
  std::vector<std::string> words;
  bool in_word = false;
  for (const char byte : ReadCommandTail(raw)) {
    if (IsSeparator(byte)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      // The limit is tested only where a word begins.
      if (words.size() == limit) break;
      words.emplace_back();
      in_word = true;
    }
    words.back() += byte;
  }
  return words;
}

}  // namespace bootline
