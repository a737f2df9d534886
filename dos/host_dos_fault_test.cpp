// Real disk faults, on small file systems mounted for the test (needs root).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos/host_dos.h"
#include "testing/host_dos_fixture.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {
namespace {

// Checks how HostDos reports a disk with no space, a disk with no free entries and a read-only
// disk, using a real tmpfs for each test. MountTmpfs has to come before MakeDos, since it puts the
// mount's path into variables_ as drive C. The fixture owns the mount through disk_, and a failed
// mount leaves its reason in skip_reason_ so that the test skips instead of failing.
class HostFaultTest : public HostDosTest {
 protected:
  /// Mounts a tmpfs with `options` as drive C; false (and a skip) when the
  /// test may not mount.
  bool MountTmpfs(const std::string& options) {
    disk_ = std::make_unique<ScopedTmpfs>(options);
    if (!disk_->mounted()) {
      skip_reason_ = "cannot mount a tmpfs: " + disk_->error();
      return false;
    }
    drive_ = disk_->path();
    variables_["BOOTLINE_DRIVE_C"] = drive_;
    return true;
  }

  bool RemountReadOnly() { return disk_->RemountReadOnly(); }

  std::unique_ptr<ScopedTmpfs> disk_;
  std::string drive_;
  std::string skip_reason_;
};

TEST_F(HostFaultTest, AFullDiskGivesShortWritesNotErrors) {
  if (!MountTmpfs("size=16k")) GTEST_SKIP() << skip_reason_;
  HostDos dos = MakeDos();
  DosResult<DosHandle> created = dos.CreateReplacement("C:\\BIG.DAT", "");
  ASSERT_EQ(Describe(created.status), "ok");
  // At 65536 bytes the block is four times the size of the mount, so the write has to stop
  // partway.
  const std::string block(64 * 1024, 'b');
  DosResult<std::size_t> first = WriteText(dos, created.value, block);
  EXPECT_EQ(Describe(first.status), "ok");
  EXPECT_GT(first.value, 0u);
  EXPECT_LT(first.value, block.size());
  // With the disk full, the status is still ok and only the count of 0 tells the caller that
  // nothing was stored.
  DosResult<std::size_t> second = WriteText(dos, created.value, std::string(512, 'c'));
  EXPECT_EQ(Describe(second.status), "ok");
  EXPECT_EQ(second.value, 0u);
  EXPECT_EQ(Describe(dos.CommitReplacement(created.value)), "ok");
  EXPECT_EQ(ReadFileBytes(drive_ + "/BIG.DAT"), block.substr(0, first.value));
}

TEST_F(HostFaultTest, NoRoomForANewEntryIsAFullDisk) {
  // Inodes run out here, not space: the files stay empty, and the root directory already takes one
  // of the three.
  if (!MountTmpfs("size=16k,nr_inodes=3")) GTEST_SKIP() << skip_reason_;
  HostDos dos = MakeDos();
  DosStatus last = DosStatus::Ok();
  std::vector<DosHandle> handles;
  for (int i = 0; i < 8 && last.ok(); ++i) {
    DosResult<DosHandle> created = dos.CreateReplacement("C:\\F" + std::to_string(i) + ".TXT", "");
    last = created.status;
    if (created.ok()) handles.push_back(created.value);
  }
  EXPECT_FALSE(handles.empty());
  EXPECT_EQ(Describe(last), Describe(DosError::kDiskFull));
  EXPECT_EQ(dos.LastExtendedError(), ExtendedError(std::uint8_t(DosError::kDiskFull)));
  for (DosHandle handle : handles) EXPECT_EQ(Describe(dos.Close(handle)), "ok");
}

TEST_F(HostFaultTest, AReadOnlyFileSystemIsAWriteProtectedDisk) {
  if (!MountTmpfs("size=64k")) GTEST_SKIP() << skip_reason_;
  // The file has to be written before the remount, which would refuse it.
  WriteFileBytes(drive_ + "/autoexec.bat", "@echo off\r\n");
  ASSERT_TRUE(RemountReadOnly()) << std::strerror(errno);
  HostDos dos = MakeDos();
  const std::string protected_disk = Describe(CriticalCondition::kWriteProtected);
  EXPECT_EQ(Describe(dos.CreateReplacement("C:\\AUTOEXEC.ZOR", "").status), protected_disk);
  EXPECT_EQ(Describe(dos.CreateReplacement("C:\\AUTOEXEC.BAT", "").status), protected_disk);
  // A call that succeeds leaves the last extended error alone, so the next check still sees the
  // failed create.
  EXPECT_EQ(Describe(dos.LockDrive('C')), "ok");            // a lock needs no writing
  EXPECT_EQ(dos.LastExtendedError(), ExtendedError(0x13));  // 13h + write-protected
  EXPECT_EQ(ReadThrough(dos, "C:\\AUTOEXEC.BAT"), "@echo off\r\n");
  EXPECT_EQ(Listing(dos, "C:\\*.*"), std::vector<std::string>{"AUTOEXEC.BAT"});
}

}  // namespace
}  // namespace bootline::test
