#include "dos/host/host_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dos/host/host_replace.h"
#include "testing/scoped_temp_dir.h"

namespace bootline {
namespace {

using test::ScopedTempDir;
using test::WriteFileBytes;

bool LockedElsewhere(const std::string& folder) {
  const HostFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// Whether thread `tid` of this process stands in call `number` now (waits
// in it), as /proc tells.
bool InCall(pid_t tid, long number) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return (in >> current) && current == number;
}

// Waits until `done()`: a run that goes as it should gets there, however
// busy the machine. False only after a minute, for a run that never does.
template <typename Done>
bool WaitFor(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A name re-pointed while the run waits for its turn: the run holds the
// folder the name leads to now, not the one it led to before.
TEST(HostLockTest, ANameThatChangesWhileTheRunWaitsIsLookedAtAgain) {
  ScopedTempDir dir;
  for (const char* sub : {"ONE", "TWO"}) {
    std::filesystem::create_directory(dir.Join(sub));
    WriteFileBytes(dir.Join(std::string(sub) + "/AUTOEXEC.BAT"), "A\r\n");
  }
  std::filesystem::create_symlink("ONE/AUTOEXEC.BAT", dir.Join("AUTOEXEC.BAT"));
  DosResult<HostDrive> drive = HostDrive::Open(dir.path());
  ASSERT_TRUE(drive.ok());
  const HostFd one(::open(dir.Join("ONE").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(one.get(), LOCK_EX), 0);
  const pid_t run = ::gettid();
  std::atomic<bool> waited = false;
  std::thread repoint([&] {
    // Once the run stands in flock it has looked once, and waits for its
    // locks: ONE's is held.
    waited = WaitFor([&] { return InCall(run, SYS_flock); });
    std::filesystem::remove(dir.Join("AUTOEXEC.BAT"));
    std::filesystem::create_symlink("TWO/AUTOEXEC.BAT", dir.Join("AUTOEXEC.BAT"));
    ::flock(one.get(), LOCK_UN);
  });
  const std::array names{NameOnDrive{&drive.value, "C:\\AUTOEXEC.BAT"}};
  const DosResult<HeldFiles> held = HoldFiles(names, ThisRun());
  repoint.join();
  ASSERT_TRUE(waited) << "the run never waited for ONE";
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(LockedElsewhere(dir.Join("TWO")));
  EXPECT_FALSE(LockedElsewhere(dir.Join("ONE")));
}

// A file put in place of the one the run looked at under its locks, before
// the run could open it (here while another open of it, under a write
// lease, keeps the run's open waiting): the run looks again, and what it
// holds is what its look shows.
TEST(HostLockTest, AFileReplacedBetweenTheLookAndTheOpenIsLookedAtAgain) {
  ScopedTempDir dir;
  WriteFileBytes(dir.Join("AUTOEXEC.BAT"), "A\r\n");
  const HostFd leased(::open(dir.Join("AUTOEXEC.BAT").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::fcntl(leased.get(), F_SETSIG, SIGURG), 0);
  if (::fcntl(leased.get(), F_SETLEASE, F_WRLCK) != 0) GTEST_SKIP() << "no write lease here";
  DosResult<HostDrive> drive = HostDrive::Open(dir.path());
  ASSERT_TRUE(drive.ok());
  const pid_t run = ::gettid();
  std::atomic<bool> waited = false;
  std::thread replace([&] {
    // The run's open of the leased file is refused, and it pauses to ask again.
    waited =
        WaitFor([&] { return InCall(run, SYS_nanosleep) || InCall(run, SYS_clock_nanosleep); });
    WriteFileBytes(dir.Join("edit.tmp"), "B\r\n");
    ::rename(dir.Join("edit.tmp").c_str(), dir.Join("AUTOEXEC.BAT").c_str());
    ::fcntl(leased.get(), F_SETLEASE, F_UNLCK);
  });
  const std::array names{NameOnDrive{&drive.value, "C:\\AUTOEXEC.BAT"}};
  const DosResult<HeldFiles> held = HoldFiles(names, ThisRun());
  replace.join();
  ASSERT_TRUE(waited) << "the run never waited for the lease";
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held.value.files.size(), 1u);
  const HeldFile& file = held.value.files[0];
  ASSERT_TRUE(file.file.valid());
  struct stat now {};
  ASSERT_EQ(::stat(dir.Join("AUTOEXEC.BAT").c_str(), &now), 0);
  EXPECT_EQ(IdOf(file.st), IdOf(now));
  const DosResult<EntryStatus> looked = drive.value.FactsAt(file.place);
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(IdOf(looked.value.st), IdOf(now)) << "the look kept is of the file replaced";
}

// A replacement is always a new file: a file under its name, which the run
// did not make, neither lends it its bytes nor is removed.
TEST(HostLockTest, AReplacementNeverStartsWithALeftoversBytes) {
  ScopedTempDir dir;
  WriteFileBytes(dir.Join(".bootline-7.X.BAT"), "a stale tail left by a killed run");
  HostFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DosResult<OpenHostFile> made = MakeReplacement(
      std::move(folder), RunTag{7, {}, 0}, {.target_name = "X.BAT", .replaced = std::nullopt});
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(::write(made.value.fd.get(), "new", 3), 3);
  EXPECT_EQ(made.value.replacing->own_name, ".bootline-7-1.X.BAT");
  EXPECT_EQ(test::ReadFileBytes(dir.Join(".bootline-7-1.X.BAT")), "new");
  EXPECT_EQ(test::ReadFileBytes(dir.Join(".bootline-7.X.BAT")),
            "a stale tail left by a killed run");
  CloseHostFile(made.value);
}

// Every run takes its folders' locks in one order, whatever order its names
// come in, so that two runs never each hold a lock the other waits for.
TEST(HostLockTest, FoldersAreLockedInOneOrderWhateverTheNamesOrder) {
  ScopedTempDir dir;
  std::vector<std::pair<ino_t, std::string>> folders;
  for (const char* sub : {"ONE", "TWO"}) {
    std::filesystem::create_directory(dir.Join(sub));
    WriteFileBytes(dir.Join(std::string(sub) + "/X.BAT"), "A\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join(sub).c_str(), &st), 0);
    folders.emplace_back(st.st_ino, sub);
  }
  std::sort(folders.begin(), folders.end());
  const std::string& first = folders.front().second;
  const std::string& last = folders.back().second;
  DosResult<HostDrive> drive = HostDrive::Open(dir.path());
  ASSERT_TRUE(drive.ok());
  // The names lead to the folder that comes last first.
  const std::string last_name = "C:\\" + last + "\\X.BAT";
  const std::string first_name = "C:\\" + first + "\\X.BAT";
  const std::array names{NameOnDrive{&drive.value, last_name},
                         NameOnDrive{&drive.value, first_name}};
  const HostFd held_last(::open(dir.Join(last).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held_last.get(), LOCK_EX), 0);
  std::atomic<bool> first_locked = false;
  std::thread release([&] {
    // The run, waiting for the last folder, already holds the first.
    first_locked = WaitFor([&] { return LockedElsewhere(dir.Join(first)); });
    ::flock(held_last.get(), LOCK_UN);
  });
  const DosResult<HeldFiles> held = HoldFiles(names, ThisRun());
  release.join();
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(first_locked);
}

}  // namespace
}  // namespace bootline
