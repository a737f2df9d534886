#include "terminal/paste_marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bootline {
namespace {

bool OpenAfter(const std::vector<std::string>& reads) {
  PasteMarks marks;
  for (const std::string& bytes : reads) marks = ScanPasteMarks(marks, bytes);
  return marks.open;
}

TEST(PasteMarksTest, OpenFromTheStartMarkToTheEndMarkAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    bool open;
  };
  const Case cases[] = {
      {{"abc"}, false},
      {{"\x1b[200~abc"}, true},
      {{"\x1b[200~abc\x1b[201~"}, false},
      {{"\x1b[200~ab", "c", "d\x1b[201~"}, false},
      {{"\x1b[201~x\x1b[200~y"}, true},  // the last mark wins
      {{"\x1b[2", "00~text"}, true},     // a start mark split between reads
      {{"\x1b[200~", "\x1b[20", "1~"}, false},
      {{"\x1b[200~", "", "x"}, true},
      {{"\x1b[200", "x~"}, false},  // no mark at all
      {{"\x1b", "[", "2", "0", "0", "~"}, true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& read : c.reads) joined += read + "|";
    EXPECT_EQ(OpenAfter(c.reads), c.open) << joined;
  }
}

TEST(PasteMarksTest, AMarkInTheTailIsNotCountedTwice) {
  // The end mark stands whole in the kept tail after its read; a later start
  // mark must not be undone by it.
  PasteMarks marks = ScanPasteMarks({}, "\x1b[200~x\x1b[201~");
  EXPECT_FALSE(marks.open);
  marks = ScanPasteMarks(marks, "\x1b[200~");
  EXPECT_TRUE(marks.open);
  marks = ScanPasteMarks(marks, "more");
  EXPECT_TRUE(marks.open);
}

}  // namespace
}  // namespace bootline
