// The translation tables, met through the operations that make each call.
#include "runtime/files/dos_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/files/channel.h"
#include "testing/channel_checks.h"
#include "testing/fault_dos.h"

namespace bootline {
namespace {

using test::DosBench;
using test::DosOp;
using test::RaisedBy;
using test::WriteFileBytes;

// What the operation under a row does; OLD.TXT exists, NEW.TXT does not.
enum class Step {
  kOpenOldForReading,
  kOpenOldForWriting,
  kOpenNewForWriting,
  kReadOld,
  kCloseWritten,
  kCloseRead,
};

// Carries out one step on a fresh layer. The calls that lead up to the one under test have to
// succeed, so a row fails exactly the operation it names.
void Run(FileLayer& files, Step step) {
  switch (step) {
    case Step::kOpenOldForReading:
      return OpenChannel(files, "C:\\OLD.TXT", 1, ChannelMode::kReading);
    case Step::kOpenOldForWriting:
      return OpenChannel(files, "C:\\OLD.TXT", 1, ChannelMode::kWriting);
    case Step::kOpenNewForWriting:
      return OpenChannel(files, "C:\\NEW.TXT", 1, ChannelMode::kWriting);
    case Step::kReadOld:
      OpenChannel(files, "C:\\OLD.TXT", 1, ChannelMode::kReading);
      ReadLine(files, 1);
      return;
    case Step::kCloseWritten:
      OpenChannel(files, "C:\\OLD.TXT", 1, ChannelMode::kWriting);
      // The line gives the channel data to transfer, without which the kWrite rows would have no
      // call to fail.
      WriteLine(files, 1, "X");
      return CloseChannels(files, {1});
    case Step::kCloseRead:
      OpenChannel(files, "C:\\OLD.TXT", 1, ChannelMode::kReading);
      return CloseChannels(files, {1});
  }
}

// One injected failure and the error number it has to become.
struct Row {
  Step step;
  DosOp op;
  // Which call of `op` fails, counted from 1.
  int nth;
  DosStatus answer;
  // The major DOS version. Below 3 the sharing test answers false without looking at `extended`.
  std::uint8_t version;
  ExtendedError extended;
  // Read by the table loop only; ErrorOfRow ignores it, so tests that state their expectation
  // elsewhere pass {}.
  ErrorNumber error;
};

// Runs a row on a bench of its own, so call counts and files do not carry over from one row to the
// next. The result is empty when nothing was raised.
std::optional<ErrorNumber> ErrorOfRow(const Row& row) {
  DosBench bench;
  WriteFileBytes(bench.OnC("OLD.TXT"), "OLD\r\n");
  // Has to come before the FileLayer is built, because its constructor reads the version once and
  // keeps it.
  bench.dos.SetVersion({row.version});
  bench.dos.SetExtendedError(row.extended);
  bench.dos.FailCall(row.op, row.nth, row.answer);
  FileLayer files(bench.dos);
  return RaisedBy([&] { Run(files, row.step); });
}

constexpr auto kNoExt = ExtendedError::kNone;
constexpr auto kSharing = ExtendedError::kSharingViolation;
constexpr auto kLock = ExtendedError::kLockViolation;
DosStatus Err(DosError e) {
  return DosStatus::Error(e);
}

TEST(DosFailureTest, ErrorReturnsAreTranslatedPerCall) {
  using E = DosError;
  using N = ErrorNumber;
  // Access denied splits on the extended error and the version: with kSharing it is
  // kPermissionDenied on version 3 but kPathFileAccessError on version 2. An error without an
  // entry of its own falls back by call: kInvalidAccess is kFileNotFound when opening for reading
  // and kTooManyFiles when creating a replacement. Read, write, close and commit do not look at
  // the error code, so even kInvalidHandle becomes kPermissionDenied when the extended error is a
  // sharing violation.
  const Row rows[] = {
      {Step::kOpenOldForReading, DosOp::kOpen, 1, Err(E::kPathNotFound), 5, kNoExt,
       N::kPathNotFound},
      {Step::kOpenOldForReading, DosOp::kOpen, 1, Err(E::kTooManyOpenFiles), 5, kNoExt,
       N::kTooManyFiles},
      {Step::kOpenOldForReading, DosOp::kOpen, 1, Err(E::kAccessDenied), 3, kSharing,
       N::kPermissionDenied},
      {Step::kOpenOldForReading, DosOp::kOpen, 1, Err(E::kAccessDenied), 5, kLock,
       N::kPermissionDenied},
      {Step::kOpenOldForReading, DosOp::kOpen, 1, Err(E::kAccessDenied), 2, kSharing,
       N::kPathFileAccessError},
      {Step::kOpenOldForReading, DosOp::kOpen, 1, Err(E::kAccessDenied), 5, kNoExt,
       N::kPathFileAccessError},
      {Step::kOpenOldForReading, DosOp::kOpen, 1, Err(E::kFileNotFound), 5, kNoExt,
       N::kFileNotFound},
      {Step::kOpenOldForReading, DosOp::kOpen, 1, Err(E::kInvalidAccess), 5, kNoExt,
       N::kFileNotFound},
      {Step::kOpenOldForWriting, DosOp::kCreateReplacement, 1, Err(E::kPathNotFound), 5, kNoExt,
       N::kPathNotFound},
      {Step::kOpenOldForWriting, DosOp::kCreateReplacement, 1, Err(E::kAccessDenied), 5, kSharing,
       N::kPermissionDenied},
      {Step::kOpenOldForWriting, DosOp::kCreateReplacement, 1, Err(E::kAccessDenied), 5, kNoExt,
       N::kPathFileAccessError},
      {Step::kOpenOldForWriting, DosOp::kCreateReplacement, 1, Err(E::kFileNotFound), 5, kNoExt,
       N::kFileNotFound},
      {Step::kOpenOldForWriting, DosOp::kCreateReplacement, 1, Err(E::kInvalidAccess), 5, kNoExt,
       N::kTooManyFiles},
      {Step::kOpenNewForWriting, DosOp::kCreateReplacement, 1, Err(E::kAccessDenied), 2, kNoExt,
       N::kPathFileAccessError},
      {Step::kReadOld, DosOp::kRead, 1, Err(E::kAccessDenied), 5, kSharing, N::kPermissionDenied},
      {Step::kReadOld, DosOp::kRead, 1, Err(E::kInvalidHandle), 5, kNoExt, N::kPathFileAccessError},
      {Step::kCloseWritten, DosOp::kWrite, 1, Err(E::kInvalidHandle), 5, kNoExt,
       N::kPathFileAccessError},
      {Step::kCloseWritten, DosOp::kWrite, 1, Err(E::kAccessDenied), 3, kLock,
       N::kPermissionDenied},
      {Step::kCloseWritten, DosOp::kCommitFile, 1, Err(E::kAccessDenied), 5, kNoExt,
       N::kPathFileAccessError},
      {Step::kCloseWritten, DosOp::kCommitReplacements, 1, Err(E::kAccessDenied), 5, kSharing,
       N::kPermissionDenied},
      {Step::kCloseRead, DosOp::kClose, 1, Err(E::kInvalidHandle), 5, kNoExt,
       N::kPathFileAccessError},
      {Step::kCloseRead, DosOp::kClose, 1, Err(E::kInvalidHandle), 5, kSharing,
       N::kPermissionDenied},
  };
  int index = 0;
  for (const Row& row : rows) {
    // The number is the row's position in the table, counted from 0.
    SCOPED_TRACE("row " + std::to_string(index++));
    EXPECT_EQ(ErrorOfRow(row), row.error);
  }
}

// No handle left and a full disk are what a user can act on: whatever call
// meets them says so.
TEST(DosFailureTest, NoHandleLeftAndAFullDiskAreSaidSoWhateverTheCall) {
  // Each operation is paired with a step that reaches it.
  const std::pair<Step, DosOp> calls[] = {
      {Step::kOpenOldForReading, DosOp::kOpen},
      {Step::kOpenNewForWriting, DosOp::kCreateReplacement},
      {Step::kReadOld, DosOp::kRead},
      {Step::kCloseWritten, DosOp::kWrite},
      {Step::kCloseWritten, DosOp::kCommitFile},
      {Step::kCloseWritten, DosOp::kCommitReplacements},
      {Step::kCloseRead, DosOp::kClose},
  };
  for (const auto& [step, op] : calls) {
    SCOPED_TRACE(std::to_string(int(op)));
    // These two errors are tested before the table for each call. Without that, a read that
    // answers kTooManyOpenFiles would end as kPathFileAccessError.
    EXPECT_EQ(ErrorOfRow({step, op, 1, Err(DosError::kTooManyOpenFiles), 5, kNoExt, {}}),
              ErrorNumber::kTooManyFiles);
    EXPECT_EQ(ErrorOfRow({step, op, 1, Err(DosError::kDiskFull), 5, kNoExt, {}}),
              ErrorNumber::kDiskFull);
  }
}

TEST(DosFailureTest, CriticalConditionsAreTranslatedWhateverTheCall) {
  using C = CriticalCondition;
  using N = ErrorNumber;
  // Six conditions have an error number of their own; the other seven share kDeviceIoError, the
  // default of the switch.
  const std::pair<C, N> table[] = {
      {C::kWriteProtected, N::kPermissionDenied}, {C::kUnknownUnit, N::kDeviceUnavailable},
      {C::kDriveNotReady, N::kDiskNotReady},      {C::kUnknownCommand, N::kDeviceIoError},
      {C::kDataError, N::kDeviceIoError},         {C::kBadRequest, N::kDeviceIoError},
      {C::kSeekError, N::kDeviceIoError},         {C::kUnknownMedia, N::kDiskMediaError},
      {C::kSectorNotFound, N::kDeviceIoError},    {C::kPrinterOutOfPaper, N::kOutOfPaper},
      {C::kWriteFault, N::kDeviceFault},          {C::kReadFault, N::kDeviceIoError},
      {C::kGeneralFailure, N::kDeviceIoError},
  };
  // kDriveExists is reached through an open, since preparing the name tests the drive first.
  const std::pair<Step, DosOp> calls[] = {
      {Step::kOpenOldForReading, DosOp::kOpen},
      {Step::kOpenNewForWriting, DosOp::kCreateReplacement},
      {Step::kReadOld, DosOp::kRead},
      {Step::kCloseWritten, DosOp::kCommitFile},
      {Step::kCloseWritten, DosOp::kCommitReplacements},
      {Step::kOpenOldForReading, DosOp::kDriveExists},
  };
  for (const auto& [step, op] : calls) {
    for (const auto& [condition, error] : table) {
      SCOPED_TRACE(std::to_string(int(op)) + " / " + std::to_string(int(condition)));
      // Version 5 lets the sharing test ask for the extended error, and kNoExt makes it answer no,
      // so the condition itself decides. Six calls with 13 conditions give 78 runs.
      EXPECT_EQ(ErrorOfRow({step, op, 1, DosStatus::Critical(condition), 5, kNoExt, error}), error);
    }
  }
}

TEST(DosFailureTest, TheSharingTestComesFirst) {
  const auto not_ready = DosStatus::Critical(CriticalCondition::kDriveNotReady);
  // On version 3 a lock violation overrides the condition that was reported.
  EXPECT_EQ(ErrorOfRow({Step::kReadOld, DosOp::kRead, 1, not_ready, 3, kLock, {}}),
            ErrorNumber::kPermissionDenied);
  // On version 2 the extended error is not consulted, so the same condition keeps its own number
  // although a sharing violation is set.
  EXPECT_EQ(ErrorOfRow({Step::kReadOld, DosOp::kRead, 1, not_ready, 2, kSharing, {}}),
            ErrorNumber::kDiskNotReady);
}

TEST(DosFailureTest, AWriteProtectedDiskResetsTheDiskBuffersFirst) {
  // The write fault is the counterexample: it is also a critical condition met while writing, but
  // it must not cause a reset.
  for (const CriticalCondition condition :
       {CriticalCondition::kWriteProtected, CriticalCondition::kWriteFault}) {
    DosBench bench;
    FileLayer files(bench.dos);
    bench.dos.FailCall(DosOp::kCreateReplacement, 1, DosStatus::Critical(condition));
    // Checks only that something was raised; which number it is belongs to the table test above.
    EXPECT_TRUE(RaisedBy([&] { OpenChannel(files, "C:\\NEW.TXT", 1, ChannelMode::kWriting); }));
    const bool reset = condition == CriticalCondition::kWriteProtected;
    EXPECT_EQ(bench.dos.disk_resets(), reset ? 1 : 0);
    if (reset) {
      // The reset is the last DOS call made, so nothing touches the disk between it and the raised
      // error.
      EXPECT_EQ(bench.dos.calls().back().op, DosOp::kDiskReset);
    }
  }
}

}  // namespace
}  // namespace bootline
