// OpenChannel's checks and their order, and what writing channels replace.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/files/channel.h"
#include "testing/channel_checks.h"
#include "testing/fault_dos.h"

namespace bootline {
namespace {

using test::DosBench;
using test::DosOp;
using test::PathExists;
using test::RaisedBy;
using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr ChannelMode kRead = ChannelMode::kReading;
constexpr ChannelMode kWrite = ChannelMode::kWriting;

// Each test starts with OLD.TXT holding OLD and CR LF on drive C. GoogleTest builds a new fixture
// for every test, so channels and recorded calls don't carry over.
class ChannelOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileBytes(bench.OnC("OLD.TXT"), "OLD\r\n"); }
  // Gives the number of the error raised, or nothing when the open succeeds. An empty result
  // equals no error number, so an unexpected success fails the comparison; it also leaves the
  // channel open for the lines that follow.
  std::optional<ErrorNumber> OpenError(std::string_view name, int number, ChannelMode mode) {
    return RaisedBy([&] { OpenChannel(files, name, number, mode); });
  }

  DosBench bench;
  // Built on bench.dos, so it must stay declared after bench: members are constructed in this
  // order and destroyed in reverse.
  FileLayer files{bench.dos};
};

TEST_F(ChannelOpenTest, ChecksRunInTheirOrder) {
  struct Case {
    std::string name;
    int number;
    ErrorNumber error;
  };
  // Channel 1 is taken on purpose, so that a row can break two rules at once and its error shows
  // which check comes first.
  OpenChannel(files, "C:\\OLD.TXT", 1, kRead);
  // A wildcard name on channel 0 gives the name's error, so names are checked before channel 0 is
  // refused, while -1 and 256 are out of range. OLD.T?T on the busy channel 1 fails by its name,
  // but MISSING.TXT there reports the busy channel: the file is looked for last, as its row on
  // channel 2 shows.
  const Case cases[] = {
      {"C:\\OLD.TXT", -1, ErrorNumber::kBadFileNameOrNumber},
      {"C:\\OLD.TXT", 256, ErrorNumber::kBadFileNameOrNumber},
      {"", 2, ErrorNumber::kBadFileNameOrNumber},
      {"C:\\*.TXT", 0, ErrorNumber::kBadFileName},
      {"C:\\A,B", 0, ErrorNumber::kBadFileName},
      {"D:\\X.TXT", 0, ErrorNumber::kDeviceUnavailable},
      {"C:\\OLD.TXT", 0, ErrorNumber::kBadFileNameOrNumber},
      {"SCRN:", 0, ErrorNumber::kBadFileNameOrNumber},
      {"SCRN:", 1, ErrorNumber::kFileAlreadyOpen},
      {"C:\\MISSING.TXT", 1, ErrorNumber::kFileAlreadyOpen},
      {"C:\\OLD.T?T", 1, ErrorNumber::kBadFileName},
      {"C:\\MISSING.TXT", 2, ErrorNumber::kFileNotFound},
  };
  // No row opens anything, so channel 1 stays busy and channel 2 free for all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " on " + std::to_string(c.number));
    EXPECT_EQ(OpenError(c.name, c.number, kRead), c.error);
  }
}

TEST_F(ChannelOpenTest, DeviceNamesHaveNoChannel) {
  // Names match in either case, and text after the colon makes no difference. The channel is free
  // and in range, so only the device name can be refused.
  for (const char* name :
       {"KYBD:", "scrn:", "Cons:", "COM1:X", "COM2:", "LPT1:", "LPT2:", "LPT3:", "PIPE:NAME"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OpenError(name, 2, kWrite), ErrorNumber::kFeatureRemoved);
  }
  // The loop reuses channel 2, so a channel left behind by one name would also change the error of
  // the next.
  EXPECT_FALSE(test::AnyChannelOpen(files));
  // Not a device: prepared as a name, whose colon is refused.
  EXPECT_EQ(OpenError("COM3:", 2, kWrite), ErrorNumber::kBadFileName);
}

TEST_F(ChannelOpenTest, AFileBeingWrittenIsOpenOnOneChannelOnly) {
  OpenChannel(files, "C:\\OLD.TXT", 1, kRead);
  OpenChannel(files, "c:\\old.txt", 2, kRead);
  // Two readers may share OLD.TXT, but a writer is refused while they hold it.
  EXPECT_EQ(OpenError("C:\\OLD.TXT", 3, kWrite), ErrorNumber::kFileAlreadyOpen);
  OpenChannel(files, "C:\\NEW.TXT", 4, kWrite);
  // The comparison is made on the resolved path: lower case, a name relative to the drive and a
  // detour through DOS\.. all lead to NEW.TXT. The file has no directory entry before its channel
  // is closed, so the match can't depend on finding it on the disk.
  EXPECT_EQ(OpenError("c:new.txt", 5, kRead), ErrorNumber::kFileAlreadyOpen);
  EXPECT_EQ(OpenError("C:\\DOS\\..\\NEW.TXT", 5, kWrite), ErrorNumber::kFileAlreadyOpen);
  EXPECT_EQ(files.Find(5), nullptr);
}

TEST_F(ChannelOpenTest, AWritingChannelReplacesItsFileWholeAtTheClose) {
  OpenChannel(files, "C:\\NEW.TXT", 1, kWrite);
  WriteLine(files, 1, "NEW");
  EXPECT_FALSE(PathExists(bench.OnC("NEW.TXT")));
  OpenChannel(files, "C:\\OLD.TXT", 2, kWrite);
  // 600 bytes exceed the 512-byte buffer, so part of the text has already been transferred when
  // OLD.TXT is read back unchanged.
  WriteLine(files, 2, std::string(600, 'N'));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OLD.TXT")), "OLD\r\n");
  // Both channels are named in one call, which is what puts their files into one commit.
  CloseChannels(files, {1, 2});
  EXPECT_EQ(ReadFileBytes(bench.OnC("NEW.TXT")), "NEW\r\n");
  EXPECT_EQ(ReadFileBytes(bench.OnC("OLD.TXT")), std::string(600, 'N') + "\r\n");
  std::vector<DosOp> ops;
  // Drive checks, directory queries and data writes are left out: only the order of creating,
  // syncing and replacing matters here.
  for (const auto& call : bench.dos.calls()) {
    if (call.op != DosOp::kDriveExists && call.op != DosOp::kCurrentDirectory &&
        call.op != DosOp::kWrite)
      ops.push_back(call.op);
  }
  // Both files reach stable storage before either takes its place, and
  // both take their places as one.
  EXPECT_EQ(ops, (std::vector<DosOp>{DosOp::kCreateReplacement, DosOp::kCreateReplacement,
                                     DosOp::kCommitFile, DosOp::kCommitFile,
                                     DosOp::kCommitReplacements}));
  // For this call, size is the number of files replaced together.
  EXPECT_EQ(bench.dos.CallsOf(DosOp::kCommitReplacements).front().size, 2u);

  // Opening for writing and closing without a line still replaces the file, with an empty one.
  OpenChannel(files, "C:\\OLD.TXT", 2, kWrite);
  CloseChannels(files, {2});
  EXPECT_EQ(ReadFileBytes(bench.OnC("OLD.TXT")), "");
}

TEST_F(ChannelOpenTest, AWritingChannelGivenUpLeavesItsFileAsItWas) {
  OpenChannel(files, "C:\\OLD.TXT", 1, kWrite);
  OpenChannel(files, "C:\\NEW.TXT", 2, kWrite);
  // Channel 1 has transferred data by now, while the five bytes of channel 2 still wait in its
  // buffer. Giving up must discard both.
  WriteLine(files, 1, std::string(600, 'N'));
  WriteLine(files, 2, "NEW");
  CloseAllChannels(files);
  EXPECT_FALSE(test::AnyChannelOpen(files));
  EXPECT_EQ(ReadFileBytes(bench.OnC("OLD.TXT")), "OLD\r\n");
  EXPECT_FALSE(PathExists(bench.OnC("NEW.TXT")));
  // The single entry is OLD.TXT: the unfinished replacements have left nothing in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bench.drive_c.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ChannelOpenTest, RefusalsOfTheHostFileSystem) {
  std::filesystem::create_directory(bench.OnC("DIR"));
  WriteFileBytes(bench.OnC("MODE.TXT"), "x");
  chmod(bench.OnC("MODE.TXT").c_str(), 0444);
  WriteFileBytes(bench.OnC("ATTR.TXT"), "x");
  // In DOS attributes 0x1 marks a file read-only, independently of the host's mode bits that
  // MODE.TXT uses.
  test::SetDosAttrib(bench.OnC("ATTR.TXT"), "0x1");

  EXPECT_EQ(OpenError("C:\\MISSING.TXT", 1, kRead), ErrorNumber::kFileNotFound);
  // A missing directory has its own error, distinct from a missing file, and it is the same for
  // reading and writing.
  EXPECT_EQ(OpenError("C:\\NODIR\\X.TXT", 1, kRead), ErrorNumber::kPathNotFound);
  EXPECT_EQ(OpenError("C:\\NODIR\\X.TXT", 1, kWrite), ErrorNumber::kPathNotFound);
  EXPECT_EQ(OpenError("C:\\MODE.TXT", 1, kWrite), ErrorNumber::kPathFileAccessError);
  EXPECT_EQ(OpenError("C:\\ATTR.TXT", 1, kWrite), ErrorNumber::kPathFileAccessError);
  EXPECT_EQ(OpenError("C:\\DIR", 1, kWrite), ErrorNumber::kPathFileAccessError);
  // With 0x2, the DOS hidden attribute, the same file is reported as not found instead of access
  // denied.
  test::SetDosAttrib(bench.OnC("ATTR.TXT"), "0x2");
  EXPECT_EQ(OpenError("C:\\ATTR.TXT", 1, kWrite), ErrorNumber::kFileNotFound);
  // Put back so that the last open of this test meets a read-only attribute again.
  test::SetDosAttrib(bench.OnC("ATTR.TXT"), "0x1");
  EXPECT_FALSE(test::AnyChannelOpen(files));
  EXPECT_FALSE(PathExists(bench.OnC("NODIR")));
  EXPECT_EQ(ReadFileBytes(bench.OnC("MODE.TXT")), "x");
  // Read-only files can still be read.
  OpenChannel(files, "C:\\MODE.TXT", 1, kRead);
  OpenChannel(files, "C:\\ATTR.TXT", 2, kRead);
}

TEST_F(ChannelOpenTest, MissingDrivesFailBeforeAnyFileCall) {
  bench.variables["BOOTLINE_DRIVE_D"] = "";
  // E is mapped to a host directory that doesn't exist and so counts as a drive that is not ready,
  // unlike D and F, which are unavailable. The mapping is set after the file layer was built, so
  // it must be looked up later than that.
  bench.variables["BOOTLINE_DRIVE_E"] = bench.OnC("not-there");
  EXPECT_EQ(OpenError("D:\\X.TXT", 1, kWrite), ErrorNumber::kDeviceUnavailable);
  EXPECT_EQ(OpenError("F:\\X.TXT", 1, kWrite), ErrorNumber::kDeviceUnavailable);
  EXPECT_EQ(OpenError("E:\\X.TXT", 1, kWrite), ErrorNumber::kDiskNotReady);
  EXPECT_TRUE(bench.dos.CallsOf(DosOp::kCreateReplacement).empty());
}

TEST_F(ChannelOpenTest, FailuresNameTheCallersSite) {
  // Taken on a different line from the call below, so a location recorded inside the lambda would
  // not match.
  const CallSite site = CallSite::current();
  bench.dos.FailCall(DosOp::kCreateReplacement, 1,
                     DosStatus::Critical(CriticalCondition::kDriveNotReady));
  // The three names fail at different stages: the name check, the creation of the replacement and
  // the device check. Only NEW.TXT gets as far as the call set to fail.
  for (const char* name : {"C:\\A,B", "C:\\NEW.TXT", "SCRN:"}) {
    SCOPED_TRACE(name);
    const auto error = test::RunErrorOf([&] { OpenChannel(files, name, 1, kWrite, site); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->where, LocationOf(site));
  }
}

}  // namespace
}  // namespace bootline
