/*
 * Drives HostDos against real host folders: a test lays out files, makes the DOS services over
 * them, issues DOS calls, then checks both the DOS answers and what the host folder holds
 * afterwards. The fixture's dir_ serves as drive C unless a test names another folder in
 * variables_, which is done before MakeDos(). A replacement goes from CreateReplacement through
 * WriteText to CommitReplacements, and only that last call changes what stands under the DOS name;
 * Close abandons it instead. Statuses are compared as Describe text, so a mismatch prints as
 * words. Two tests fork, one because the working directory belongs to the whole process, the other
 * because a lease needs a holder that is another process.
 */
#include "dos/host/host_dos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>

#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/host_dos_fixture.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {
namespace {

// The files a run locks.
constexpr std::array<std::string_view, 2> kHeldFiles = {"C:\\AUTOEXEC.BAT", "C:\\AUTOEXEC.ZOR"};

using HostDriveTest = HostDosTest;

// The host file is lower case and the DOS name upper case, so reading it shows that the drive is
// mapped and that names are matched without regard to case.
TEST_F(HostDriveTest, UnsetDriveCIsTheWorkingDirectoryAtItsRoot) {
  WriteFileBytes(dir_.Join("file.txt"), "from the working directory");
  HostDos dos = MakeDos();
  EXPECT_EQ(dos.CurrentDrive(), 'C');
  EXPECT_EQ(Describe(dos.DriveExists('C')), "ok");
  DosResult<std::string> current = dos.CurrentDirectory('C');
  EXPECT_EQ(Describe(current.status), "ok");
  // The root is answered as an empty string, with no drive letter and no leading backslash.
  EXPECT_EQ(current.value, "");
  EXPECT_EQ(ReadThrough(dos, "C:\\FILE.TXT"), "from the working directory");
}

// The file in the working directory is there to be missed: a variable set to an empty value must
// not fall back to that directory as an unset one does.
TEST_F(HostDriveTest, EmptyVariableMeansThereIsNoSuchDrive) {
  WriteFileBytes(dir_.Join("file.txt"), "x");
  variables_["BOOTLINE_DRIVE_C"] = "";
  HostDos dos = MakeDos();
  const std::string invalid = Describe(DosError::kInvalidDrive);
  EXPECT_EQ(Describe(dos.DriveExists('C')), invalid);
  EXPECT_EQ(Describe(dos.CurrentDirectory('C').status), invalid);
  EXPECT_EQ(Describe(dos.Open("C:\\FILE.TXT").status), invalid);
  EXPECT_EQ(Describe(dos.CreateReplacement("C:\\NEW.TXT", "").status), invalid);
  EXPECT_EQ(Describe(dos.FindFirst("C:\\*.*", FileAttributes::kNormal)), invalid);
  EXPECT_TRUE(PathExists(dir_.Join("file.txt")));
  // The refusal has to come before anything is made on the host, so the name must not exist even
  // as an empty file.
  EXPECT_FALSE(PathExists(dir_.Join("NEW.TXT")));
}

// Two folders count as no disk: a path that does not exist, and one that exists but names a plain
// file. Both must answer as a critical condition, not as an invalid drive or a missing file.
TEST_F(HostDriveTest, FolderThatIsNotThereIsADriveWithNoDiskInIt) {
  WriteFileBytes(dir_.Join("plain-file"), "");
  for (const std::string& folder : {dir_.Join("missing"), dir_.Join("plain-file")}) {
    SCOPED_TRACE(folder);
    variables_["BOOTLINE_DRIVE_C"] = folder;
    HostDos dos = MakeDos();
    const std::string not_ready = Describe(CriticalCondition::kDriveNotReady);
    EXPECT_EQ(Describe(dos.DriveExists('C')), not_ready);
    EXPECT_EQ(Describe(dos.Open("C:\\FILE.TXT").status), not_ready);
    EXPECT_EQ(Describe(dos.CreateReplacement("C:\\NEW.TXT", "").status), not_ready);
    EXPECT_EQ(Describe(dos.FindFirst("C:\\*.*", FileAttributes::kNormal)), not_ready);
    // Critical conditions are numbered from 13h in the extended error, so drive not ready,
    // condition 2, gives 13h + 2 = 15h.
    EXPECT_EQ(dos.LastExtendedError(), ExtendedError(0x15));  // 13h + drive not ready
    // DOS keeps the current directory in memory: no disk is needed for it.
    EXPECT_EQ(Describe(dos.CurrentDirectory('C').status), "ok");
  }
}

// Runs in a child process because chdir acts on the whole process and would pull the folder from
// under the other tests. The child's verdict travels back as its exit status, since a failed
// expectation recorded in the child would never reach the parent's test result.
TEST_F(HostDriveTest, RemovedWorkingDirectoryIsADriveWithNoDiskInIt) {
  // The shell stood in a folder that was then removed: drive C is still
  // there, with no disk in it, never "no such drive".
  const std::string gone = dir_.Join("gone");
  std::filesystem::create_directory(gone);
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("BOOTLINE_DRIVE_C");
    // The order matters: the child first stands in the folder and then removes it, which leaves it
    // a working directory that no longer has a name.
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(90);
    HostDos dos = HostDos::FromEnvironment();
    const DosStatus drive = dos.DriveExists('C');
    const DosStatus open = dos.Open("C:\\AUTOEXEC.BAT").status;
    const bool not_ready = drive.critical == CriticalCondition::kDriveNotReady &&
                           open.critical == CriticalCondition::kDriveNotReady;
    // _exit leaves without running destructors or exit handlers, so the child cannot clean up
    // things the parent still uses, nor flush output buffered before the fork a second time. Both
    // calls not ready gives 0; otherwise an invalid drive gives 91 and anything else 92.
    _exit(not_ready ? 0 : drive.error == DosError::kInvalidDrive ? 91 : 92);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit; a child killed by a signal stops the
  // test here instead of being read as a code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no removed folder, 91: no such drive, 92: other";
}

// Besides letters with no variable, the loop tries two characters that are no letters at all. '@'
// comes just before 'A' in ASCII, so a drive index worked out as letter - 'A' would be -1 for it.
TEST_F(HostDriveTest, OtherLettersExistOnlyWhereTheirVariableNamesAFolder) {
  std::filesystem::create_directory(dir_.Join("d"));
  WriteFileBytes(dir_.Join("d/on-d.txt"), "drive d");
  variables_["BOOTLINE_DRIVE_D"] = dir_.Join("d");
  HostDos dos = MakeDos();
  EXPECT_EQ(Describe(dos.DriveExists('D')), "ok");
  EXPECT_EQ(ReadThrough(dos, "D:\\ON-D.TXT"), "drive d");
  // The file is on drive D only, so a miss on C shows that the drives do not share a folder.
  EXPECT_EQ(Describe(dos.Open("C:\\ON-D.TXT").status), Describe(DosError::kFileNotFound));
  for (char letter : {'A', 'E', 'Z', '1', '@'}) {
    EXPECT_EQ(Describe(dos.DriveExists(letter)), Describe(DosError::kInvalidDrive)) << letter;
  }
  EXPECT_EQ(Describe(dos.Open("E:\\X.TXT").status), Describe(DosError::kInvalidDrive));
}

using HostNameTest = HostDosTest;

// Folders as well as files are matched without regard to case, in the request and on the host, and
// a forward slash separates components just as a backslash does, even when both are mixed in one
// name.
TEST_F(HostNameTest, ComponentsAreFoundWhateverTheirHostCase) {
  std::filesystem::create_directories(dir_.Join("Dos/util"));
  WriteFileBytes(dir_.Join("Dos/util/Notes.Txt"), "notes");
  WriteFileBytes(dir_.Join("autoexec.bat"), "@echo off");
  HostDos dos = MakeDos();
  EXPECT_EQ(ReadThrough(dos, "C:\\AUTOEXEC.BAT"), "@echo off");
  EXPECT_EQ(ReadThrough(dos, "C:\\DOS\\UTIL\\NOTES.TXT"), "notes");
  EXPECT_EQ(ReadThrough(dos, "C:/DOS/UTIL/NOTES.TXT"), "notes");
  EXPECT_EQ(ReadThrough(dos, "C:\\DOS/util\\notes.txt"), "notes");
  EXPECT_EQ(ReadThrough(dos, "C:AUTOEXEC.BAT"), "@echo off");  // from the current directory
}

// The answer depends on where the name fails: a missing last component is a missing file, while a
// missing or unusable folder before it is a missing path. A doubled backslash makes an empty
// component in the middle and so counts as a bad path. A wildcard or a bare root names no file to
// open, hence file not found.
TEST_F(HostNameTest, MissingFilesAndFoldersAnswerAsDosAnswers) {
  std::filesystem::create_directory(dir_.Join("dos"));
  WriteFileBytes(dir_.Join("file.txt"), "");
  HostDos dos = MakeDos();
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
    EXPECT_EQ(Describe(dos.Open(c.name).status), Describe(c.answer)) << c.name;
    // For an ordinary error the extended error carries the same number as the status, and it must
    // follow each failing call rather than keep the first one.
    EXPECT_EQ(dos.LastExtendedError(), ExtendedError(std::uint8_t(c.answer))) << c.name;
  }
}

// Each rejected name breaks the 8.3 form in its own way: a base of more than eight characters, two
// dots, nothing before the dot, or a space. They are hidden outright and not shortened, so asking
// for the first eight characters, as in LONGFILE.TXT, finds nothing either.
TEST_F(HostNameTest, HostNamesDosCannotHoldAreNotSeen) {
  for (const char* name : {"longfilename.txt", "a.tar.gz", ".profile", "with space", "ok.txt"}) {
    WriteFileBytes(dir_.Join(name), "x");
  }
  std::filesystem::create_directory(dir_.Join("longfolder"));
  WriteFileBytes(dir_.Join("longfolder/inner.txt"), "x");
  HostDos dos = MakeDos();
  // The mask lets hidden, system and folder entries through, so that a name absent from the
  // listing is absent because of its form and not because of its attributes.
  const FileAttributes all =
      FileAttributes::kHidden | FileAttributes::kSystem | FileAttributes::kDirectory;
  EXPECT_EQ(Listing(dos, "C:\\*.*", all), std::vector<std::string>{"OK.TXT"});
  EXPECT_EQ(Describe(dos.Open("C:\\LONGFILE.TXT").status), Describe(DosError::kFileNotFound));
  EXPECT_EQ(Describe(dos.Open("C:\\LONGFOLD\\INNER.TXT").status),
            Describe(DosError::kPathNotFound));
  EXPECT_EQ(Describe(dos.Open("C:\\.PROFILE").status), Describe(DosError::kFileNotFound));
}

// The parent folder really holds secret.txt, so a name that climbed out would find it. Dot
// components answer path not found for opening, replacing and searching alike, and also when the
// name starts from the current directory, as C:.. does.
TEST_F(HostNameTest, NothingOutsideTheDriveFolderCanBeReached) {
  std::filesystem::create_directory(dir_.Join("drive"));
  WriteFileBytes(dir_.Join("secret.txt"), "outside");
  variables_["BOOTLINE_DRIVE_C"] = dir_.Join("drive");
  HostDos dos = MakeDos();
  for (const char* name : {"C:\\..\\SECRET.TXT", "C:\\.\\..\\SECRET.TXT", "C:..\\SECRET.TXT"}) {
    EXPECT_EQ(Describe(dos.Open(name).status), Describe(DosError::kPathNotFound)) << name;
    EXPECT_EQ(Describe(dos.CreateReplacement(name, "").status), Describe(DosError::kPathNotFound))
        << name;
  }
  EXPECT_EQ(Describe(dos.FindFirst("C:\\..\\*.*", FileAttributes::kNormal)),
            Describe(DosError::kPathNotFound));
  EXPECT_EQ(ReadFileBytes(dir_.Join("secret.txt")), "outside");
}

// Several host entries can share one DOS name, and reading and listing must agree on a single one.
// FOO.TXT wins because it is the all upper-case spelling; Bar.txt wins over bar.txt because byte
// 42h sorts before 62h. The listing shows the DOS name once. Removing the winner while the same
// HostDos lives brings up the other, so the choice must not outlast the entry it was made for.
TEST_F(HostNameTest, EntriesDifferingOnlyInCasePickTheUpperCaseOneElseTheFirstByByte) {
  WriteFileBytes(dir_.Join("foo.txt"), "lower");
  WriteFileBytes(dir_.Join("FOO.TXT"), "upper");
  WriteFileBytes(dir_.Join("Foo.txt"), "mixed");
  WriteFileBytes(dir_.Join("bar.txt"), "lower");
  WriteFileBytes(dir_.Join("Bar.txt"), "mixed");
  HostDos dos = MakeDos();
  EXPECT_EQ(ReadThrough(dos, "C:\\FOO.TXT"), "upper");
  EXPECT_EQ(ReadThrough(dos, "C:\\BAR.TXT"), "mixed");  // 'B' sorts before 'b'
  EXPECT_EQ(Listing(dos, "C:\\*.*"), (std::vector<std::string>{"BAR.TXT", "FOO.TXT"}));
  std::filesystem::remove(dir_.Join("Bar.txt"));
  EXPECT_EQ(ReadThrough(dos, "C:\\BAR.TXT"), "lower");  // the twin now shows
}

// Replace returns void because a failing ASSERT leaves the function with a plain return; such a
// failure ends only the helper, and the calling test runs on. HostNames looks at the host folder
// directly, so it also shows the temporary names that a DOS listing leaves out.
class HostReplacementTest : public HostDosTest {
 protected:
  /// Replaces `name` with `text` through `dos`: made, written, committed.
  static void Replace(HostDos& dos, const std::string& name, const std::string& text,
                      const std::string& model = "") {
    DosResult<DosHandle> made = dos.CreateReplacement(name, model);
    ASSERT_EQ(Describe(made.status), "ok") << name;
    // A short count is how a full disk shows in a DOS write, with the status still ok, so the
    // count is what gets compared.
    EXPECT_EQ(WriteText(dos, made.value, text).value, text.size());
    EXPECT_EQ(Describe(dos.CommitReplacements(std::array{made.value})), "ok") << name;
  }
  /// The host names in the drive's root, sorted.
  std::vector<std::string> HostNames(const std::string& folder = "") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Join(folder))) {
      names.push_back(entry.path().filename().string());
    }
    // The order of a directory iterator is unspecified. Sorting by byte puts names with a leading
    // dot first, then upper case, then lower case, and the expected lists are written in that
    // order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(HostReplacementTest, NewFilesAppearUnderTheirUpperCaseDosNameAtTheCommit) {
  std::filesystem::create_directory(dir_.Join("Sub"));
  HostDos dos = MakeDos();
  DosResult<DosHandle> made = dos.CreateReplacement("C:\\AUTOEXEC.ZOR", "");
  ASSERT_EQ(Describe(made.status), "ok");
  EXPECT_EQ(WriteText(dos, made.value, "backup").value, 6u);
  // Until the commit the file stands under a name no DOS name matches.
  EXPECT_TRUE(Listing(dos, "C:\\*.*").empty());
  // Two entries stand here, the folder Sub and the temporary file; '.' sorts before 'S', so the
  // temporary one is at index 0.
  ASSERT_EQ(HostNames().size(), 2u);
  EXPECT_TRUE(HostNames()[0].starts_with(".bootline-")) << HostNames()[0];
  EXPECT_EQ(Describe(dos.CommitReplacements(std::array{made.value})), "ok");
  // A successful commit uses the handle up, so a second commit of it is refused as an invalid
  // handle.
  EXPECT_EQ(Describe(dos.CommitReplacements(std::array{made.value})),
            Describe(DosError::kInvalidHandle));
  Replace(dos, "c:\\sub\\new.txt", "new");
  // A trailing dot means an empty extension, and the host file gets the name without the dot.
  Replace(dos, "C:\\PLAIN.", "plain");
  EXPECT_EQ(HostNames(), (std::vector<std::string>{"AUTOEXEC.ZOR", "PLAIN", "Sub"}));
  EXPECT_EQ(ReadFileBytes(dir_.Join("AUTOEXEC.ZOR")), "backup");
  EXPECT_EQ(ReadFileBytes(dir_.Join("Sub/NEW.TXT")), "new");
}

// The file a replacement must take out of its place is the file the run
// read there, as it was when the run opened it: a write after the open and
// before the replacement is made is still seen at the commit.
TEST_F(HostReplacementTest, TheFileReplacedIsTheFileAsTheRunOpenedIt) {
  WriteFileBytes(dir_.Join("A.BAT"), "old\r\n");
  HostDos dos = MakeDos();
  // This read is the open that counts: the later commit compares the file on disk with what was
  // seen here, not with what stood there when the replacement was made.
  EXPECT_EQ(ReadThrough(dos, "C:\\A.BAT"), "old\r\n");
  WriteFileBytes(dir_.Join("A.BAT"), "edited by another program\r\n");
  DosResult<DosHandle> made = dos.CreateReplacement("C:\\A.BAT", "");
  ASSERT_EQ(Describe(made.status), "ok");
  WriteText(dos, made.value, "old\r\nX\r\n");
  // The commit must refuse and leave the other program's edit in place; going ahead would lose it
  // without a word.
  EXPECT_EQ(Describe(dos.CommitReplacements(std::array{made.value})),
            Describe(DosError::kFileChanged));
  EXPECT_EQ(ReadFileBytes(dir_.Join("A.BAT")), "edited by another program\r\n");
}

// The bytes read so far reach the replacement whole, whatever their count:
// one byte, a page and one, a whole file.
TEST_F(HostReplacementTest, TheBytesReadSoFarAreCopiedWhole) {
  // The text is a running alphabet so that a shifted or repeated piece shows. The period 26 does
  // not divide 4096 (157 * 26 = 4082), so the second page does not start with the same letter as
  // the first.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += char('A' + i % 26);
  WriteFileBytes(dir_.Join("FROM.TXT"), text);
  for (const std::size_t count : {std::size_t(1), std::size_t(2), std::size_t(4097), text.size()}) {
    SCOPED_TRACE(count);
    HostDos dos = MakeDos();
    DosResult<DosHandle> from = dos.Open("C:\\FROM.TXT");
    // The first pass creates TO.TXT and the later ones replace it, so both ways of committing a
    // copy are covered.
    DosResult<DosHandle> to = dos.CreateReplacement("C:\\TO.TXT", "");
    ASSERT_TRUE(from.ok() && to.ok());
    std::vector<std::uint8_t> buffer(count);
    // How far this handle has read decides how much is copied: after a read of 4097 bytes,
    // CopyReadBytes must give the first 4097 bytes of the file, not the rest.
    ASSERT_EQ(dos.Read(from.value, buffer).value, count);
    EXPECT_EQ(Describe(dos.CopyReadBytes(from.value, to.value)), "ok");
    EXPECT_EQ(Describe(dos.CommitReplacements(std::array{to.value})), "ok");
    EXPECT_EQ(dos.Close(from.value).ok(), true);
    EXPECT_EQ(ReadFileBytes(dir_.Join("TO.TXT")), text.substr(0, count));
  }
}

TEST_F(HostReplacementTest, TheTargetStaysAsItWasUntilTheCommitAndKeepsItsHostName) {
  WriteFileBytes(dir_.Join("autoexec.zor"), "old backup");
  HostDos dos = MakeDos();
  DosResult<DosHandle> made = dos.CreateReplacement("C:\\AUTOEXEC.ZOR", "");
  ASSERT_EQ(Describe(made.status), "ok");
  EXPECT_EQ(WriteText(dos, made.value, "new").value, 3u);
  // CommitFile takes the bytes written so far but does not put the file in its place: the old
  // backup must still be read right after it.
  EXPECT_EQ(Describe(dos.CommitFile(made.value)), "ok");
  EXPECT_EQ(ReadFileBytes(dir_.Join("autoexec.zor")), "old backup");
  EXPECT_EQ(Describe(dos.CommitReplacements(std::array{made.value})), "ok");
  EXPECT_EQ(ReadFileBytes(dir_.Join("autoexec.zor")), "new");
  // An existing entry lends its own spelling to the replacement. Using the upper-case DOS name
  // here would leave two files that differ only in case.
  EXPECT_EQ(HostNames(), std::vector<std::string>{"autoexec.zor"});
}

// Covers both ways a replacement ends without a commit: closed by the caller, or still open when
// HostDos is destroyed. The inner block ends before the checks so that the destructor has run, and
// the name list shows that no temporary file outlives either.
TEST_F(HostReplacementTest, AReplacementClosedOrLeftOpenIsAbandoned) {
  WriteFileBytes(dir_.Join("KEEP.TXT"), "kept");
  {
    HostDos dos = MakeDos();
    DosResult<DosHandle> closed = dos.CreateReplacement("C:\\KEEP.TXT", "");
    WriteText(dos, closed.value, "lost");
    EXPECT_EQ(Describe(dos.Close(closed.value)), "ok");
    DosResult<DosHandle> left = dos.CreateReplacement("C:\\KEEP.TXT", "");
    WriteText(dos, left.value, "lost too");
  }
  EXPECT_EQ(ReadFileBytes(dir_.Join("KEEP.TXT")), "kept");
  EXPECT_EQ(HostNames(), std::vector<std::string>{"KEEP.TXT"});
}

// Three kinds of refusal are told apart. A file that exists but may not be written, or a folder,
// is access denied; a file marked hidden or system answers as not found; a name that is no valid
// 8.3 name, or whose folder is missing, is a bad path. Open answers a wildcard with file not
// found, so the two calls differ there.
TEST_F(HostReplacementTest, OnlyAnOrdinaryFileThatMayBeWrittenIsReplaced) {
  WriteFileBytes(dir_.Join("ro.txt"), "r");
  WriteFileBytes(dir_.Join("mode.txt"), "m");
  std::filesystem::permissions(dir_.Join("mode.txt"), std::filesystem::perms::owner_read);
  WriteFileBytes(dir_.Join("hid.txt"), "h");
  WriteFileBytes(dir_.Join("sys.txt"), "s");
  std::filesystem::create_directory(dir_.Join("folder"));
  SetDosAttrib(dir_.Join("ro.txt"), "0x1");
  SetDosAttrib(dir_.Join("hid.txt"), "0x2");
  SetDosAttrib(dir_.Join("sys.txt"), "0x4");
  HostDos dos = MakeDos();
  const struct {
    const char* name;
    DosError answer;
  } cases[] = {
      {"C:\\RO.TXT", DosError::kAccessDenied},
      {"C:\\MODE.TXT", DosError::kAccessDenied},
      {"C:\\FOLDER", DosError::kAccessDenied},
      {"C:\\HID.TXT", DosError::kFileNotFound},
      {"C:\\SYS.TXT", DosError::kFileNotFound},
      {"C:\\*.BAT", DosError::kPathNotFound},
      {"C:\\A?.BAT", DosError::kPathNotFound},
      {"C:\\A.TAR.GZ", DosError::kPathNotFound},
      {"C:\\", DosError::kPathNotFound},
      {"C:\\LONGNAME1.TXT", DosError::kPathNotFound},
      {"C:\\NODIR\\X.TXT", DosError::kPathNotFound},
  };
  // Taken before the refused calls and compared after them, to show that a refusal leaves no
  // temporary file behind.
  const std::vector<std::string> before = HostNames();
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(dos.CreateReplacement(c.name, "").status), Describe(c.answer)) << c.name;
  }
  EXPECT_EQ(HostNames(), before);
}

TEST_F(HostReplacementTest, ANewFileKeepsTheModeOfTheFileItReplacesOrOfItsModel) {
  WriteFileBytes(dir_.Join("AUTOEXEC.BAT"), "a");
  WriteFileBytes(dir_.Join("AUTOEXEC.ZOR"), "z");
  ::chmod(dir_.Join("AUTOEXEC.BAT").c_str(), 0640);
  ::chmod(dir_.Join("AUTOEXEC.ZOR").c_str(), 0604);
  HostDos dos = MakeDos();
  // With both an old file and a model the new mode is what the two have in common: 0640 & 0604 =
  // 0600. The next call has no old file, so the model's 0640 is taken as it is.
  Replace(dos, "C:\\AUTOEXEC.ZOR", "new z", "C:\\AUTOEXEC.BAT");
  Replace(dos, "C:\\NEW.ZOR", "new", "C:\\AUTOEXEC.BAT");
  // With no model, the host's usual mode: 0666 less the umask, never more.
  const mode_t umask_before = ::umask(027);
  Replace(dos, "C:\\PLAIN.TXT", "plain");
  ::umask(umask_before);
  const auto mode = [this](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat(dir_.Join(name).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits, so an unwanted one of those would show too.
    return st.st_mode & 07777;
  };
  // The old backup let others read what the start-up file shuts them out of:
  // the new one takes the start-up file's mode, less what the old one lacked.
  EXPECT_EQ(mode("AUTOEXEC.ZOR"), 0600u);
  EXPECT_EQ(mode("NEW.ZOR"), 0640u);
  EXPECT_EQ(mode("PLAIN.TXT"), 0640u);
  // Every file written is marked for archiving, as DOS marks it.
  char value[16] = {};
  // getxattr adds no terminating zero and answers -1 on failure. The string is therefore built
  // from the length, with -1 raised to 0, so a missing attribute compares as an empty string
  // instead of asking for a huge size.
  const ssize_t length =
      ::getxattr(dir_.Join("NEW.ZOR").c_str(), "user.DOSATTRIB", value, sizeof value);
  EXPECT_EQ(std::string(value, std::size_t(std::max<ssize_t>(length, 0))), "0x20");
}

// Three links are tried: one to a file in the drive, one out of it, and one to nothing. The first
// is readable and listed, and replacing it changes the target while the link stays. The other two
// are invisible to DOS, and creating a file of that name replaces the link itself, so neither the
// outside file nor the missing target is touched.
TEST_F(HostReplacementTest, LinksInsideTheDriveAreFollowedOthersAreReplacedThemselves) {
  const ScopedTempDir outside;
  WriteFileBytes(outside.Join("secret.txt"), "outside");
  std::filesystem::create_directory(dir_.Join("real"));
  WriteFileBytes(dir_.Join("real/TARGET.TXT"), "old target");
  std::filesystem::create_symlink("real/TARGET.TXT", dir_.Join("INSIDE.TXT"));
  std::filesystem::create_symlink(outside.Join("secret.txt"), dir_.Join("OUTSIDE.TXT"));
  std::filesystem::create_symlink("nowhere.txt", dir_.Join("DANGLING.TXT"));
  HostDos dos = MakeDos();
  EXPECT_EQ(ReadThrough(dos, "C:\\INSIDE.TXT"), "old target");
  for (const char* name : {"C:\\OUTSIDE.TXT", "C:\\DANGLING.TXT"}) {
    EXPECT_EQ(Describe(dos.Open(name).status), Describe(DosError::kFileNotFound)) << name;
  }
  EXPECT_EQ(Listing(dos, "C:\\*.*"), std::vector<std::string>{"INSIDE.TXT"});
  Replace(dos, "C:\\INSIDE.TXT", "new target");
  Replace(dos, "C:\\OUTSIDE.TXT", "new outside");
  Replace(dos, "C:\\DANGLING.TXT", "new dangling");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Join("INSIDE.TXT")));
  EXPECT_EQ(ReadFileBytes(dir_.Join("real/TARGET.TXT")), "new target");
  // The new file is put in place in the target's own folder, so that folder too must be free of
  // temporary files afterwards.
  EXPECT_EQ(HostNames("real"), std::vector<std::string>{"TARGET.TXT"});
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.Join("OUTSIDE.TXT")));
  EXPECT_EQ(ReadFileBytes(dir_.Join("OUTSIDE.TXT")), "new outside");
  EXPECT_EQ(ReadFileBytes(outside.Join("secret.txt")), "outside");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.Join("DANGLING.TXT")));
  EXPECT_FALSE(PathExists(dir_.Join("nowhere.txt")));
}

// "/x/drive2/F" begins with the text "/x/drive" without being beneath
// /x/drive: a link naming it leads out of the drive, not to "2/F" in it.
TEST_F(HostReplacementTest, AnAbsoluteLinkToAFolderNamedLikeTheDrivePlusMoreLeadsOut) {
  // The canonical path is used so that the absolute text in the links begins with the drive's real
  // path, with no link in between that could change the comparison.
  const std::string drive = std::filesystem::canonical(dir_.path()).string() + "/drive";
  std::filesystem::create_directories(drive + "/2");
  std::filesystem::create_directory(drive + "2");
  WriteFileBytes(drive + "2/F.TXT", "beside the drive");
  // This is the decoy: cutting "/x/drive" off "/x/drive2/F.TXT" as plain text leaves "2/F.TXT",
  // which exists in the drive, so a wrong match would open this file instead of failing.
  WriteFileBytes(drive + "/2/F.TXT", "in the drive");
  std::filesystem::create_symlink(drive + "2/F.TXT", drive + "/BESIDE.TXT");
  std::filesystem::create_symlink(drive + "/2/F.TXT", drive + "/INSIDE.TXT");
  variables_["BOOTLINE_DRIVE_C"] = drive;
  HostDos dos = MakeDos();
  EXPECT_EQ(Describe(dos.Open("C:\\BESIDE.TXT").status), Describe(DosError::kFileNotFound));
  EXPECT_EQ(ReadThrough(dos, "C:\\INSIDE.TXT"), "in the drive");
}

// Following this link would make the file being read the target of its own backup. With
// AUTOEXEC.BAT open under its own name, the replacement must take the place of the link, though a
// link inside the drive is otherwise followed.
TEST_F(HostReplacementTest, ALinkToAFileReadUnderAnotherNameIsNotFollowed) {
  WriteFileBytes(dir_.Join("AUTOEXEC.BAT"), "lines");
  std::filesystem::create_symlink("AUTOEXEC.BAT", dir_.Join("AUTOEXEC.ZOR"));
  HostDos dos = MakeDos();
  DosResult<DosHandle> reading = dos.Open("C:\\AUTOEXEC.BAT");
  ASSERT_EQ(Describe(reading.status), "ok");
  Replace(dos, "C:\\AUTOEXEC.ZOR", "copy");
  EXPECT_EQ(Describe(dos.Close(reading.value)), "ok");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.Join("AUTOEXEC.ZOR")));
  EXPECT_EQ(ReadFileBytes(dir_.Join("AUTOEXEC.ZOR")), "copy");
  EXPECT_EQ(ReadFileBytes(dir_.Join("AUTOEXEC.BAT")), "lines");
}

// Both names share one inode, so writing in place would change both. A replacement is a new file
// put under one name, which leaves the other name with the old content.
TEST_F(HostReplacementTest, AHardLinkedTwinKeepsItsContent) {
  WriteFileBytes(dir_.Join("AUTOEXEC.BAT"), "lines");
  std::filesystem::create_hard_link(dir_.Join("AUTOEXEC.BAT"), dir_.Join("AUTOEXEC.ZOR"));
  HostDos dos = MakeDos();
  Replace(dos, "C:\\AUTOEXEC.ZOR", "copy");
  EXPECT_EQ(ReadFileBytes(dir_.Join("AUTOEXEC.BAT")), "lines");
  EXPECT_EQ(ReadFileBytes(dir_.Join("AUTOEXEC.ZOR")), "copy");
}

// The replacement must land on the same entry that reading would pick, the upper-case one, and
// leave the lower-case twin alone.
TEST_F(HostReplacementTest, OnlyTheChosenTwinIsReplaced) {
  WriteFileBytes(dir_.Join("AUTOEXEC.BAT"), "upper");
  WriteFileBytes(dir_.Join("autoexec.bat"), "lower");
  HostDos dos = MakeDos();
  Replace(dos, "C:\\AUTOEXEC.BAT", "new");
  EXPECT_EQ(ReadFileBytes(dir_.Join("AUTOEXEC.BAT")), "new");
  EXPECT_EQ(ReadFileBytes(dir_.Join("autoexec.bat")), "lower");
}

TEST_F(HostReplacementTest, AHeldDriveMakesOthersWaitAndLosesWhatDeadHoldersLeft) {
  WriteFileBytes(dir_.Join(".bootline-999999999.AUTOEXEC.BAT"), "left by a killed run");
  std::filesystem::create_directory(dir_.Join(".bootline-folder"));
  // Files of the user's own that only begin like a replacement's name stay.
  for (const char* own : {".bootline-settings", ".bootline-12", ".bootline-12.", ".bootline-.X"}) {
    // Set beside the leftover above, which has digits, a dot and a file name after the prefix,
    // each of these lacks a part: no digits, no dot, nothing after the dot, or nothing before it.
    // The folder stays as well.
    WriteFileBytes(dir_.Join(own), "the user's");
  }
  HostDos dos = MakeDos();
  ASSERT_EQ(Describe(dos.LockFiles(kHeldFiles)), "ok");
  // The leftover is gone as soon as LockFiles returns, while this run still holds the lock.
  EXPECT_EQ(HostNames(), (std::vector<std::string>{".bootline-.X", ".bootline-12", ".bootline-12.",
                                                   ".bootline-folder", ".bootline-settings"}));
  // Another holder (a lock of its own on the folder) waits until it is let go.
  std::atomic<bool> held_by_other = false;
  // A second HostDos in the same process must still be kept out, so the lock has to belong to the
  // instance and not to the process as a whole.
  HostDos other = MakeDos();
  std::thread waiting([&] {
    held_by_other = other.LockFiles(kHeldFiles).ok();
    other.UnlockFiles();
  });
  // Gives the thread time to reach the lock. A slow machine can only make the next check pass
  // without proving much; it cannot make it fail wrongly.
  usleep(200 * 1000);
  EXPECT_FALSE(held_by_other) << "the second holder did not wait";
  dos.UnlockFiles();
  // Joining before the last check makes sure that the second LockFiles has returned once the first
  // holder let go.
  waiting.join();
  EXPECT_TRUE(held_by_other);
}

// Another program's write lease (Samba's for a client's oplock, Wine's)
// holds every open of the file back until its holder answers the break, as
// it holds back any reader's: a read, and the hold a run takes before it
// replaces the file, wait for it and go on.
int g_leased[2] = {-1, -1};
// The write end of a pipe to the parent. It is a global, like the leased descriptors, because a
// signal handler is given no context of its own.
int g_broken = -1;

// Runs as a signal handler, so it keeps to fcntl and write, which may be called there. Giving up a
// lease is what lets the blocked open in the other process go on. A descriptor still at -1 only
// makes fcntl fail.
void LetGoOnBreak(int) {
  for (const int fd : g_leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  [[maybe_unused]] const ssize_t told = ::write(g_broken, "b", 1);
}

TEST_F(HostReplacementTest, AFileUnderAnotherProgramsLeaseIsReadOnceItsHolderLetsGo) {
  const std::array paths{dir_.Join("AUTOEXEC.BAT"), dir_.Join("OTHER.TXT")};
  for (const std::string& path : paths) WriteFileBytes(path, "lines\r\n");
  // One pipe carries the child's word that it holds the leases, the other its word that a break
  // reached it.
  int ready[2];
  int broken[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(broken), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The holder lets go of both leases at the first break it is told of.
    ::close(ready[0]);
    ::close(broken[0]);
    g_broken = broken[1];
    struct sigaction on_break {};
    on_break.sa_handler = LetGoOnBreak;
    ::sigaction(SIGIO, &on_break, nullptr);
    char answer = 'y';
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // A write lease is granted only while nobody else has the file open, so the child takes both
      // before the parent makes its HostDos. One refusal is enough to answer 'n' and have the test
      // skipped.
      g_leased[i] = ::open(paths[i].c_str(), O_RDONLY);
      if (::fcntl(g_leased[i], F_SETLEASE, F_WRLCK) != 0) answer = 'n';
    }
    [[maybe_unused]] const ssize_t told = ::write(ready[1], &answer, 1);
    // pause returns after each handled signal, hence the loop. The child must live on, since its
    // leases would end with it and nothing would be left to wait for.
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  ::close(broken[1]);
  char answer = 'n';
  // Blocks until the child has tried for both leases. If the child died first, the closed pipe
  // gives 0 bytes and the test stops here.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  if (answer == 'y') {
    HostDos dos = MakeDos();
    // The kernel holds this open back and signals the child; it returns only after the handler has
    // given up the lease.
    const DosResult<DosHandle> opened = dos.Open("C:\\OTHER.TXT");
    EXPECT_TRUE(opened.ok()) << Describe(opened.status);
    EXPECT_TRUE(dos.LockFiles(kHeldFiles).ok());
    char told = 0;
    EXPECT_EQ(::read(broken[0], &told, 1), 1) << "the holder was never told of a break";
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(broken[0]);
  // The skip comes after the child has been killed and reaped, because GTEST_SKIP returns at once
  // and would otherwise leave it running.
  if (answer != 'y') GTEST_SKIP() << "no write lease to be had here";
  for (const std::string& path : paths) EXPECT_EQ(ReadFileBytes(path), "lines\r\n");
}

using HostHandleTest = HostDosTest;

// Handles 0 to 4 are the standard devices DOS opens for a program, so the first file gets 5. One
// file opened twice gets two handles, a freed handle is invalid until given out again, and the
// lowest free one is given first.
TEST_F(HostHandleTest, HandlesStartAtFiveAndFreedOnesAreGivenAgain) {
  WriteFileBytes(dir_.Join("a.txt"), "a");
  HostDos dos = MakeDos();
  DosResult<DosHandle> first = dos.Open("C:\\A.TXT");
  DosResult<DosHandle> second = dos.Open("C:\\A.TXT");
  EXPECT_EQ(first.value, DosHandle(5));
  EXPECT_EQ(second.value, DosHandle(6));
  EXPECT_EQ(Describe(dos.Close(first.value)), "ok");
  EXPECT_EQ(Describe(dos.Close(first.value)), Describe(DosError::kInvalidHandle));
  EXPECT_EQ(dos.Open("C:\\A.TXT").value, DosHandle(5));
}

TEST_F(HostHandleTest, HandlesRunOutAsDosHandlesDo) {
  WriteFileBytes(dir_.Join("a.txt"), "a");
  HostDos dos = MakeDos();
  std::vector<DosHandle> handles;
  DosStatus last = DosStatus::Ok();
  // The bound of 1000 only ends the loop should the limit never come; the expected count is 254 -
  // 5 + 1 = 250.
  while (last.ok() && handles.size() < 1000) {
    DosResult<DosHandle> opened = dos.Open("C:\\A.TXT");
    last = opened.status;
    if (opened.ok()) handles.push_back(opened.value);
  }
  EXPECT_EQ(Describe(last), Describe(DosError::kTooManyOpenFiles));
  EXPECT_EQ(handles.size(), 250u);  // 5 to 254
  // Frees one from the middle, handle 5 + 7 = 12, to show that the gap is found again and not just
  // the end of the table.
  EXPECT_EQ(Describe(dos.Close(handles[7])), "ok");
  EXPECT_EQ(dos.Open("C:\\A.TXT").value, handles[7]);
}

// 1000 bytes through a buffer of 512 come as 512, then 488, then 0. The end of the file is a count
// of 0 with an ok status, so callers must look at the count and not wait for an error.
TEST_F(HostHandleTest, ReadsComeInPiecesAndEndWithZero) {
  WriteFileBytes(dir_.Join("big.dat"), std::string(1000, 'x'));
  HostDos dos = MakeDos();
  DosResult<DosHandle> handle = dos.Open("C:\\BIG.DAT");
  std::uint8_t buffer[512];
  EXPECT_EQ(dos.Read(handle.value, buffer).value, 512u);
  EXPECT_EQ(dos.Read(handle.value, buffer).value, 488u);
  DosResult<std::size_t> end = dos.Read(handle.value, buffer);
  EXPECT_EQ(Describe(end.status), "ok");
  EXPECT_EQ(end.value, 0u);
}

// Using an open handle the wrong way is access denied, while a number that was never given out is
// an invalid handle. The file keeps its content because the replacement is closed without a
// commit.
TEST_F(HostHandleTest, HandlesOnlyDoWhatTheyWereOpenedFor) {
  WriteFileBytes(dir_.Join("file.txt"), "keep");
  HostDos dos = MakeDos();
  const std::string denied = Describe(DosError::kAccessDenied);
  DosResult<DosHandle> reading = dos.Open("C:\\FILE.TXT");
  EXPECT_EQ(Describe(WriteText(dos, reading.value, "x").status), denied);
  DosResult<DosHandle> writing = dos.CreateReplacement("C:\\FILE.TXT", "");
  std::uint8_t buffer[16];
  EXPECT_EQ(Describe(dos.Read(writing.value, buffer).status), denied);
  EXPECT_EQ(Describe(dos.Read(DosHandle(99), buffer).status), Describe(DosError::kInvalidHandle));
  EXPECT_EQ(Describe(WriteText(dos, DosHandle(99), "x").status),
            Describe(DosError::kInvalidHandle));
  EXPECT_EQ(Describe(dos.Close(reading.value)), "ok");
  EXPECT_EQ(Describe(dos.Close(writing.value)), "ok");
  EXPECT_EQ(ReadFileBytes(dir_.Join("file.txt")), "keep");
}

}  // namespace
}  // namespace bootline::test
