#include "dos/host/host_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "dos/descriptor.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

// A child process that runs `body` and exits with what it returns.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) : pid_(::fork()) {
    if (pid_ == 0) ::_exit(body());
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  /// Whether the child is still running.
  bool Running() {
    int wstatus = 0;
    const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      exit_code_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    return done == 0;
  }
  /// Its exit code, once it ends (-1 where a signal ended it).
  int Wait() {
    if (reaped_) return exit_code_;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, 0) != pid_) return -1;
    reaped_ = true;
    exit_code_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return exit_code_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int exit_code_ = -1;
};

// Waits until `done` or a few seconds have gone by; whether it came.
template <typename Done>
bool WaitFor(Done done) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The file systems a drive lives on: the temporary folder's (ext4 here) and
// a tmpfs.
enum class Place { kTempFolder, kTmpfs };

class LeaseTest : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    if (GetParam() == Place::kTmpfs) {
      tmpfs_ = std::make_unique<ScopedTmpfs>("size=64k");
      if (!tmpfs_->mounted()) GTEST_SKIP() << "no tmpfs of its own: " << tmpfs_->error();
      folder_ = tmpfs_->path();
    } else {
      folder_ = dir_.path();
    }
    path_ = folder_ + "/AUTOEXEC.BAT";
    WriteFileBytes(path_, "PATH C:\\DOS\r\n");
    // A break sends SIGIO unless the lease says otherwise, and SIGIO ends a
    // process that has not set it aside.
    std::signal(SIGIO, SIG_DFL);
    std::signal(SIGURG, SIG_DFL);
  }

  HostFd OpenForReading() const { return HostFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

  ScopedTempDir dir_;
  std::unique_ptr<ScopedTmpfs> tmpfs_;
  std::string folder_;
  std::string path_;
};

INSTANTIATE_TEST_SUITE_P(FileSystems, LeaseTest,
                         ::testing::Values(Place::kTempFolder, Place::kTmpfs),
                         [](const auto& info) {
                           return info.param == Place::kTmpfs ? "Tmpfs" : "TempFolder";
                         });

TEST_P(LeaseTest, FileOpenForWritingElsewhereIsSharingViolation) {
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  Child writer([&] {
    ::close(finish[1]);  // so that the test's close ends the wait
    const int fd = ::open(path_.c_str(), O_WRONLY);
    char byte = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(finish[0], &byte, 1);  // until the test is done
    return 0;
  });
  ASSERT_TRUE(writer.started());
  ::close(ready[1]);
  ::close(finish[0]);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ASSERT_EQ(opened, 'y');

  const HostFd fd = OpenForReading();
  {
    const DosResult<ReadLease> lease = TakeReadLease(fd.get());
    EXPECT_EQ(lease.status.error, DosError::kSharingViolation);
    EXPECT_FALSE(lease.value.held());
  }
  ::close(finish[1]);
  EXPECT_EQ(writer.Wait(), 0);
  // The writer gone, the lease is there to be had.
  const DosResult<ReadLease> lease = TakeReadLease(fd.get());
  ASSERT_TRUE(lease.ok());
  EXPECT_TRUE(lease.value.held());
  EXPECT_TRUE(lease.value.Intact());
  ::close(ready[0]);
}

// A program that opens the file for writing is held back in the kernel and
// breaks the lease; the holder lives on and sees it, and lets the writer go.
TEST_P(LeaseTest, WriterBreaksTheLeaseAndWaitsForIt) {
  const HostFd fd = OpenForReading();
  DosResult<ReadLease> lease = TakeReadLease(fd.get());
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(lease.value.held()) << "root takes a lease on any file";

  // Readers break nothing.
  Child reader([&] { return ::open(path_.c_str(), O_RDONLY) >= 0 ? 0 : 1; });
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_TRUE(lease.value.Intact());

  Child writer([&] { return ::open(path_.c_str(), O_WRONLY) >= 0 ? 0 : 1; });
  ASSERT_TRUE(writer.started());
  EXPECT_TRUE(WaitFor([&] { return !lease.value.Intact(); })) << "the break never showed";
  EXPECT_TRUE(writer.Running()) << "the writer was not held back";
  lease.value.Release();
  ASSERT_TRUE(WaitFor([&] { return !writer.Running(); }))
      << "the writer waits for the lease-break time, not for the release";
  EXPECT_EQ(writer.Wait(), 0);
}

// An open with O_NONBLOCK is refused at once, and breaks the lease all the
// same.
TEST_P(LeaseTest, NonBlockingOpenIsRefusedAsASharingConflict) {
  const HostFd fd = OpenForReading();
  const DosResult<ReadLease> lease = TakeReadLease(fd.get());
  ASSERT_TRUE(lease.ok() && lease.value.held());
  Child writer([&] {
    const int opened = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    return opened < 0 && IsLeaseConflict(errno) ? 0 : 1;
  });
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_FALSE(lease.value.Intact());
  EXPECT_FALSE(IsLeaseConflict(EACCES));
  EXPECT_FALSE(IsLeaseConflict(ENOENT));
}

// A process without CAP_LEASE gets leases on its own files only; on another
// user's file the kernel gives none, and that is no failure.
TEST_P(LeaseTest, OnlyTheOwnerGetsOneWithoutTheCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file another user's needs root";
  for (const uid_t owner : {uid_t(0), kNobody}) {
    ASSERT_EQ(::chown(path_.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    // Exit codes: 0 held, 1 no lease, 2 a failure.
    Child user([&] {
      const HostFd fd(::open(path_.c_str(), O_RDONLY));  // before the folder is out of reach
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
      const DosResult<ReadLease> lease = TakeReadLease(fd.get());
      if (!lease.ok()) return 2;
      return lease.value.held() ? 0 : 1;
    });
    EXPECT_EQ(user.Wait(), owner == kNobody ? 0 : 1) << "owner " << owner;
  }
}

TEST(ReadLease, NoLeaseIsAlwaysIntact) {
  ReadLease none;
  EXPECT_FALSE(none.held());
  EXPECT_TRUE(none.Intact());
  none.Release();
  const DosResult<ReadLease> bad = TakeReadLease(-1);
  EXPECT_EQ(bad.status.error, DosError::kInvalidHandle);
}

}  // namespace
}  // namespace bootline::test
