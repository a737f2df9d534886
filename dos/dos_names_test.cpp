/*
 * Table-driven tests that pin down which names DOS can hold and which patterns match them. Names
 * go in as plain strings and come back as an optional DOS name. Match cases run the pattern and
 * the name through their separate expansions and compare the two padded forms, so a wrong result
 * may come from either expansion or from the comparison.
 */
#include "dos/dos_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bootline {
namespace {

// One input and its expected result; nullopt means that the name must be refused. Both name tests
// use it, so `host` also holds components of prepared names.
struct NameCase {
  std::string host;
  std::optional<std::string> dos;
};

TEST(HostNamesTest, HostEntriesAreSeenUnderTheirUpperCaseDosName) {
  const NameCase cases[] = {
      {"autoexec.bat", "AUTOEXEC.BAT"},
      {"AutoExec.Bat", "AUTOEXEC.BAT"},
      {"config", "CONFIG"},
      {"a.b", "A.B"},
      {"12345678.123", "12345678.123"},
      {"caf\xe9.txt", "CAF\xe9.TXT"},  // bytes from 80h pass, unchanged
      {"a~1!#$.%&'", "A~1!#$.%&'"},
      {"123456789.txt", std::nullopt},  // name too long
      {"abc.text", std::nullopt},       // extension too long
      {"a.tar.gz", std::nullopt},       // second dot
      {".profile", std::nullopt},       // leading dot
      {".", std::nullopt},
      {"..", std::nullopt},
      {"abc.", std::nullopt},  // dot without extension
      {"", std::nullopt},
      {"a b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a+b", std::nullopt},
      {"a,b", std::nullopt},
      {"a;b", std::nullopt},
      {"a=b", std::nullopt},
      {"a[1]", std::nullopt},
      {"a|b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a:b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a<b", std::nullopt},
      {"a>b", std::nullopt},
      {"a*", std::nullopt},
      {"a?", std::nullopt},
  };
  // EXPECT_EQ lets the loop go on after a failure, so one run reports every wrong row; the
  // streamed name tells which row it was.
  for (const NameCase& c : cases) {
    EXPECT_EQ(DosNameOfHostEntry(c.host), c.dos) << "host name \"" << c.host << "\"";
  }
}

// Differs from the host entry table in the lone trailing dot: "FOO." is accepted here as "FOO",
// while "abc." is refused there.
TEST(HostNamesTest, ComponentsOfPreparedNames) {
  const NameCase cases[] = {
      {"AUTOEXEC.BAT", "AUTOEXEC.BAT"},
      {"autoexec.bat", "AUTOEXEC.BAT"},
      {"FOO.", "FOO"},  // DOS reads a trailing dot as an empty extension
      {"FOO..", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"*.BAT", std::nullopt},
      {"A?.BAT", std::nullopt},
      {"AUTOEXECX.BAT", std::nullopt},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(DosNameOfComponent(c.host), c.dos) << "component \"" << c.host << "\"";
  }
}

// `name` must be a valid 8.3 name in upper case, because FcbOfDosName neither checks nor converts
// it.
struct MatchCase {
  std::string pattern;
  std::string name;
  bool matches;
};

// For example, "A?.BAT" expands to A, ?, six blanks and BAT. "ABC.BAT" fails at the third slot,
// where C meets a blank, while "A.BAT" passes because the ? accepts its blank.
TEST(HostNamesTest, WildcardsMatchAsDosMatchesThem) {
  const MatchCase cases[] = {
      {"*.*", "AUTOEXEC.BAT", true},
      {"*.*", "CONFIG", true},
      {"*", "CONFIG", true},
      {"*", "AUTOEXEC.BAT", false},  // only names without extension
      {"*.", "CONFIG", true},
      {"*.", "A.B", false},
      {"A?.BAT", "A.BAT", true},  // ? also matches the blank padding
      {"A?.BAT", "AB.BAT", true},
      {"A?.BAT", "ABC.BAT", false},
      {"?.BAT", "AB.BAT", false},
      {"????????.???", "AUTOEXEC.BAT", true},
      {"*.BAT", "AUTOEXEC.BAT", true},
      {"*.BAT", "AUTOEXEC.BA", false},
      {"*.BA?", "AUTOEXEC.BA", true},
      {"*.B*", "X.BIN", true},
      {"*X.BAT", "AUTOEXEC.BAT", true},  // characters after * are ignored
      {"AUTO*.BAT", "AUTOEXEC.BAT", true},
      {"AUTO*.BAT", "AUT.BAT", false},
      {"autoexec.bat", "AUTOEXEC.BAT", true},
      {"AUTOEXEC.BAT", "AUTOEXEC.BAK", false},
      {"AUTOEXECXYZ.BAT", "AUTOEXEC.BAT", true},  // cut to 8, as DOS cuts
      {"AUTOEXEC.BATCH", "AUTOEXEC.BAT", true},
      {"A", "A.B", false},
      {"", "A", false},
      {".", "A", false},
  };
  for (const MatchCase& c : cases) {
    const std::optional<FcbName> pattern = FcbOfPattern(c.pattern);
    // ASSERT rather than EXPECT, since the next statement dereferences the pattern and must not
    // run on nullopt.
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(FcbMatches(*pattern, FcbOfDosName(c.name)), c.matches)
        << "\"" << c.pattern << "\" against \"" << c.name << "\"";
  }
}

// The cases reach different checks: "A.B.C" and "*.*.*" fail on the second dot, the others on a
// refused character in the name field.
TEST(HostNamesTest, PatternsDosCannotReadMatchNothing) {
  for (const char* pattern : {"A.B.C", "*.*.*", "A+B.*", "A,B", "A B"}) {
    EXPECT_FALSE(FcbOfPattern(pattern)) << pattern;
  }
}

}  // namespace
}  // namespace bootline
