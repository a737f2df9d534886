#include "dos/host_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include "dos/host_replace.h"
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
  std::thread repoint([&] {
    usleep(200 * 1000);
    std::filesystem::remove(dir.Join("AUTOEXEC.BAT"));
    std::filesystem::create_symlink("TWO/AUTOEXEC.BAT", dir.Join("AUTOEXEC.BAT"));
    ::flock(one.get(), LOCK_UN);
  });
  const std::array names{NameOnDrive{&drive.value, "C:\\AUTOEXEC.BAT"}};
  const DosResult<HeldFiles> held = HoldFiles(names, ::getpid());
  repoint.join();
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(LockedElsewhere(dir.Join("TWO")));
  EXPECT_FALSE(LockedElsewhere(dir.Join("ONE")));
}

// A replacement is always a new file: a leftover under its name that a
// clean-up missed does not lend it its bytes.
TEST(HostLockTest, AReplacementNeverStartsWithALeftoversBytes) {
  ScopedTempDir dir;
  WriteFileBytes(dir.Join(".bootline-7.X.BAT"), "a stale tail left by a killed run");
  HostFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DosResult<OpenHostFile> made =
      MakeReplacement(std::move(folder), ".bootline-7.X.BAT", ".bootline-7.old.X.BAT",
                      {.target_name = "X.BAT", .target_exists = false});
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(::write(made.value.fd.get(), "new", 3), 3);
  EXPECT_EQ(test::ReadFileBytes(dir.Join(".bootline-7.X.BAT")), "new");
  CloseHostFile(made.value);
}

}  // namespace
}  // namespace bootline
