// The 512-byte buffer and its transfers, closing, and full or read-only disks.
#include "runtime/files/channel_io.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/files/text_channel.h"
#include "testing/fault_dos.h"

namespace bootline {
namespace {

using test::DosBench;
using test::DosOp;
using test::RaisedBy;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

constexpr ChannelMode kRead = ChannelMode::kReading;
constexpr ChannelMode kWrite = ChannelMode::kWriting;

// Each test drives the channel functions through a recording DOS, then checks both the calls that
// were made and the bytes left on disk.
class ChannelIoTest : public ::testing::Test {
 protected:
  // Gives the size of every write so far, in call order. A cut is a write of no bytes, so it shows
  // up as a 0.
  std::vector<std::size_t> WriteSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& call : bench.dos.CallsOf(DosOp::kWrite)) sizes.push_back(call.size);
    return sizes;
  }

  DosBench bench;
  // Refers to `bench.dos`, so `bench` has to stay declared above it.
  FileLayer files{bench.dos};
};

TEST_F(ChannelIoTest, TheFirstTransferCutsTheFileAndLargeRestsGoDirect) {
  const std::string text(2000, 'T');
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  WriteLine(files, 1, "short");
  // The 7 bytes of "short" and its CR LF only wait in the buffer; even the cut is put off until
  // the first flush.
  EXPECT_TRUE(WriteSizes().empty());
  WriteLine(files, 1, text);
  // The cut, the full buffer, then the text's remaining 1,495 bytes at once;
  // its CR LF waits in the buffer.
  EXPECT_EQ(WriteSizes(), (std::vector<std::size_t>{0, 512, 1495}));
  WriteLine(files, 1, std::string(1000, 'U'));
  CloseChannels(files, {1});
  // The 2 waiting bytes and 510 of the U's fill the buffer. The 490 left are under 512, so they
  // are buffered too, and with their CR LF make the 492 written at the close.
  EXPECT_EQ(WriteSizes(), (std::vector<std::size_t>{0, 512, 1495, 512, 492}));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")),
            "short\r\n" + text + "\r\n" + std::string(1000, 'U') + "\r\n");
}

TEST_F(ChannelIoTest, CloseFlushesMovesToTheEndAndClosesTheLastNamedFirst) {
  WriteFileBytes(bench.OnC("IN.TXT"), "A\r\n");
  OpenChannel(files, "C:\\IN.TXT", 1, kRead);
  OpenChannel(files, "C:\\OUT.TXT", 2, kWrite);
  const DosHandle in = files.channels[1]->handle;
  const DosHandle out = files.channels[2]->handle;
  WriteLine(files, 2, "X");
  const std::size_t before = bench.dos.calls().size();
  // Channel 3 is free and is passed over. The reading channel is named first but closed last.
  CloseChannels(files, {1, 3, 2});
  std::vector<std::pair<DosOp, DosHandle>> seen;
  for (std::size_t i = before; i < bench.dos.calls().size(); ++i) {
    seen.emplace_back(bench.dos.calls()[i].op, bench.dos.calls()[i].handle);
  }
  // The two writes are the empty cut and the 3 bytes of "X" and its CR LF. The seek has to follow
  // them, and the handle is closed only after that.
  EXPECT_EQ(seen, (std::vector<std::pair<DosOp, DosHandle>>{{DosOp::kWrite, out},
                                                            {DosOp::kWrite, out},
                                                            {DosOp::kSeekToEnd, out},
                                                            {DosOp::kClose, out},
                                                            {DosOp::kClose, in}}));
  EXPECT_FALSE(AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "X\r\n");
  // Both numbers are free by now, so closing them again raises nothing, and channel 1 can be
  // opened anew.
  CloseChannels(files, {1, 2});
  OpenChannel(files, "C:\\OUT.TXT", 1, kRead);
}

TEST_F(ChannelIoTest, ReadingAsksFor512BytesAtATime) {
  WriteFileBytes(bench.OnC("IN.TXT"), std::string(700, 'R') + "\r\n");
  OpenChannel(files, "C:\\IN.TXT", 1, kRead);
  std::string line;
  ReadLine(files, 1, line);
  EXPECT_TRUE(AtEndOfFile(files, 1));
  const auto reads = bench.dos.CallsOf(DosOp::kRead);
  // The file holds 702 bytes: the reads give 512, then 190, and AtEndOfFile needs a third that
  // gives 0 to learn that the data has ended.
  ASSERT_EQ(reads.size(), 3u);
  for (const auto& read : reads) EXPECT_EQ(read.size, 512u);
}

TEST_F(ChannelIoTest, BufferedBytesReachTheFileWhenTheRunEndsThroughAnError) {
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  WriteLine(files, 1, "SAVED");
  std::string line;
  // Channel 9 was never opened; its error leaves channel 1 and its waiting bytes alone.
  ASSERT_EQ(RaisedBy([&] { ReadLine(files, 9, line); }), ErrorNumber::kBadFileNameOrNumber);
  CloseAllChannels(files);
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "SAVED\r\n");
  EXPECT_FALSE(AnyChannelOpen(files));
}

TEST_F(ChannelIoTest, AFailedCloseGivesItsChannelUpAndTheRestAreClosedLater) {
  WriteFileBytes(bench.OnC("IN.TXT"), "A\r\n");
  OpenChannel(files, "C:\\IN.TXT", 1, kRead);
  OpenChannel(files, "C:\\OUT.TXT", 2, kWrite);
  WriteLine(files, 2, "KEPT");
  const DosHandle in = files.channels[1]->handle;
  // Close number 1 was made while OUT.TXT was being created, so number 2 is the close of channel
  // 1.
  bench.dos.FailCall(DosOp::kClose, 2, DosStatus::Critical(CriticalCondition::kDriveNotReady));
  EXPECT_EQ(RaisedBy([&] { CloseAllChannels(files); }), ErrorNumber::kDiskNotReady);
  EXPECT_EQ(files.channels[1], nullptr);
  // The abandoned close is made once more, so the handle does not stay open.
  const auto closes = bench.dos.CallsOf(DosOp::kClose);
  // The create's close, the abandoned one and its repeat. Channel 2 has had none yet, because the
  // error ended the loop before reaching it.
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[1].handle, in);
  EXPECT_EQ(closes[2].handle, in);
  CloseAllChannels(files);
  EXPECT_FALSE(AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "KEPT\r\n");
}

TEST_F(ChannelIoTest, AFailedTransferLosesItsBytesAndKeepsTheChannel) {
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  // Write 1 is the cut, so the fault hits the first full buffer of 512 bytes.
  bench.dos.FailCall(DosOp::kWrite, 2, DosStatus::Critical(CriticalCondition::kWriteFault));
  EXPECT_EQ(RaisedBy([&] { WriteLine(files, 1, std::string(600, 'L')); }),
            ErrorNumber::kDeviceFault);
  ASSERT_NE(files.channels[1], nullptr);
  WriteLine(files, 1, "AFTER");
  CloseChannels(files, {1});
  // The 512 refused bytes are gone, and the error left PutBytes before the other 88 or the CR LF
  // were buffered, so only the later line is found.
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "AFTER\r\n");
}

TEST_F(ChannelIoTest, AFailureWhileClosingAWritingChannelGivesItUp) {
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  WriteLine(files, 1, "X");
  bench.dos.FailCall(DosOp::kSeekToEnd, 1, DosStatus::Error(DosError::kInvalidHandle));
  EXPECT_EQ(RaisedBy([&] { CloseChannels(files, {1}); }), ErrorNumber::kBadRecordNumber);
  EXPECT_FALSE(AnyChannelOpen(files));
  EXPECT_EQ(bench.dos.CallsOf(DosOp::kClose).size(), 2u);  // the create's and this one
  // The flush comes before the seek, so the bytes were already in the file when the seek failed.
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "X\r\n");
}

TEST_F(ChannelIoTest, AShortWriteIsAFullDisk) {
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  WriteLine(files, 1, std::string(508, 'A'));
  // The 508 bytes and CR LF leave room for 2, so "BB" fills the buffer and sets off the cut and
  // then write 2, of which 100 bytes are taken.
  bench.dos.ShortWrite(2, 100);
  EXPECT_EQ(RaisedBy([&] { WriteLine(files, 1, "BB"); }), ErrorNumber::kDiskFull);
  EXPECT_FALSE(AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), std::string(100, 'A'));
  // The full disk already freed the slot, so this finds nothing to close and must not raise.
  CloseAllChannels(files);
}

TEST_F(ChannelIoTest, AShortWriteAtCloseIsAFullDisk) {
  OpenChannel(files, "C:\\OUT.TXT", 1, kWrite);
  WriteLine(files, 1, "ABCDEF");
  bench.dos.ShortWrite(2, 3);
  // The full disk empties the slot inside the flush, so the cleanup in FinishWriting has to check
  // for a channel before releasing it.
  EXPECT_EQ(RaisedBy([&] { CloseChannels(files, {1}); }), ErrorNumber::kDiskFull);
  EXPECT_FALSE(AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OUT.TXT")), "ABC");
}

// A small tmpfs of our own, mounted for one test.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& options) : path_(folder_.Join("disk")) {
    std::filesystem::create_directory(path_);
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // Detaching works even while a file on the disk is still open, as at the end of the read-only
    // test. It runs before `folder_` is destroyed, so the folder is no longer a mount point by
    // then.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  bool Remount(unsigned long flags, const std::string& options) {
    return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
  }

 private:
  // Declared before `path_`, whose initial value is made from it.
  ScopedTempDir folder_;
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(ChannelIoTest, AFullTmpfsIsDiskFullAndKeepsWhatWasWritten) {
  SmallDisk disk("size=16k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  bench.variables["BOOTLINE_DRIVE_D"] = disk.path();
  OpenChannel(files, "D:\\FULL.TXT", 1, kWrite);
  std::string written;
  const std::string line(100, 'F');
  std::optional<ErrorNumber> error;
  // A thousand lines of 102 bytes are far more than 16k holds, so the bound only stops a run in
  // which the error never comes.
  for (int i = 0; i < 1000 && !error; ++i) {
    error = RaisedBy([&] { WriteLine(files, 1, line); });
    if (!error) written += line + "\r\n";
  }
  EXPECT_EQ(error, ErrorNumber::kDiskFull);
  EXPECT_FALSE(AnyChannelOpen(files));
  const std::string kept = ReadFileBytes(disk.path() + "/FULL.TXT");
  EXPECT_GT(kept.size(), 8000u);
  // Lines accepted into the buffer may never have reached the disk, so the file is compared with
  // only the start of what was written.
  EXPECT_EQ(kept, written.substr(0, kept.size()));
}

TEST_F(ChannelIoTest, AReadOnlyFileSystemIsWriteProtected) {
  SmallDisk disk("size=16k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  WriteFileBytes(disk.path() + "/OLD.TXT", "OLD\r\n");
  // OLD.TXT has to be written before this, since nothing can be created afterwards.
  ASSERT_TRUE(disk.Remount(MS_RDONLY, "size=16k")) << std::strerror(errno);
  bench.variables["BOOTLINE_DRIVE_D"] = disk.path();
  EXPECT_EQ(RaisedBy([&] { OpenChannel(files, "D:\\OLD.TXT", 1, kWrite); }),
            ErrorNumber::kPermissionDenied);
  EXPECT_EQ(RaisedBy([&] { OpenChannel(files, "D:\\NEW.TXT", 1, kWrite); }),
            ErrorNumber::kPermissionDenied);
  EXPECT_EQ(RaisedBy([&] { DeleteFiles(files, "D:\\OLD.TXT"); }), ErrorNumber::kPermissionDenied);
  // At least one disk reset for each of the three refused calls.
  EXPECT_GE(bench.dos.disk_resets(), 3);
  EXPECT_FALSE(AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(disk.path() + "/OLD.TXT"), "OLD\r\n");
  // Reading must still work on a write-protected disk; an error raised here would fail the test.
  OpenChannel(files, "D:\\OLD.TXT", 1, kRead);
}

}  // namespace
}  // namespace bootline
