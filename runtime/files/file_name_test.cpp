/*
 * Checks how PrepareFileName turns a name as typed into a full, upper-case 8.3 path, and which
 * error it raises when it cannot. The order of its work shows in the results: the drive is tested
 * first, then the current directory is put in front of a relative name, and only then are the
 * characters read one by one. The drive folder and the current directory are therefore set before
 * the first call that needs them.
 */
#include "runtime/files/file_name.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/files/file_layer.h"
#include "testing/channel_checks.h"
#include "testing/fault_dos.h"

namespace bootline {
namespace {

using test::DosBench;
using test::DosOp;
using test::RaisedBy;

struct PreparedCase {
  std::string name;
  std::string prepared;
  // True only for a wildcard in the last component of the prepared text.
  bool has_wildcard;
};

class PrepareFileNameTest : public ::testing::Test {
 protected:
  PreparedName Prepare(std::string_view name) { return PrepareFileName(files, name); }
  // Gives the error number raised, or nothing when the name is accepted; the prepared name is
  // thrown away.
  std::optional<ErrorNumber> ErrorOf(std::string_view name) {
    return RaisedBy([&] { PrepareFileName(files, name); });
  }

  // Built before the layer, whose constructor calls into bench.dos.
  DosBench bench;
  FileLayer files{bench.dos};
};

TEST_F(PrepareFileNameTest, MakesNamesFullUpperCaseAndEightDotThree) {
  // The ninth name character brings its own dot: ABCDEFGHIJKL becomes ABCDEFGH.IJK and the L is
  // dropped. The asterisk in SOMEFILE.TXT* is a fourth extension character, so it is dropped too
  // and no wildcard is left. Bytes above 7Fh pass through unchanged.
  const PreparedCase cases[] = {
      {"C:\\AUTOEXEC.BAT", "C:\\AUTOEXEC.BAT", false},
      {"c:\\autoexec.bat", "C:\\AUTOEXEC.BAT", false},
      {"c:autoexec.bat", "C:\\AUTOEXEC.BAT", false},
      {"autoexec.bat", "C:\\AUTOEXEC.BAT", false},
      {"\\dos\\x", "C:\\DOS\\X", false},
      {"C:", "C:\\", false},
      {"", "C:\\", false},
      {"C:\\DOS\\", "C:\\DOS\\", false},
      {"C:/dos/x.bat", "C:/DOS/X.BAT", false},
      {"C:\\ABCDEFGHI", "C:\\ABCDEFGH.I", false},
      {"C:\\ABCDEFGHIJKL", "C:\\ABCDEFGH.IJK", false},
      {"C:\\LONGDIRNAME\\X", "C:\\LONGDIRN.AME\\X", false},
      {"C:\\FILE.TEXT", "C:\\FILE.TEX", false},
      {"C:\\FOO.", "C:\\FOO.", false},
      {"C:\\DOS\\..\\AUTOEXEC.BAT", "C:\\AUTOEXEC.BAT", false},
      {"C:\\A\\B\\..\\..\\C", "C:\\C", false},
      {"C:\\DOS\\..", "C:\\", false},
      {"C:\\.\\DOS\\.\\X", "C:\\DOS\\X", false},
      {"C:\\DOS/..\\X", "C:\\X", false},
      {"C:\\*.BAT", "C:\\*.BAT", true},
      {"C:\\AUTOEXEC.?AT", "C:\\AUTOEXEC.?AT", true},
      {"C:\\D*S\\X.BAT", "C:\\D*S\\X.BAT", false},
      {"C:\\SOMEFILE.TXT*", "C:\\SOMEFILE.TXT", false},
      {"C:\\del\x7F", "C:\\DEL\x7F", false},
      {"C:\\\xE9t\xC9", "C:\\\xE9T\xC9", false},
  };
  for (const PreparedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops here if the name is refused, as Prepare below would otherwise throw out of the loop.
    ASSERT_EQ(ErrorOf(c.name), std::nullopt);
    const PreparedName prepared = Prepare(c.name);
    EXPECT_EQ(prepared.text, c.prepared);
    EXPECT_EQ(prepared.has_wildcard, c.has_wildcard);
  }
}

TEST_F(PrepareFileNameTest, RefusesCharactersAndDotsWithBadFileName) {
  // ABCDEFGHI.TXT fails because the ninth letter has already put in a dot, which makes the typed
  // one the second. C:\.. fails because the root has no parent, and .PROFILE because a leading dot
  // may only belong to "." or "..". The 01h literal is split so that the B is not read as a hex
  // digit, and the NUL case needs its length of 6 to reach past the NUL.
  const std::string refused[] = {
      "C:\\A,B",
      "C:\\A+B",
      "C:\\A\x01"
      "B",
      std::string("C:\\A\0B", 6),
      "C:\\A\tB",
      "C:\\A\"B",
      "C:\\A;B",
      "C:\\A<B",
      "C:\\A=B",
      "C:\\A>B",
      "C:\\A[B",
      "C:\\A]B",
      "C:\\A|B",
      "C:\\A:B",
      "C:\\X.TAR.GZ",
      "C:\\ABCDEFGHI.TXT",
      "C:\\..",
      "C:..",
      "C:\\...",
      "C:\\.PROFILE",
      "C:\\..X",
      "C:\\A\\...\\B",
      "..\\X",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorOf(name), ErrorNumber::kBadFileName);
  }
}

TEST_F(PrepareFileNameTest, TakesAtMost129PreparedCharacters) {
  std::string path = "C:\\";
  // Each part is exactly eight letters and a separator, so no dot is inserted: 3 + 13 * 9 = 120.
  for (int i = 0; i < 13; ++i) path += "DIRECTRY\\";
  ASSERT_EQ(path.size(), 120u);
  // Nine more characters reach the limit exactly; the next line makes it 130.
  EXPECT_EQ(Prepare(path + "ABCDE.EFG").text.size(), 129u);
  EXPECT_EQ(ErrorOf(path + "ABCDEF.EFG"), ErrorNumber::kBadFileName);
  // The limit is on what is prepared: an inserted dot counts, dropped
  // extension characters do not.
  EXPECT_EQ(ErrorOf(path + "ABCDEFGHI"), ErrorNumber::kBadFileName);
  EXPECT_EQ(Prepare(path + "ABCDE.EFGHIJKLMNOP").text, path + "ABCDE.EFG");
}

TEST_F(PrepareFileNameTest, PutsTheCurrentDirectoryInFront) {
  // Given without a drive or outer backslashes; preparation adds both separators.
  bench.dos.SetCurrentDirectory("DOS\\UTIL");
  EXPECT_EQ(Prepare("c:x.bat").text, "C:\\DOS\\UTIL\\X.BAT");
  EXPECT_EQ(Prepare("C:").text, "C:\\DOS\\UTIL\\");
  // The parent step works on the joined path, so it removes UTIL, which the caller never typed.
  EXPECT_EQ(Prepare("..\\x.bat").text, "C:\\DOS\\X.BAT");
  EXPECT_EQ(Prepare("C:\\X.BAT").text, "C:\\X.BAT");
  EXPECT_EQ(Prepare("C:/X.BAT").text, "C:/X.BAT");
}

TEST_F(PrepareFileNameTest, TheCurrentDirectoryCountsTowardsTheLength) {
  // The directory is copied as it is, without being cut to 8.3, so one part of 120 letters is
  // accepted.
  bench.dos.SetCurrentDirectory(std::string(120, 'D'));
  EXPECT_EQ(Prepare("ABC").text.size(), 3u + 120u + 1u + 3u);
  // 3 + 120 + 1 + 6 is 130, one too many.
  EXPECT_EQ(ErrorOf("ABCDEF"), ErrorNumber::kBadFileName);
}

TEST_F(PrepareFileNameTest, AMissingDriveIsDeviceUnavailableBeforeAnyCharacterCheck) {
  EXPECT_EQ(ErrorOf("D:\\AUTOEXEC.BAT"), ErrorNumber::kDeviceUnavailable);
  // The comma would be kBadFileName on a drive that exists.
  EXPECT_EQ(ErrorOf("d:\\A,B"), ErrorNumber::kDeviceUnavailable);
  EXPECT_EQ(ErrorOf("1:X"), ErrorNumber::kDeviceUnavailable);
  // Still takes effect because only drives D and 1 have been looked up so far.
  bench.variables["BOOTLINE_DRIVE_C"] = "";
  EXPECT_EQ(ErrorOf("C:\\AUTOEXEC.BAT"), ErrorNumber::kDeviceUnavailable);
  EXPECT_EQ(ErrorOf("AUTOEXEC.BAT"), ErrorNumber::kDeviceUnavailable);
}

TEST_F(PrepareFileNameTest, ADriveFolderThatIsNotThereIsNotReady) {
  bench.variables["BOOTLINE_DRIVE_C"] = bench.OnC("no-such-folder");
  EXPECT_EQ(ErrorOf("C:\\AUTOEXEC.BAT"), ErrorNumber::kDiskNotReady);
}

TEST_F(PrepareFileNameTest, ARefusedCurrentDirectoryIsDeviceUnavailable) {
  bench.dos.FailEveryCall(DosOp::kCurrentDirectory, DosStatus::Error(DosError::kInvalidDrive));
  EXPECT_EQ(ErrorOf("AUTOEXEC.BAT"), ErrorNumber::kDeviceUnavailable);
  // A path from the root does not ask for the current directory, so the refusal does not touch it.
  EXPECT_EQ(Prepare("C:\\AUTOEXEC.BAT").text, "C:\\AUTOEXEC.BAT");
}

TEST_F(PrepareFileNameTest, CriticalConditionsOfTheDriveTestGoThroughTheTable) {
  bench.dos.FailCall(DosOp::kDriveExists, 1, DosStatus::Critical(CriticalCondition::kUnknownMedia));
  EXPECT_EQ(ErrorOf("C:\\X"), ErrorNumber::kDiskMediaError);
  // The path above began at the root, so the first request for the current directory is still to
  // come.
  bench.dos.FailCall(DosOp::kCurrentDirectory, 1,
                     DosStatus::Critical(CriticalCondition::kDriveNotReady));
  EXPECT_EQ(ErrorOf("X"), ErrorNumber::kDiskNotReady);
}

TEST_F(PrepareFileNameTest, ReportsTheCallersSite) {
  const CallSite site = CallSite::current();
  // The two failures take different routes to the site: a refused character raises directly, a
  // missing drive through RaiseDosFailure.
  const auto error = test::RunErrorOf([&] { PrepareFileName(files, "C:\\A,B", site); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->where, LocationOf(site));
  const auto missing = test::RunErrorOf([&] { PrepareFileName(files, "Q:X", site); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->where, LocationOf(site));
}

}  // namespace
}  // namespace bootline
