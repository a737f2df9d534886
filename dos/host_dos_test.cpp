/*
 * Runs HostDos against real folders in a temporary directory and compares its DOS answers with
 * what the host then holds. Most tests put files under dir_, call MakeDos, act through DOS paths,
 * and then check both the returned status and the host files. Where a drive needs another folder,
 * variables_ is changed before MakeDos, so that the new HostDos starts with it. The suite names
 * are aliases of one fixture and serve only to group the tests.
 */
#include "dos/host_dos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/host_dos_fixture.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {
namespace {

using HostDriveTest = HostDosTest;

TEST_F(HostDriveTest, UnsetDriveCIsTheWorkingDirectoryAtItsRoot) {
  WriteFileBytes(dir_.Join("file.txt"), "from the working directory");
  HostDos dos = MakeDos();
  EXPECT_EQ(dos.CurrentDrive(), 'C');
  EXPECT_EQ(Describe(dos.DriveExists('C')), "ok");
  DosResult<std::string> current = dos.CurrentDirectory('C');
  EXPECT_EQ(Describe(current.status), "ok");
  // At the root the current directory is an empty string, with no drive letter and no backslash.
  EXPECT_EQ(current.value, "");
  EXPECT_EQ(ReadThrough(dos, "C:\\FILE.TXT"), "from the working directory");
}

TEST_F(HostDriveTest, EmptyVariableMeansThereIsNoSuchDrive) {
  WriteFileBytes(dir_.Join("file.txt"), "x");
  // Set but empty is not the same as unset: it takes drive C away, while an unset variable falls
  // back to the working directory.
  variables_["BOOTLINE_DRIVE_C"] = "";
  HostDos dos = MakeDos();
  const std::string invalid = Describe(DosError::kInvalidDrive);
  EXPECT_EQ(Describe(dos.DriveExists('C')), invalid);
  EXPECT_EQ(Describe(dos.CurrentDirectory('C').status), invalid);
  EXPECT_EQ(Describe(dos.Open("C:\\FILE.TXT", OpenAccess::kRead).status), invalid);
  EXPECT_EQ(Describe(dos.Create("C:\\NEW.TXT", FileAttributes::kNormal).status), invalid);
  EXPECT_EQ(Describe(dos.FindFirst("C:\\*.*", FileAttributes::kNormal)), invalid);
  EXPECT_EQ(Describe(dos.Delete("C:\\FILE.TXT")), invalid);
  // The working directory still holds its file and has gained none, so the refused calls did not
  // fall back to it.
  EXPECT_TRUE(PathExists(dir_.Join("file.txt")));
  EXPECT_FALSE(PathExists(dir_.Join("NEW.TXT")));
}

TEST_F(HostDriveTest, FolderThatIsNotThereIsADriveWithNoDiskInIt) {
  WriteFileBytes(dir_.Join("plain-file"), "");
  // A path that is missing and a path that is a plain file must give the same answer: the drive
  // letter is known, but no folder stands behind it.
  for (const std::string& folder : {dir_.Join("missing"), dir_.Join("plain-file")}) {
    SCOPED_TRACE(folder);
    variables_["BOOTLINE_DRIVE_C"] = folder;
    HostDos dos = MakeDos();
    const std::string not_ready = Describe(CriticalCondition::kDriveNotReady);
    EXPECT_EQ(Describe(dos.DriveExists('C')), not_ready);
    EXPECT_EQ(Describe(dos.Open("C:\\FILE.TXT", OpenAccess::kRead).status), not_ready);
    EXPECT_EQ(Describe(dos.Create("C:\\NEW.TXT", FileAttributes::kNormal).status), not_ready);
    EXPECT_EQ(Describe(dos.FindFirst("C:\\*.*", FileAttributes::kNormal)), not_ready);
    EXPECT_EQ(Describe(dos.Delete("C:\\FILE.TXT")), not_ready);
    // The failed Delete just above set this code: 0x13 plus 2 for a drive that is not ready gives
    // 0x15.
    EXPECT_EQ(dos.LastExtendedError(), ExtendedError(0x15));  // 13h + drive not ready
    // DOS keeps the current directory in memory: no disk is needed for it.
    EXPECT_EQ(Describe(dos.CurrentDirectory('C').status), "ok");
  }
}

TEST_F(HostDriveTest, RemovedWorkingDirectoryIsADriveWithNoDiskInIt) {
  // The shell stood in a folder that was then removed: drive C is still
  // there, with no disk in it, never "no such drive".
  const std::string gone = dir_.Join("gone");
  std::filesystem::create_directory(gone);
  // The working directory belongs to the whole process, so a child enters and removes the folder
  // while the test process keeps its own.
  const pid_t pid = fork();
  if (pid == 0) {
    // Without the variable, FromEnvironment has to take drive C from the working directory, which
    // is the case under test.
    unsetenv("BOOTLINE_DRIVE_C");
    // The order matters: once the folder is removed, chdir could no longer enter it. Exit code 90
    // means that this setup failed and HostDos was never tried.
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(90);
    HostDos dos = HostDos::FromEnvironment();
    const DosStatus drive = dos.DriveExists('C');
    const DosStatus open = dos.Open("C:\\AUTOEXEC.BAT", OpenAccess::kRead).status;
    const bool not_ready = drive.critical == CriticalCondition::kDriveNotReady &&
                           open.critical == CriticalCondition::kDriveNotReady;
    // _exit ends the child without running destructors or exit handlers, so the fixture's cleanup
    // stays with the parent. The code tells the parent which case occurred: 0 when both calls said
    // not ready, 91 when the drive was reported as invalid, 92 for anything else.
    _exit(not_ready ? 0 : drive.error == DosError::kInvalidDrive ? 91 : 92);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here; WEXITSTATUS has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no removed folder, 91: no such drive, 92: other";
}

TEST_F(HostDriveTest, OtherLettersExistOnlyWhereTheirVariableNamesAFolder) {
  std::filesystem::create_directory(dir_.Join("d"));
  WriteFileBytes(dir_.Join("d/on-d.txt"), "drive d");
  variables_["BOOTLINE_DRIVE_D"] = dir_.Join("d");
  HostDos dos = MakeDos();
  EXPECT_EQ(Describe(dos.DriveExists('D')), "ok");
  EXPECT_EQ(ReadThrough(dos, "D:\\ON-D.TXT"), "drive d");
  // The file exists on D only. Drive C exists too, so the answer is a missing file and not an
  // invalid drive.
  EXPECT_EQ(Describe(dos.Open("C:\\ON-D.TXT", OpenAccess::kRead).status),
            Describe(DosError::kFileNotFound));
  // Besides letters with no variable, this tries a digit and '@', the character just before 'A',
  // to test the edge of the letter range.
  for (char letter : {'A', 'E', 'Z', '1', '@'}) {
    EXPECT_EQ(Describe(dos.DriveExists(letter)), Describe(DosError::kInvalidDrive)) << letter;
  }
  EXPECT_EQ(Describe(dos.Open("E:\\X.TXT", OpenAccess::kRead).status),
            Describe(DosError::kInvalidDrive));
}

using HostNameTest = HostDosTest;

TEST_F(HostNameTest, ComponentsAreFoundWhateverTheirHostCase) {
  std::filesystem::create_directories(dir_.Join("Dos/util"));
  WriteFileBytes(dir_.Join("Dos/util/Notes.Txt"), "notes");
  WriteFileBytes(dir_.Join("autoexec.bat"), "@echo off");
  HostDos dos = MakeDos();
  EXPECT_EQ(ReadThrough(dos, "C:\\AUTOEXEC.BAT"), "@echo off");
  EXPECT_EQ(ReadThrough(dos, "C:\\DOS\\UTIL\\NOTES.TXT"), "notes");
  // Slashes and backslashes both separate components, and the next line mixes them in one path.
  EXPECT_EQ(ReadThrough(dos, "C:/DOS/UTIL/NOTES.TXT"), "notes");
  EXPECT_EQ(ReadThrough(dos, "C:\\DOS/util\\notes.txt"), "notes");
  EXPECT_EQ(ReadThrough(dos, "C:AUTOEXEC.BAT"), "@echo off");  // from the current directory
}

TEST_F(HostNameTest, MissingFilesAndFoldersAnswerAsDosAnswers) {
  std::filesystem::create_directory(dir_.Join("dos"));
  WriteFileBytes(dir_.Join("file.txt"), "");
  HostDos dos = MakeDos();
  // The position of the fault picks the error. If the folders resolve and the last component does
  // not name a file, as with NOPE.TXT, a wildcard or the bare root, it is file not found. If a
  // component before the last is no folder, it is path not found; the doubled backslash counts as
  // such a component, with an empty name.
  const struct {
    const char* name;
    DosError answer;
  } cases[] = {
      {"C:\\NOPE.TXT", DosError::kFileNotFound},
      {"C:\\DOS\\NOPE.TXT", DosError::kFileNotFound},
      {"C:\\NODIR\\X.TXT", DosError::kPathNotFound},
      {"C:\\FILE.TXT\\X.TXT", DosError::kPathNotFound},  // a file is no folder
      {"C:\\DOS\\\\FILE.TXT", DosError::kPathNotFound},
      {"C:\\*.TXT", DosError::kFileNotFound},
      {"C:\\", DosError::kFileNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(dos.Open(c.name, OpenAccess::kRead).status), Describe(c.answer)) << c.name;
    // A failed call also records its error for LastExtendedError, under the same number as the
    // plain error.
    EXPECT_EQ(dos.LastExtendedError(), ExtendedError(std::uint8_t(c.answer))) << c.name;
  }
}

TEST_F(HostNameTest, HostNamesDosCannotHoldAreNotSeen) {
  // Only ok.txt fits a name of up to eight characters with an extension of up to three. The others
  // have too long a base name, two dots, nothing before the dot, or a space.
  for (const char* name : {"longfilename.txt", "a.tar.gz", ".profile", "with space", "ok.txt"}) {
    WriteFileBytes(dir_.Join(name), "x");
  }
  std::filesystem::create_directory(dir_.Join("longfolder"));
  WriteFileBytes(dir_.Join("longfolder/inner.txt"), "x");
  HostDos dos = MakeDos();
  // The search asks for hidden, system and directory entries as well, so a name missing from the
  // listing was left out for its form and not for its attributes.
  const FileAttributes all =
      FileAttributes::kHidden | FileAttributes::kSystem | FileAttributes::kDirectory;
  EXPECT_EQ(Listing(dos, "C:\\*.*", all), std::vector<std::string>{"OK.TXT"});
  // The names cut to eight characters do not work as aliases. As the last component LONGFILE.TXT
  // is a missing file, while LONGFOLD in a folder's place is a missing path.
  EXPECT_EQ(Describe(dos.Open("C:\\LONGFILE.TXT", OpenAccess::kRead).status),
            Describe(DosError::kFileNotFound));
  EXPECT_EQ(Describe(dos.Open("C:\\LONGFOLD\\INNER.TXT", OpenAccess::kRead).status),
            Describe(DosError::kPathNotFound));
  EXPECT_EQ(Describe(dos.Delete("C:\\.PROFILE")), Describe(DosError::kFileNotFound));
  EXPECT_TRUE(PathExists(dir_.Join(".profile")));
}

TEST_F(HostNameTest, NothingOutsideTheDriveFolderCanBeReached) {
  std::filesystem::create_directory(dir_.Join("drive"));
  WriteFileBytes(dir_.Join("secret.txt"), "outside");
  variables_["BOOTLINE_DRIVE_C"] = dir_.Join("drive");
  HostDos dos = MakeDos();
  // These try to climb out from the root, through a "." component first, and relative to the
  // current directory, which is the root here.
  for (const char* name : {"C:\\..\\SECRET.TXT", "C:\\.\\..\\SECRET.TXT", "C:..\\SECRET.TXT"}) {
    EXPECT_EQ(Describe(dos.Open(name, OpenAccess::kRead).status), Describe(DosError::kPathNotFound))
        << name;
    EXPECT_EQ(Describe(dos.Delete(name)), Describe(DosError::kPathNotFound)) << name;
    EXPECT_EQ(Describe(dos.Create(name, FileAttributes::kNormal).status),
              Describe(DosError::kPathNotFound))
        << name;
  }
  EXPECT_EQ(Describe(dos.FindFirst("C:\\..\\*.*", FileAttributes::kNormal)),
            Describe(DosError::kPathNotFound));
  // Unchanged content shows that no Delete removed the outside file and no Create emptied it.
  EXPECT_EQ(ReadFileBytes(dir_.Join("secret.txt")), "outside");
}

TEST_F(HostNameTest, EntriesDifferingOnlyInCasePickTheUpperCaseOneElseTheFirstByByte) {
  // These names are separate files only on a host file system that tells upper case from lower
  // case.
  WriteFileBytes(dir_.Join("foo.txt"), "lower");
  WriteFileBytes(dir_.Join("FOO.TXT"), "upper");
  WriteFileBytes(dir_.Join("Foo.txt"), "mixed");
  WriteFileBytes(dir_.Join("bar.txt"), "lower");
  WriteFileBytes(dir_.Join("Bar.txt"), "mixed");
  HostDos dos = MakeDos();
  EXPECT_EQ(ReadThrough(dos, "C:\\FOO.TXT"), "upper");
  EXPECT_EQ(ReadThrough(dos, "C:\\BAR.TXT"), "mixed");  // 'B' sorts before 'b'
  // Twins share one DOS name, so a listing shows that name once: five host files give two entries.
  EXPECT_EQ(Listing(dos, "C:\\*.*"), (std::vector<std::string>{"BAR.TXT", "FOO.TXT"}));
  // Delete removes only the entry that the name currently picks, which is Bar.txt, and leaves
  // bar.txt in place.
  ASSERT_EQ(Describe(dos.Delete("C:\\BAR.TXT")), "ok");
  EXPECT_FALSE(PathExists(dir_.Join("Bar.txt")));
  EXPECT_EQ(ReadThrough(dos, "C:\\BAR.TXT"), "lower");  // the twin now shows
}

using HostCreateTest = HostDosTest;

TEST_F(HostCreateTest, NewFilesGetTheUpperCaseDosName) {
  std::filesystem::create_directory(dir_.Join("Sub"));
  HostDos dos = MakeDos();
  // The second name goes into the existing folder, which keeps its host spelling "Sub", while the
  // new file becomes NEW.TXT. The dot that ends "PLAIN." is dropped.
  for (const char* name : {"C:\\AUTOEXEC.ZOR", "c:\\sub\\new.txt", "C:\\PLAIN."}) {
    DosResult<DosHandle> created = dos.Create(name, FileAttributes::kNormal);
    ASSERT_EQ(Describe(created.status), "ok") << name;
    // Each file gets its own DOS path as content, so the checks below can tell which call made
    // which file.
    EXPECT_EQ(WriteText(dos, created.value, name).value, std::string(name).size());
    EXPECT_EQ(Describe(dos.Close(created.value)), "ok");
  }
  EXPECT_EQ(ReadFileBytes(dir_.Join("AUTOEXEC.ZOR")), "C:\\AUTOEXEC.ZOR");
  EXPECT_EQ(ReadFileBytes(dir_.Join("Sub/NEW.TXT")), "c:\\sub\\new.txt");
  EXPECT_EQ(ReadFileBytes(dir_.Join("PLAIN")), "C:\\PLAIN.");
}

TEST_F(HostCreateTest, CreatingOverAnExistingEntryCutsThatEntry) {
  WriteFileBytes(dir_.Join("autoexec.zor"), "old backup");
  HostDos dos = MakeDos();
  DosResult<DosHandle> created = dos.Create("C:\\AUTOEXEC.ZOR", FileAttributes::kNormal);
  ASSERT_EQ(Describe(created.status), "ok");
  // The old content is gone as soon as Create returns, before anything is written.
  EXPECT_EQ(ReadFileBytes(dir_.Join("autoexec.zor")), "");
  EXPECT_EQ(WriteText(dos, created.value, "new").value, 3u);
  EXPECT_EQ(Describe(dos.Close(created.value)), "ok");
  EXPECT_EQ(ReadFileBytes(dir_.Join("autoexec.zor")), "new");
  // The existing lower-case entry was reused. A second file in upper case would have left two
  // twins for one DOS name.
  EXPECT_FALSE(PathExists(dir_.Join("AUTOEXEC.ZOR")));
}

TEST_F(HostCreateTest, NamesDosCannotHoldAreRefusedAndNothingIsMade) {
  HostDos dos = MakeDos();
  // LONGNAME1 has nine characters, one more than fits. Create answers path not found for wildcards
  // and for the bare root, where Open answers file not found.
  for (const char* name :
       {"C:\\*.BAT", "C:\\A?.BAT", "C:\\A.TAR.GZ", "C:\\", "C:\\LONGNAME1.TXT"}) {
    EXPECT_EQ(Describe(dos.Create(name, FileAttributes::kNormal).status),
              Describe(DosError::kPathNotFound))
        << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(HostCreateTest, AttributesGivenAtCreateAreKept) {
  HostDos dos = MakeDos();
  DosResult<DosHandle> created = dos.Create("C:\\SECRET.SYS", FileAttributes::kHidden);
  ASSERT_EQ(Describe(created.status), "ok");
  EXPECT_EQ(Describe(dos.Close(created.value)), "ok");
  // A hidden file is left out unless the search asks for hidden entries, so this pair of listings
  // shows that the attribute outlived the Close.
  EXPECT_TRUE(Listing(dos, "C:\\*.*").empty());
  EXPECT_EQ(Listing(dos, "C:\\*.*", FileAttributes::kHidden),
            std::vector<std::string>{"SECRET.SYS"});
}

using HostHandleTest = HostDosTest;

TEST_F(HostHandleTest, HandlesStartAtFiveAndFreedOnesAreGivenAgain) {
  WriteFileBytes(dir_.Join("a.txt"), "a");
  HostDos dos = MakeDos();
  DosResult<DosHandle> first = dos.Open("C:\\A.TXT", OpenAccess::kRead);
  DosResult<DosHandle> second = dos.Open("C:\\A.TXT", OpenAccess::kRead);
  EXPECT_EQ(first.value, DosHandle(5));
  EXPECT_EQ(second.value, DosHandle(6));
  EXPECT_EQ(Describe(dos.Close(first.value)), "ok");
  // A closed handle is refused until an open gives its number out again, so closing twice is an
  // error and not a silent success.
  EXPECT_EQ(Describe(dos.Close(first.value)), Describe(DosError::kInvalidHandle));
  // Handle 6 is still open, so the freed 5 is given again before the numbers go on to 7.
  EXPECT_EQ(dos.Open("C:\\A.TXT", OpenAccess::kRead).value, DosHandle(5));
}

TEST_F(HostHandleTest, HandlesRunOutAsDosHandlesDo) {
  WriteFileBytes(dir_.Join("a.txt"), "a");
  HostDos dos = MakeDos();
  std::vector<DosHandle> handles;
  DosStatus last = DosStatus::Ok();
  // The limit of 1000 only ends the loop if opens never fail; the run should stop at the 251st
  // open.
  while (last.ok() && handles.size() < 1000) {
    DosResult<DosHandle> opened = dos.Open("C:\\A.TXT", OpenAccess::kRead);
    last = opened.status;
    if (opened.ok()) handles.push_back(opened.value);
  }
  EXPECT_EQ(Describe(last), Describe(DosError::kTooManyOpenFiles));
  EXPECT_EQ(handles.size(), 250u);  // 5 to 254
  // With the table full, this is the only free number, so the next open has to return it.
  EXPECT_EQ(Describe(dos.Close(handles[7])), "ok");
  EXPECT_EQ(dos.Open("C:\\A.TXT", OpenAccess::kRead).value, handles[7]);
}

TEST_F(HostHandleTest, ReadsComeInPiecesAndEndWithZero) {
  WriteFileBytes(dir_.Join("big.dat"), std::string(1000, 'x'));
  HostDos dos = MakeDos();
  DosResult<DosHandle> handle = dos.Open("C:\\BIG.DAT", OpenAccess::kRead);
  std::uint8_t buffer[512];
  EXPECT_EQ(dos.Read(handle.value, buffer).value, 512u);
  // The second read gets what is left, 1000 - 512 = 488 bytes. A short count is not an error, and
  // only a count of 0 with status ok marks the end.
  EXPECT_EQ(dos.Read(handle.value, buffer).value, 488u);
  DosResult<std::size_t> end = dos.Read(handle.value, buffer);
  EXPECT_EQ(Describe(end.status), "ok");
  EXPECT_EQ(end.value, 0u);
}

TEST_F(HostHandleTest, OpenForWritingKeepsTheContentUntilAnEmptyWriteCutsIt) {
  WriteFileBytes(dir_.Join("file.txt"), "hello world");
  HostDos dos = MakeDos();
  DosResult<DosHandle> handle = dos.Open("C:\\FILE.TXT", OpenAccess::kWrite);
  ASSERT_EQ(Describe(handle.status), "ok");
  // Unlike Create, Open for writing does not empty the file.
  EXPECT_EQ(ReadFileBytes(dir_.Join("file.txt")), "hello world");
  EXPECT_EQ(WriteText(dos, handle.value, "HE").value, 2u);
  // The write lands at the start and replaces two bytes, leaving the other nine in place. It shows
  // on the host before the handle is closed.
  EXPECT_EQ(ReadFileBytes(dir_.Join("file.txt")), "HEllo world");
  // An empty write cuts the file at the current position. That is 2 after writing "HE", so 11
  // bytes become 2. Callers must not send an empty buffer expecting nothing to happen.
  DosResult<std::size_t> cut = WriteText(dos, handle.value, "");
  EXPECT_EQ(Describe(cut.status), "ok");
  EXPECT_EQ(cut.value, 0u);
  EXPECT_EQ(ReadFileBytes(dir_.Join("file.txt")), "HE");
  EXPECT_EQ(Describe(dos.Close(handle.value)), "ok");
  EXPECT_EQ(ReadFileBytes(dir_.Join("file.txt")), "HE");
}

TEST_F(HostHandleTest, SeekToEndMakesWritesAppend) {
  WriteFileBytes(dir_.Join("file.txt"), "abc");
  HostDos dos = MakeDos();
  DosResult<DosHandle> handle = dos.Open("C:\\FILE.TXT", OpenAccess::kWrite);
  // A new handle starts at position 0, so without this seek "def" would replace "abc" instead of
  // following it.
  EXPECT_EQ(Describe(dos.SeekToEnd(handle.value)), "ok");
  EXPECT_EQ(WriteText(dos, handle.value, "def").value, 3u);
  EXPECT_EQ(Describe(dos.Close(handle.value)), "ok");
  EXPECT_EQ(ReadFileBytes(dir_.Join("file.txt")), "abcdef");
  EXPECT_EQ(Describe(dos.SeekToEnd(handle.value)), Describe(DosError::kInvalidHandle));
}

TEST_F(HostHandleTest, HandlesOnlyDoWhatTheyWereOpenedFor) {
  WriteFileBytes(dir_.Join("file.txt"), "keep");
  HostDos dos = MakeDos();
  const std::string denied = Describe(DosError::kAccessDenied);
  DosResult<DosHandle> reading = dos.Open("C:\\FILE.TXT", OpenAccess::kRead);
  EXPECT_EQ(Describe(WriteText(dos, reading.value, "x").status), denied);
  // An empty write would cut the file, so it needs write access just as a write with data does.
  EXPECT_EQ(Describe(WriteText(dos, reading.value, "").status), denied);
  DosResult<DosHandle> writing = dos.Open("C:\\FILE.TXT", OpenAccess::kWrite);
  std::uint8_t buffer[16];
  EXPECT_EQ(Describe(dos.Read(writing.value, buffer).status), denied);
  // Only two handles are open, so 99 names none. That is reported as an invalid handle, apart from
  // the access error for an open handle used the wrong way.
  EXPECT_EQ(Describe(dos.Read(DosHandle(99), buffer).status), Describe(DosError::kInvalidHandle));
  EXPECT_EQ(Describe(WriteText(dos, DosHandle(99), "x").status),
            Describe(DosError::kInvalidHandle));
  EXPECT_EQ(Describe(dos.Close(reading.value)), "ok");
  EXPECT_EQ(Describe(dos.Close(writing.value)), "ok");
  EXPECT_EQ(ReadFileBytes(dir_.Join("file.txt")), "keep");
}

TEST_F(HostHandleTest, DeleteRemovesTheFile) {
  WriteFileBytes(dir_.Join("autoexec.zor"), "backup");
  HostDos dos = MakeDos();
  EXPECT_EQ(Describe(dos.Delete("C:\\AUTOEXEC.ZOR")), "ok");
  EXPECT_FALSE(PathExists(dir_.Join("autoexec.zor")));
  // Deleting a file that is already gone is reported as an error, and a missing folder is told
  // apart from a missing file.
  EXPECT_EQ(Describe(dos.Delete("C:\\AUTOEXEC.ZOR")), Describe(DosError::kFileNotFound));
  EXPECT_EQ(Describe(dos.Delete("C:\\NODIR\\X")), Describe(DosError::kPathNotFound));
}

TEST_F(HostHandleTest, FilesLeftOpenAreClosedWithTheirWrittenBytesKept) {
  {
    // The inner block ends the life of dos with the handle still open, so its destructor has to
    // finish the file before the check below reads it.
    HostDos dos = MakeDos();
    DosResult<DosHandle> created = dos.Create("C:\\LEFT.TXT", FileAttributes::kNormal);
    WriteText(dos, created.value, "left open");
  }
  EXPECT_EQ(ReadFileBytes(dir_.Join("LEFT.TXT")), "left open");
}

}  // namespace
}  // namespace bootline::test
