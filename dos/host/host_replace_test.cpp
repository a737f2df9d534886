#include "dos/host/host_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/host/host_paths.h"
#include "testing/scoped_temp_dir.h"

namespace bootline {
namespace {

using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

HostFd OpenFolder(const ScopedTempDir& dir) {
  // Opened afresh for each replacement, since MakeReplacement takes the handle over and keeps it
  // in the file's place.
  return HostFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Looks with lstat, so a link has a state of its own, not its target's; none when nothing stands
// at the path.
std::optional<FileVersion> StateAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return VersionOf(st);
}

// A replacement of `target` in `dir` that will hold `bytes`, made while
// `replaced` stands there (as the run read it).
OpenHostFile Made(const ScopedTempDir& dir, const std::string& target, std::string_view bytes,
                  std::optional<FileVersion> replaced) {
  DosResult<OpenHostFile> made = MakeReplacement(OpenFolder(dir), RunTag{7, {}, 0},
                                                 {.target_name = target, .replaced = replaced});
  EXPECT_TRUE(made.ok());
  EXPECT_EQ(::write(made.value.fd.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  return std::move(made.value);
}

// Commits `files`, `meddle` doing what another program does once the first
// of them stands in its place; false in `meddled` where it never ran.
DosStatus CommitMeddlingOnce(std::vector<OpenHostFile>& files, bool& meddled,
                             const std::function<void()>& meddle) {
  meddled = false;
  return CommitReplacementFiles(files, {.carry = [](OpenHostFile&) { return DosStatus::Ok(); },
                                        .still_allowed =
                                            [&] {
                                              if (!meddled) {
                                                meddled = true;
                                                meddle();
                                              }
                                              return DosStatus::Ok();
                                            }});
}

DosStatus Commit(std::vector<OpenHostFile>& files) {
  // Both steps agree to everything, so a refusal can only come from the commit's own work.
  return CommitReplacementFiles(files, {.carry = [](OpenHostFile&) { return DosStatus::Ok(); },
                                        .still_allowed = [] { return DosStatus::Ok(); }});
}

TEST(HostReplaceTest, LeftoversAreTheProgramsNamesForTheTargetOnly) {
  struct Case {
    const char* name;
    bool leftover;
  };
  constexpr std::array<Case, 14> kCases = {{
      {".bootline-12.AUTOEXEC.BAT", true},
      {".bootline-12.old.AUTOEXEC.BAT", true},
      {".bootline-12-3.AUTOEXEC.BAT", true},
      {".bootline-12-3.old.AUTOEXEC.BAT", true},
      {".bootline-.AUTOEXEC.BAT", false},
      {".bootline-12-.AUTOEXEC.BAT", false},
      {".bootline--3.AUTOEXEC.BAT", false},
      {".bootline-12-3-4.AUTOEXEC.BAT", false},
      {".bootline-1x.AUTOEXEC.BAT", false},
      {".bootline-12.AUTOEXEC.ZOR", false},
      {".bootline-16.notes.txt", false},
      {".bootline-12.XAUTOEXEC.BAT", false},
      {".bootline-12.old.XAUTOEXEC.BAT", false},
      {"AUTOEXEC.BAT", false},
  }};
  for (const Case& c : kCases)
    EXPECT_EQ(IsLeftoverOf(c.name, "AUTOEXEC.BAT"), c.leftover) << c.name;
  EXPECT_TRUE(IsLeftoverOf(ReplacementName(RunTag{12, {}, 0}, 3, "X.BAT"), "X.BAT"));
  EXPECT_TRUE(IsLeftoverOf(SecondName(RunTag{12, {}, 0}, 0, "X.BAT"), "X.BAT"));
}

// Something that is no file of the program's under its names stays, and
// the replacement takes the next names of the form.
TEST(HostReplaceTest, ThingsUnderTheRunsNamesStayAndTheNextNamesAreTaken) {
  ScopedTempDir dir;
  // Each obstacle uses up one serial: the FIFO holds the own name of serial 0, the directory the
  // second name of serial 1, and the dangling link the own name of serial 2, where an exclusive
  // create does not follow it. Serial 3 is the first with both names free.
  ASSERT_EQ(::mkfifo(dir.Join(".bootline-7.X.BAT").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Join(".bootline-7-1.old.X.BAT").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", dir.Join(".bootline-7-2.X.BAT").c_str()), 0);
  OpenHostFile made = Made(dir, "X.BAT", "new\r\n", std::nullopt);
  EXPECT_EQ(made.replacing->own_name, ".bootline-7-3.X.BAT");
  EXPECT_EQ(made.replacing->second_name, ".bootline-7-3.old.X.BAT");
  std::vector<OpenHostFile> files;
  files.push_back(std::move(made));
  ASSERT_TRUE(Commit(files).ok());
  EXPECT_EQ(ReadFileBytes(dir.Join("X.BAT")), "new\r\n");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.Join(".bootline-7.X.BAT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(dir.Join(".bootline-7-1.old.X.BAT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::lstat(dir.Join(".bootline-7-2.X.BAT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The commit takes out of each place only the file the run read there:
// another program's file put there since is given back its place, and what
// the commit placed before it is taken back.
TEST(HostReplaceTest, AFileReplacedSinceItWasReadIsPutBackWithEverythingPlaced) {
  struct Case {
    const char* what;
    bool backup_stood;
    // What another program does to the start-up file after the run read it.
    void (*meddle)(const ScopedTempDir&);
  };
  // The first two cases leave another regular file or other contents under A.BAT, the third leaves
  // nothing to swap with, and the last leaves a link, which must be judged itself and not
  // followed.
  const std::array<Case, 4> kCases = {{
      {"renamed over", true,
       [](const ScopedTempDir& d) {
         WriteFileBytes(d.Join("edit.tmp"), "edited\r\n");
         ASSERT_EQ(::rename(d.Join("edit.tmp").c_str(), d.Join("A.BAT").c_str()), 0);
       }},
      {"written in place", true,
       [](const ScopedTempDir& d) { WriteFileBytes(d.Join("A.BAT"), "edited and longer\r\n"); }},
      {"removed", false, [](const ScopedTempDir& d) { ::unlink(d.Join("A.BAT").c_str()); }},
      {"a link put there", false,
       [](const ScopedTempDir& d) {
         ASSERT_EQ(::symlink("/etc/passwd", d.Join("new.lnk").c_str()), 0);
         ASSERT_EQ(::rename(d.Join("new.lnk").c_str(), d.Join("A.BAT").c_str()), 0);
       }},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    WriteFileBytes(dir.Join("A.BAT"), "old\r\n");
    if (c.backup_stood) WriteFileBytes(dir.Join("A.ZOR"), "older\r\n");
    const std::optional<FileVersion> startup = StateAt(dir.Join("A.BAT"));
    std::vector<OpenHostFile> files;
    // The backup goes first, so it is already in place when the start-up file is refused and has
    // to be taken back.
    files.push_back(Made(dir, "A.ZOR", "old\r\n", StateAt(dir.Join("A.ZOR"))));
    files.push_back(Made(dir, "A.BAT", "old\r\nX\r\n", startup));
    const std::optional<FileVersion> before_meddling = StateAt(dir.Join("A.BAT"));
    c.meddle(dir);
    const std::optional<FileVersion> meddled = StateAt(dir.Join("A.BAT"));
    // Guards the test itself: a change that left the version equal would go unnoticed by the
    // commit.
    ASSERT_NE(meddled, before_meddling);
    EXPECT_EQ(Commit(files).error, DosError::kFileChanged);
    // Equal versions mean the other program's very entry is back, not a copy of it.
    EXPECT_EQ(StateAt(dir.Join("A.BAT")), meddled);
    if (c.backup_stood) {
      EXPECT_EQ(ReadFileBytes(dir.Join("A.ZOR")), "older\r\n");
    } else {
      EXPECT_FALSE(StateAt(dir.Join("A.ZOR")));
    }
    // The whole folder is listed, so a replacement left behind under a .bootline- name would fail
    // the comparison.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    if (meddled) expected.push_back("A.BAT");
    if (c.backup_stood) expected.push_back("A.ZOR");
    EXPECT_EQ(names, expected);
  }
}

// Where nothing stood, anything that stands there by the commit was put
// there by another program, and stays.
TEST(HostReplaceTest, AFileMadeWhereNothingStoodStays) {
  ScopedTempDir dir;
  std::vector<OpenHostFile> files;
  files.push_back(Made(dir, "A.ZOR", "old\r\n", std::nullopt));
  WriteFileBytes(dir.Join("A.ZOR"), "by hand\r\n");
  // The goal held no version, so the file is placed without replacing anything, and the name now
  // taken makes that fail.
  EXPECT_EQ(Commit(files).error, DosError::kFileChanged);
  EXPECT_EQ(ReadFileBytes(dir.Join("A.ZOR")), "by hand\r\n");
  // The abandoned replacement must not outlive the commit.
  EXPECT_FALSE(StateAt(dir.Join(".bootline-7.A.ZOR")));
}

// A replacement that is no longer under its own name when it is to be placed
// (a run that came another way took the name) is never what is placed: the
// commit starts over, and whatever stands at the own name stays unplaced.
TEST(HostReplaceTest, AFileThatCameUnderTheOwnNameIsNeverPlaced) {
  ScopedTempDir dir;
  WriteFileBytes(dir.Join("A.BAT"), "old\r\n");
  std::vector<OpenHostFile> files;
  files.push_back(Made(dir, "A.BAT", "old\r\nX\r\n", StateAt(dir.Join("A.BAT"))));
  const std::string own = dir.Join(files[0].replacing->own_name);
  const DosStatus status = CommitReplacementFiles(
      files, {.carry =
                  [&](OpenHostFile&) {
                    WriteFileBytes(dir.Join("other.tmp"), "another's\r\n");
                    EXPECT_EQ(::rename(dir.Join("other.tmp").c_str(), own.c_str()), 0);
                    return DosStatus::Ok();
                  },
              .still_allowed = [] { return DosStatus::Ok(); }});
  EXPECT_EQ(status.error, DosError::kFileChanged);
  EXPECT_EQ(ReadFileBytes(dir.Join("A.BAT")), "old\r\n");
  EXPECT_EQ(ReadFileBytes(own), "another's\r\n");
}

// A file another program puts in place of the start-up file with the same
// size and modification time (to the nanosecond) is still not the file the
// run read: it stays, and nothing is placed. Here the backup is a second name
// of the start-up file, so the start-up file's look before its placement is
// by its data: after the backup's placement, the other program's file comes.
TEST(HostReplaceTest, AnotherFileWithTheSameSizeAndTimeIsNotTheFileRead) {
  ScopedTempDir dir;
  WriteFileBytes(dir.Join("A.BAT"), "old\r\n");
  ASSERT_EQ(::link(dir.Join("A.BAT").c_str(), dir.Join("A.ZOR").c_str()), 0);
  const std::optional<FileVersion> read = StateAt(dir.Join("A.BAT"));
  ASSERT_TRUE(read);
  std::vector<OpenHostFile> files;
  files.push_back(Made(dir, "A.ZOR", "old\r\n", read));
  files.push_back(Made(dir, "A.BAT", "old\r\nX\r\n", read));
  bool meddled = false;
  std::optional<FileVersion> theirs;
  const DosStatus status = CommitMeddlingOnce(files, meddled, [&] {
    // Another file, of the same size and modification time.
    WriteFileBytes(dir.Join("edit.tmp"), "new\r\n");
    const struct timespec times[2] = {{read->modified_seconds, long(read->modified_nanoseconds)},
                                      {read->modified_seconds, long(read->modified_nanoseconds)}};
    EXPECT_EQ(::utimensat(AT_FDCWD, dir.Join("edit.tmp").c_str(), times, 0), 0);
    EXPECT_EQ(::rename(dir.Join("edit.tmp").c_str(), dir.Join("A.BAT").c_str()), 0);
    theirs = StateAt(dir.Join("A.BAT"));
  });
  ASSERT_TRUE(meddled);
  EXPECT_EQ(status.error, DosError::kFileChanged);
  EXPECT_EQ(ReadFileBytes(dir.Join("A.BAT")), "new\r\n");
  EXPECT_EQ(StateAt(dir.Join("A.BAT")), theirs);
  EXPECT_EQ(ReadFileBytes(dir.Join("A.ZOR")), "old\r\n");
}

// A write in place that keeps the size and the modification time's seconds
// moves its nanoseconds on: the file is no longer the one the run read. Here
// the backup is a second name of the start-up file, so the start-up file's
// look before its placement is by its data.
TEST(HostReplaceTest, AWriteThatKeepsSizeAndSecondsIsSeenByTheNanoseconds) {
  ScopedTempDir dir;
  WriteFileBytes(dir.Join("A.BAT"), "old\r\n");
  ASSERT_EQ(::link(dir.Join("A.BAT").c_str(), dir.Join("A.ZOR").c_str()), 0);
  const struct timespec set[2] = {{1000000, 100}, {1000000, 100}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("A.BAT").c_str(), set, 0), 0);
  const std::optional<FileVersion> read = StateAt(dir.Join("A.BAT"));
  ASSERT_TRUE(read);
  std::vector<OpenHostFile> files;
  files.push_back(Made(dir, "A.ZOR", "old\r\n", read));
  files.push_back(Made(dir, "A.BAT", "old\r\nX\r\n", read));
  bool meddled = false;
  const DosStatus status = CommitMeddlingOnce(files, meddled, [&] {
    // The file read, still at A.BAT, is written in place.
    const HostFd fd(::open(dir.Join("A.BAT").c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(::pwrite(fd.get(), "new", 3, 0), 3);
    const struct timespec times[2] = {{1000000, 100}, {1000000, 200}};
    EXPECT_EQ(::futimens(fd.get(), times), 0);
  });
  ASSERT_TRUE(meddled);
  EXPECT_EQ(status.error, DosError::kFileChanged);
  EXPECT_EQ(ReadFileBytes(dir.Join("A.BAT")), "new\r\n");
  EXPECT_EQ(ReadFileBytes(dir.Join("A.ZOR")), "new\r\n");
}

// What the carry step gives a file (its mode, owner, attributes) reaches
// stable storage with its bytes: the file is synced after it is given them,
// and before it takes its target's place.
TEST(HostReplaceTest, WhatAFileCarriesIsSyncedBeforeItIsPlaced) {
  ScopedTempDir dir;
  WriteFileBytes(dir.Join("A.BAT"), "old\r\n");
  WriteFileBytes(dir.Join("A.ZOR"), "older\r\n");
  std::vector<OpenHostFile> files;
  files.push_back(Made(dir, "A.ZOR", "old\r\n", StateAt(dir.Join("A.ZOR"))));
  files.push_back(Made(dir, "A.BAT", "old\r\nX\r\n", StateAt(dir.Join("A.BAT"))));
  int carried = 0;
  std::vector<std::string> placed_unsynced;
  const DosStatus status = CommitReplacementFiles(
      files, {.carry =
                  [&](OpenHostFile& file) {
                    ++carried;
                    EXPECT_EQ(::fchmod(file.fd.get(), 0640), 0);
                    file.unsynced = true;
                    return DosStatus::Ok();
                  },
              .still_allowed =
                  [&] {
                    for (const OpenHostFile& file : files) {
                      if (file.replacing && file.replacing->placement != Placement::kNone &&
                          file.unsynced) {
                        placed_unsynced.push_back(file.replacing->target_name);
                      }
                    }
                    return DosStatus::Ok();
                  }});
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(carried, 2);
  EXPECT_EQ(placed_unsynced, std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(dir.Join("A.BAT")), "old\r\nX\r\n");
}

// A child process that stands for another run of this host, alive until it
// is ended: its tag as it tells it.
class OtherRun {
 public:
  OtherRun() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const RunTag run = ThisRun();
      const std::uint64_t start = run.start;
      (void)!::write(fds[1], &start, sizeof start);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::uint64_t start = 0;
    EXPECT_EQ(::read(fds[0], &start, sizeof start), ssize_t(sizeof start));
    ::close(fds[0]);
    tag_ = RunTag{pid_, ThisRun().host, start};
  }
  ~OtherRun() { End(); }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  const RunTag& tag() const { return tag_; }

 private:
  pid_t pid_ = 0;
  RunTag tag_;
};

TEST(HostReplaceTest, ARunIsTakenForDeadOnlyWhereNoLookShowsItMayLive) {
  const RunTag mine = ThisRun();
  if (mine.host.empty()) GTEST_SKIP() << "/proc tells no boot or namespace";
  EXPECT_TRUE(MayBeAlive(mine, mine, false, 0));
  {
    OtherRun other;
    ASSERT_FALSE(other.tag().host.empty());
    EXPECT_TRUE(MayBeAlive(other.tag(), mine, false, kUnseenRunSeconds));
    // The same process id with another start is another process: dead.
    EXPECT_FALSE(MayBeAlive({other.tag().pid, mine.host, other.tag().start + 1}, mine, false, 0));
    other.End();
    EXPECT_FALSE(MayBeAlive(other.tag(), mine, false, 0));
  }
  // Untagged: dead.
  EXPECT_FALSE(MayBeAlive({mine.pid, {}, 0}, mine, true, 0));
  // Another process-id namespace of this boot: alive while marked.
  std::string other_space = mine.host;
  other_space[15] = other_space[15] == '0' ? '1' : '0';
  EXPECT_TRUE(MayBeAlive({1, other_space, 5}, mine, true, kUnseenRunSeconds));
  EXPECT_FALSE(MayBeAlive({1, other_space, 5}, mine, false, 0));
  // Another boot (another host): alive while marked, or while its file is young.
  std::string other_boot = mine.host;
  other_boot[0] = other_boot[0] == '0' ? '1' : '0';
  EXPECT_TRUE(MayBeAlive({1, other_boot, 5}, mine, true, kUnseenRunSeconds));
  EXPECT_TRUE(MayBeAlive({1, other_boot, 5}, mine, false, kUnseenRunSeconds - 1));
  EXPECT_FALSE(MayBeAlive({1, other_boot, 5}, mine, false, kUnseenRunSeconds));
}

// A file a killed run had moved aside goes back to its name where nothing
// stands there; a dead run's other files go, a live run's stay.
TEST(HostReplaceTest, TidyingPutsBackWhatWasMovedAsideAndRemovesOnlyTheDeads) {
  const RunTag mine = ThisRun();
  ScopedTempDir dir;
  const HostFd folder = OpenFolder(dir);
  const std::string targets[] = {"A.BAT", "A.ZOR"};
  const RunTag dead{999999, {}, 0};
  WriteFileBytes(dir.Join(SecondName(dead, 0, "A.BAT")), "moved aside\r\n");
  WriteFileBytes(dir.Join(ReplacementName(dead, 0, "A.BAT")), "new\r\n");
  WriteFileBytes(dir.Join("A.ZOR"), "backup\r\n");
  WriteFileBytes(dir.Join(SecondName(dead, 1, "A.ZOR")), "older backup\r\n");
  std::optional<OtherRun> other;
  if (!mine.host.empty()) {
    other.emplace();
    WriteFileBytes(dir.Join(ReplacementName(other->tag(), 0, "A.ZOR")), "live\r\n");
  }
  const DosResult<std::vector<FolderItem>> items = ReadFolder(folder.get());
  ASSERT_TRUE(items.ok());
  EXPECT_TRUE(TidyLeftovers(folder.get(), items.value, targets, mine));
  EXPECT_EQ(ReadFileBytes(dir.Join("A.BAT")), "moved aside\r\n");
  EXPECT_EQ(ReadFileBytes(dir.Join("A.ZOR")), "backup\r\n");
  EXPECT_FALSE(StateAt(dir.Join(SecondName(dead, 0, "A.BAT"))));
  EXPECT_FALSE(StateAt(dir.Join(ReplacementName(dead, 0, "A.BAT"))));
  EXPECT_FALSE(StateAt(dir.Join(SecondName(dead, 1, "A.ZOR"))));
  if (other) {
    EXPECT_EQ(ReadFileBytes(dir.Join(ReplacementName(other->tag(), 0, "A.ZOR"))), "live\r\n");
  }
}

}  // namespace
}  // namespace bootline
