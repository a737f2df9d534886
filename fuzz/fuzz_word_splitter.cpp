// SplitCommandLine on arbitrary command tails and limits.
//
// The first byte modulo 16 is the word limit; up to 127 more bytes fill the
// tail area, the rest of it zero (so a full area has no CR or NUL to end it).
// The area lives alone on the heap, so a read past its end is caught. The
// words must be the longest runs of bytes other than blank and tab in the
// normalised tail (blanks skipped, cut at CR or NUL, upper-cased), the first
// `limit` of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootline/word_splitter.h"
#include "fuzz_support.h"

namespace bootline::fuzz {
namespace {

bool IsSeparator(char byte) {
  return byte == ' ' || byte == '\t';
}
bool IsLowerCase(char byte) {
  return byte >= 'a' && byte <= 'z';
}

/// The words of a normalised tail, split at blanks and tabs.
std::vector<std::string> WordsOf(std::string_view tail) {
  std::vector<std::string> words;
  bool in_word = false;
  for (char byte : tail) {
    if (IsSeparator(byte)) {
      in_word = false;
      continue;
    }
    if (!in_word) words.emplace_back();
    in_word = true;
    words.back() += byte;
  }
  return words;
}

/// The tail as DOS leaves it for the program: leading blanks skipped, cut at
/// the first CR or NUL or the end of the area, a to z upper-cased.
std::string NormalisedTail(const RawCommandTail& raw) {
  std::string tail;
  auto at = std::find_if(raw.bytes.begin(), raw.bytes.end(), [](auto b) { return b != ' '; });
  for (; at != raw.bytes.end() && *at != '\r' && *at != '\0'; ++at) {
    char byte = char(*at);
    tail += IsLowerCase(byte) ? char(byte - 'a' + 'A') : byte;
  }
  return tail;
}

void CheckWords(const std::vector<std::string>& words, std::size_t limit, std::string_view tail) {
  std::vector<std::string> expected = WordsOf(tail);
  if (expected.size() > limit) expected.resize(limit);
  Require(words.size() <= limit, "the count lies within the limit");
  Require(words.size() == expected.size(), "every word up to the limit is stored");
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    Require(!word.empty(), "no empty word");
    Require(std::none_of(word.begin(), word.end(), IsSeparator), "no blank or tab in a word");
    Require(std::none_of(word.begin(), word.end(), IsLowerCase), "no a to z in a word");
    Require(word == expected[i], "the words stand as in the tail");
  }
}

void RunOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t limit = data[0] % 16;
  auto raw = std::make_unique<RawCommandTail>();
  std::size_t used = std::min(size - 1, raw->bytes.size());
  std::copy_n(data + 1, used, raw->bytes.begin());
  std::string tail = ReadCommandTail(*raw);
  Require(tail == NormalisedTail(*raw), "the tail is normalised");
  Require(ReadCommandTail(*raw) == tail, "a second read gives the same tail");
  CheckWords(SplitCommandLine(*raw, limit), limit, tail);
}

}  // namespace
}  // namespace bootline::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bootline::fuzz::RunOne(data, size);
  return 0;
}
