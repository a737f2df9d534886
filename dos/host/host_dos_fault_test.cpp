// Real disk faults, on small file systems mounted for the test (needs root).
#include <fcntl.h>
#include <unistd.h>
#include <array>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos/host/host_dos.h"
#include "dos/host/host_files.h"
#include "testing/host_dos_fixture.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {
namespace {

// The files a run locks.
constexpr std::array<std::string_view, 2> kHeldFiles = {"C:\\AUTOEXEC.BAT", "C:\\AUTOEXEC.ZOR"};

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

  /// Fills the disk with FILLER, then frees `bytes` of it (whole pages).
  void LeaveRoom(std::size_t bytes) {
    const std::string filler = drive_ + "/FILLER";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string page(4096, '\0');
    while (::write(fd, page.data(), page.size()) == ssize_t(page.size())) {
    }
    const off_t full = ::lseek(fd, 0, SEEK_END) / 4096 * 4096;
    ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, full - off_t(bytes))), 0);
    ::close(fd);
  }

  /// The host names in the drive folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(drive_)) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<ScopedTmpfs> disk_;
  std::string drive_;
  std::string skip_reason_;
};

// A replacement's bytes go to the host in batches of 64 KiB: a full disk shows
// in the DOS write that completes a batch the disk cannot take (as a count of
// 0) or at the commit for the last batch, and either way the replacement is
// abandoned and nothing DOS lists changes.
TEST_F(HostFaultTest, AFullDiskAtEachEdgeOfAWriteBatchChangesNothing) {
  constexpr std::size_t kBatch = kWriteBatchSize;
  constexpr std::size_t kPage = 4096;
  struct Case {
    std::size_t size;   // bytes written, in DOS writes of 512 (the last one shorter)
    std::size_t room;   // bytes the disk has room for
    int failing_write;  // the write that answers 0 (counted from 1), or 0 for none
    bool commits;
  };
  const Case cases[] = {
      {kBatch, kBatch, 0, true},                // one batch, exactly the room
      {kBatch - 1, kBatch - kPage, 0, false},   // all waits until the commit
      {kBatch, kBatch - kPage, 128, false},     // the batch's own write meets it
      {kBatch + 1, kBatch, 0, false},           // the last byte, at the commit
      {kBatch + 512, kBatch + kPage, 0, true},  // two batches, room for both
      {2 * kBatch, kBatch, 256, false},         // the second batch's write
      {2 * kBatch + 1, 2 * kBatch, 0, false},   // one byte past two batches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", room " + std::to_string(c.room));
    if (!MountTmpfs("size=" + std::to_string(2 * kBatch + 8 * kPage))) GTEST_SKIP() << skip_reason_;
    WriteFileBytes(drive_ + "/FILE.DAT", "OLD\r\n");
    LeaveRoom(c.room);
    HostDos dos = MakeDos();
    DosResult<DosHandle> created = dos.CreateReplacement("C:\\FILE.DAT", "");
    ASSERT_EQ(Describe(created.status), "ok");
    int failed_at = 0;
    for (std::size_t done = 0, n = 1; done < c.size; ++n) {
      const std::string piece(std::min<std::size_t>(512, c.size - done), 'w');
      const DosResult<std::size_t> written = WriteText(dos, created.value, piece);
      ASSERT_EQ(Describe(written.status), "ok");
      if (written.value < piece.size() && failed_at == 0) failed_at = int(n);
      done += piece.size();
    }
    EXPECT_EQ(failed_at, c.failing_write);
    const DosStatus committed = dos.CommitReplacements(std::array{created.value});
    if (c.commits) {
      EXPECT_EQ(Describe(committed), "ok");
      EXPECT_TRUE(ReadFileBytes(drive_ + "/FILE.DAT") == std::string(c.size, 'w'));
    } else {
      EXPECT_EQ(Describe(committed), Describe(DosError::kDiskFull));
      EXPECT_EQ(ReadFileBytes(drive_ + "/FILE.DAT"), "OLD\r\n");
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"FILE.DAT", "FILLER"}));
    disk_.reset();
  }
}

// The bytes read so far (not the whole file, which would be linked) are
// copied in the kernel; a disk without room for them is a full disk at the
// copy, and the commit is then refused.
TEST_F(HostFaultTest, ACopyWithoutRoomIsAFullDiskAndChangesNothing) {
  if (!MountTmpfs("size=" + std::to_string(64 * 4096))) GTEST_SKIP() << skip_reason_;
  const std::string old(40 * 4096, 'o');
  WriteFileBytes(drive_ + "/OLD.DAT", old);
  LeaveRoom(20 * 4096);
  HostDos dos = MakeDos();
  EXPECT_EQ(ReadThrough(dos, "C:\\OLD.DAT").size(), old.size());
  const DosResult<DosHandle> from = dos.Open("C:\\OLD.DAT");
  const DosResult<DosHandle> to = dos.CreateReplacement("C:\\NEW.DAT", "");
  ASSERT_TRUE(from.ok() && to.ok());
  std::vector<std::uint8_t> buffer(4096);
  for (int page = 0; page < 30; ++page) ASSERT_EQ(dos.Read(from.value, buffer).value, 4096u);
  EXPECT_EQ(Describe(dos.CopyReadBytes(from.value, to.value)), Describe(DosError::kDiskFull));
  EXPECT_EQ(Describe(dos.CommitReplacements(std::array{to.value})), Describe(DosError::kDiskFull));
  EXPECT_EQ(Names(), (std::vector<std::string>{"FILLER", "OLD.DAT"}));
}

TEST_F(HostFaultTest, NoRoomForANewEntryIsAFullDisk) {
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
  WriteFileBytes(drive_ + "/autoexec.bat", "@echo off\r\n");
  ASSERT_TRUE(RemountReadOnly()) << std::strerror(errno);
  HostDos dos = MakeDos();
  const std::string protected_disk = Describe(CriticalCondition::kWriteProtected);
  EXPECT_EQ(Describe(dos.CreateReplacement("C:\\AUTOEXEC.ZOR", "").status), protected_disk);
  EXPECT_EQ(Describe(dos.CreateReplacement("C:\\AUTOEXEC.BAT", "").status), protected_disk);
  EXPECT_EQ(Describe(dos.LockFiles(kHeldFiles)), "ok");     // a lock needs no writing
  EXPECT_EQ(dos.LastExtendedError(), ExtendedError(0x13));  // 13h + write-protected
  EXPECT_EQ(ReadThrough(dos, "C:\\AUTOEXEC.BAT"), "@echo off\r\n");
  EXPECT_EQ(Listing(dos, "C:\\*.*"), std::vector<std::string>{"AUTOEXEC.BAT"});
}

}  // namespace
}  // namespace bootline::test
