/*
 * Runs the directory search against a C drive made of real host files. The fixture fills that
 * drive, and each test then drives FindFirstMatch, FindNextMatch or CountMatches through one
 * FileLayer. The search flag lives in that layer, so what an earlier request left behind decides
 * what a later FindNextMatch does. Failures are injected into the DOS services by operation and
 * call number, and the recorded calls show how many requests a search made.
 */
#include "runtime/files/dir_search.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/files/channel.h"
#include "testing/channel_checks.h"
#include "testing/fault_dos.h"

namespace bootline {
namespace {

using test::DosBench;
using test::DosOp;
using test::RaisedBy;
using test::WriteFileBytes;

class DirSearchTest : public ::testing::Test {
 protected:
  void Make(const std::string& relative) { WriteFileBytes(bench.OnC(relative), "x"); }
  // Sets the DOS attribute bits of a file that already exists, so Make comes first.
  void Mark(const std::string& relative, const char* value) {
    test::SetDosAttrib(bench.OnC(relative), value);
  }
  int Count(std::string_view spec) { return CountMatches(files, spec); }

  // The bench stands before the layer because members are built in this order, and the FileLayer
  // constructor already asks bench.dos for its version.
  DosBench bench;
  FileLayer files{bench.dos};
};

TEST_F(DirSearchTest, TheProbeFindsTheStartupFileAsAnOrdinaryFileOnly) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::int32_t count;
  };
  const std::string probe = "AUTOEXEC.BAT";
  // Read-only and archive files still count as ordinary; hidden files, system files and folders do
  // not. The lambdas run only inside the loop, after the drive has been cleared.
  const Case cases[] = {
      {"absent", [] {}, 0},
      {"ordinary, lower-case host name", [&] { Make("autoexec.bat"); }, 1},
      {"read-only by mode",
       [&] {
         Make(probe);
         chmod(bench.OnC(probe).c_str(), 0444);
       },
       1},
      {"read-only by attribute",
       [&] {
         Make(probe);
         Mark(probe, "0x1");
       },
       1},
      {"archive",
       [&] {
         Make(probe);
         Mark(probe, "0x20");
       },
       1},
      {"hidden",
       [&] {
         Make(probe);
         Mark(probe, "0x2");
       },
       0},
      {"system",
       [&] {
         Make(probe);
         Mark(probe, "0x4");
       },
       0},
      {"a folder", [&] { std::filesystem::create_directory(bench.OnC(probe)); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both spellings go, since on a case-sensitive host they are two different files. remove_all
    // also takes away a folder and accepts a path that is absent.
    std::filesystem::remove_all(bench.OnC("autoexec.bat"));
    std::filesystem::remove_all(bench.OnC(probe));
    c.make();
    EXPECT_EQ(Count("C:\\AUTOEXEC.BAT"), c.count);
    // Starts a new search after the count has used up its own. The name comes back in upper case
    // even when the host file is lower-case.
    EXPECT_EQ(FindFirstMatch(files, "c:\\autoexec.bat"), c.count ? probe : "");
  }
}

TEST_F(DirSearchTest, CountsWhatAPatternMatches) {
  for (const char* name : {"A.BAT", "B.BAT", "C.TXT", "NOEXT", "DOS/X.BAT", "DOS/Y.SYS"}) {
    std::filesystem::create_directories(std::filesystem::path(bench.OnC(name)).parent_path());
    Make(name);
  }
  Make("H.BAT");
  // H.BAT and the folder D.BAT both fit *.BAT by name; only their attributes keep that count at 2.
  Mark("H.BAT", "0x2");
  std::filesystem::create_directory(bench.OnC("D.BAT"));
  const std::pair<const char*, std::int32_t> cases[] = {
      {"C:\\*.BAT", 2},
      {"c:\\*.bat", 2},
      {"C:\\?.*", 3},
      {"C:\\*.*", 4},
      {"C:\\", 4},
      {"C:", 4},
      {"", 4},
      {"C:\\DOS", 0},
      {"C:\\DOS\\", 2},
      {"C:/dos/", 2},
      {"C:\\DOS\\..\\", 4},
      {"C:\\NODIR\\X.BAT", 0},
      {"C:\\NODIR\\", 0},
  };
  for (const auto& [spec, count] : cases) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(Count(spec), count);
  }
}

TEST_F(DirSearchTest, OneRequestMoreThanTheEntriesCounted) {
  Make("A.BAT");
  Make("B.BAT");
  EXPECT_EQ(Count("C:\\*.BAT"), 2);
  EXPECT_EQ(bench.dos.CallsOf(DosOp::kFindFirst).size(), 1u);
  // The first FindNext gives B.BAT and the second gives nothing, which is what ends the loop in
  // CountMatches.
  EXPECT_EQ(bench.dos.CallsOf(DosOp::kFindNext).size(), 2u);
  EXPECT_EQ(bench.dos.CallsOf(DosOp::kFindFirst)[0].name, "C:\\*.BAT");
  EXPECT_FALSE(files.search_active);
}

TEST_F(DirSearchTest, FindNextWithoutASearchIsAnIllegalFunctionCall) {
  EXPECT_EQ(RaisedBy([&] { FindNextMatch(files); }), ErrorNumber::kIllegalFunctionCall);
  Make("A.BAT");
  EXPECT_EQ(FindFirstMatch(files, "C:\\A.BAT"), "A.BAT");
  // The empty answer also clears search_active, so the request after it is an error and not a
  // second empty result.
  EXPECT_EQ(FindNextMatch(files), "");
  EXPECT_EQ(RaisedBy([&] { FindNextMatch(files); }), ErrorNumber::kIllegalFunctionCall);
  // A first request without a match leaves no search active either.
  EXPECT_EQ(FindFirstMatch(files, "C:\\NONE.BAT"), "");
  EXPECT_EQ(RaisedBy([&] { FindNextMatch(files); }), ErrorNumber::kIllegalFunctionCall);
}

TEST_F(DirSearchTest, FileWorkBetweenTwoRequestsLeavesTheSearchAlone) {
  for (const char* name : {"A.BAT", "B.BAT", "C.BAT", "GONE.TMP"}) Make(name);
  EXPECT_EQ(FindFirstMatch(files, "C:\\*.BAT"), "A.BAT");
  // Opening and closing a channel makes other DOS calls in the middle of the search. The position
  // survives because the search has its own area, which FindNextMatch sets again before it asks.
  OpenChannel(files, "C:\\NEW.BAT", 1, ChannelMode::kWriting);
  CloseChannels(files, {1});
  EXPECT_EQ(FindNextMatch(files), "B.BAT");
  EXPECT_EQ(FindNextMatch(files), "C.BAT");
}

TEST_F(DirSearchTest, RefusedNamesAndMissingOrUnreadyDrives) {
  EXPECT_EQ(RaisedBy([&] { Count("C:\\A,B.BAT"); }), ErrorNumber::kBadFileName);
  EXPECT_EQ(RaisedBy([&] { Count("C:\\A+B.BAT"); }), ErrorNumber::kBadFileName);
  // A drive is looked up at its first use, so each case is a run of its own.
  for (const auto& [folder, error] :
       {std::pair{std::string(), ErrorNumber::kDeviceUnavailable},
        std::pair{bench.OnC("no-disk"), ErrorNumber::kDiskNotReady}}) {
    DosBench run;
    // An empty folder setting means there is no such drive; a folder that does not exist means a
    // drive without a disk.
    run.variables["BOOTLINE_DRIVE_C"] = folder;
    FileLayer layer{run.dos};
    EXPECT_EQ(RaisedBy([&] { CountMatches(layer, "C:\\AUTOEXEC.BAT"); }), error);
    // The name is prepared before the search starts, so a failed drive test must leave no
    // FindFirst call.
    EXPECT_TRUE(run.dos.CallsOf(DosOp::kFindFirst).empty());
  }
}

TEST_F(DirSearchTest, ARefusedSearchIsEmptyButACriticalConditionIsAnError) {
  Make("A.BAT");
  Make("B.BAT");
  bench.dos.FailCall(DosOp::kFindFirst, 1, DosStatus::Error(DosError::kPathNotFound));
  EXPECT_EQ(Count("C:\\*.BAT"), 0);
  // Call numbers run on from the start of the bench: the count above made FindFirst call 1, so the
  // next one is call 2.
  bench.dos.FailCall(DosOp::kFindFirst, 2, DosStatus::Critical(CriticalCondition::kDriveNotReady));
  EXPECT_EQ(RaisedBy([&] { Count("C:\\*.BAT"); }), ErrorNumber::kDiskNotReady);
  // Neither earlier count got as far as FindNext, so its first call is still to come. FindFirst
  // succeeds here and the error strikes halfway through the count.
  bench.dos.FailCall(DosOp::kFindNext, 1, DosStatus::Critical(CriticalCondition::kDataError));
  EXPECT_EQ(RaisedBy([&] { Count("C:\\*.BAT"); }), ErrorNumber::kDeviceIoError);
}

}  // namespace
}  // namespace bootline
