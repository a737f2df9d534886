#include "bootline/word_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/command_tail.h"

namespace bootline {
namespace {

// The tail area holding `bytes`, then the CR that DOS puts behind them.
RawCommandTail Tail(const std::string& bytes) {
  RawCommandTail raw;
  std::copy(bytes.begin(), bytes.end(), raw.bytes.begin());
  // The area has 127 bytes and the CR needs one, so `bytes` may hold at most 126.
  raw.bytes[bytes.size()] = '\r';
  return raw;
}

// The default limit is the one RunSteps passes, so these cases split as a real run does.
std::vector<std::string> Split(const RawCommandTail& raw, std::size_t limit = 10) {
  return SplitCommandLine(raw, limit);
}

std::string Numbered(int first, int last, const std::string& separator = " ") {
  std::string text;
  // The separator goes between words only: 1 to 3 gives "w1 w2 w3".
  for (int n = first; n <= last; ++n)
    text.append(n > first ? separator : "").append("w").append(std::to_string(n));
  return text;
}

std::vector<std::string> NumberedWords(int first, int last) {
  std::vector<std::string> words;
  for (int n = first; n <= last; ++n) words.push_back(std::string("W").append(std::to_string(n)));
  return words;
}

TEST(ReadCommandTail, NormalisesTheRawTail) {
  struct Case {
    std::string raw;
    std::string tail;
  };
  // The bytes ` and { stand just outside a to z, so they catch a range that is one too wide. The
  // NUL case gives its length, as the literal would otherwise stop at the NUL.
  const std::vector<Case> cases{
      {"", ""},
      {"   myprog.exe", "MYPROG.EXE"},
      {" \tx", "\tX"},   // only blanks are skipped
      {"ab  ", "AB  "},  // trailing blanks stay
      {"c:\\dos\\Mouse.com", "C:\\DOS\\MOUSE.COM"},
      {"\x82\xe9z{`@[", "\x82\xe9Z{`@["},  // only a to z change
      {std::string("ab\0cd", 5), "AB"},    // NUL ends the tail
      {"ab\rcd", "AB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCommandTail(Tail(c.raw)), c.tail) << c.raw;
}

TEST(ReadCommandTail, AreaWithoutCarriageReturnEndsAtItsEnd) {
  RawCommandTail raw;
  raw.bytes.fill('q');
  // With no CR to stop at, the whole area of 127 bytes is the tail.
  EXPECT_EQ(ReadCommandTail(raw), std::string(127, 'Q'));
  raw.bytes.fill(' ');
  EXPECT_EQ(ReadCommandTail(raw), "");
}

TEST(SplitCommandLine, WordsAtBlanksAndTabs) {
  struct Case {
    std::string raw;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      {"", {}},
      {" \t  \t ", {}},
      {"myprog.exe", {"MYPROG.EXE"}},
      {"  foo   bar  ", {"FOO", "BAR"}},
      {"one\ttwo", {"ONE", "TWO"}},
      {" \tx", {"X"}},
      {"ab  ", {"AB"}},
      {"\"my file\"", {"\"MY", "FILE\""}},  // no quoting
      {"a,b;c=d /q", {"A,B;C=D", "/Q"}},
      {"\x82x \xff", {"\x82X", "\xff"}},
      {std::string("a b\0c d", 7), {"A", "B"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(Tail(c.raw)), c.words) << c.raw;
}

TEST(SplitCommandLine, WordLimit) {
  EXPECT_EQ(Split(Tail(Numbered(1, 12))), NumberedWords(1, 10));
  // Blanks after the tenth word begin no new word, so the limit is not even tested there.
  EXPECT_EQ(Split(Tail(Numbered(1, 10) + "    ")), NumberedWords(1, 10));
  EXPECT_EQ(Split(Tail(Numbered(1, 12, "\t"))), NumberedWords(1, 10));
  EXPECT_EQ(Split(Tail(Numbered(1, 12)), 0), std::vector<std::string>{});
  EXPECT_EQ(Split(Tail(Numbered(1, 16)), 15), NumberedWords(1, 15));
  EXPECT_EQ(Split(Tail(Numbered(1, 3)), 15), NumberedWords(1, 3));
  EXPECT_EQ(Split(Tail(Numbered(1, 20)), 100), NumberedWords(1, 15));  // the table's size
}

TEST(SplitCommandLine, EmptyTailGivesNoWordAndLongestWordIsKept) {
  EXPECT_EQ(Split(Tail("")), std::vector<std::string>{});
  const std::string longest(126, 'k');
  EXPECT_EQ(Split(Tail(longest)), std::vector<std::string>{std::string(126, 'K')});
}

// The program's name goes in front because a real argument list starts with it; the expected tails
// leave it out.
std::string TailOf(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "bootline");
  return ReadCommandTail(CommandTailFromArguments(int(argv.size()), argv.data()));
}

TEST(CommandTailFromArguments, ArgumentsJoinedAndCutAsDosKeepsThem) {
  EXPECT_EQ(TailOf({}), "");
  EXPECT_EQ(TailOf({"a", "b"}), "A B");
  EXPECT_EQ(TailOf({"my file", "x"}), "MY FILE X");
  EXPECT_EQ(TailOf({"a\rb", "c"}), "A");  // a CR inside ends the tail (and cuts it)
  const std::string long_word(200, 'z');
  EXPECT_EQ(TailOf({"ab", long_word.c_str()}), "AB " + std::string(123, 'Z'));
}

TEST(CommandTailFromArguments, AreaHoldsTheTailThenCarriageReturn) {
  const char* argv[] = {"bootline", "ab", "c"};
  const RawCommandTail raw = CommandTailFromArguments(3, argv);
  // The area keeps the arguments' own case; upper-casing comes when the tail is read.
  EXPECT_EQ(std::string(raw.bytes.begin(), raw.bytes.begin() + 5), "ab c\r");

  const std::string long_word(300, 'y');
  const char* long_argv[] = {"bootline", long_word.c_str()};
  const RawCommandTail cut = CommandTailFromArguments(2, long_argv);
  EXPECT_EQ(cut.bytes[125], 'y');
  EXPECT_EQ(cut.bytes[126], '\r');
  // Even the full area splits into one word of 126 characters.
  EXPECT_EQ(Split(cut), std::vector<std::string>{std::string(126, 'Y')});
  EXPECT_TRUE(cut.cut);
}

TEST(CommandTailFromArguments, AWordPastTheAreaOrACarriageReturnMarksTheTailCut) {
  const std::string fits(126, 'a');
  const std::string blanks(130, ' ');
  const std::string tab_then_word = std::string(125, 'a') + "\tb";
  struct Case {
    std::vector<const char*> words;
    bool cut;
  };
  const Case cases[] = {
      {{fits.c_str()}, false},
      {{"x", blanks.c_str()}, false},
      {{blanks.c_str(), "x"}, true},
      {{fits.c_str(), "b"}, true},  // the blank that joins them is past the area, and so is b
      {{tab_then_word.c_str()}, true},
      {{"a\rb", "last"}, true},  // a list saved with CR LF lines
      {{"a", "b\r"}, true},      // even with nothing after it the CR is a byte DOS cannot pass
      {{"\r"}, true},
      {{"a\n", "b"}, false},  // LF does not end a tail
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"bootline"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(CommandTailFromArguments(int(argv.size()), argv.data()).cut, c.cut)
        << std::string(argv.back()).size();
  }
}

}  // namespace
}  // namespace bootline
