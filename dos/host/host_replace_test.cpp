#include "dos/host/host_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scoped_temp_dir.h"

namespace bootline {
namespace {

using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

HostFd OpenFolder(const ScopedTempDir& dir) {
  return HostFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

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

DosStatus Commit(std::vector<OpenHostFile>& files) {
  return CommitReplacementFiles(files, {.carry = [](OpenHostFile&) { return DosStatus::Ok(); },
                                        .still_allowed = [] { return DosStatus::Ok(); }});
}

TEST(HostReplaceTest, LeftoversAreTheProgramsNamesForTheTargetOnly) {
  struct Case {
    const char* name;
    bool leftover;
  };
  constexpr std::array<Case, 12> kCases = {{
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
    files.push_back(Made(dir, "A.ZOR", "old\r\n", StateAt(dir.Join("A.ZOR"))));
    files.push_back(Made(dir, "A.BAT", "old\r\nX\r\n", startup));
    const std::optional<FileVersion> before_meddling = StateAt(dir.Join("A.BAT"));
    c.meddle(dir);
    const std::optional<FileVersion> meddled = StateAt(dir.Join("A.BAT"));
    ASSERT_NE(meddled, before_meddling);
    EXPECT_EQ(Commit(files).error, DosError::kFileChanged);
    EXPECT_EQ(StateAt(dir.Join("A.BAT")), meddled);
    if (c.backup_stood) {
      EXPECT_EQ(ReadFileBytes(dir.Join("A.ZOR")), "older\r\n");
    } else {
      EXPECT_FALSE(StateAt(dir.Join("A.ZOR")));
    }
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
  EXPECT_EQ(Commit(files).error, DosError::kFileChanged);
  EXPECT_EQ(ReadFileBytes(dir.Join("A.ZOR")), "by hand\r\n");
  EXPECT_FALSE(StateAt(dir.Join(".bootline-7.A.ZOR")));
}

}  // namespace
}  // namespace bootline
