#include "dos/host/host_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testing/host_dos_fixture.h"

namespace bootline {
namespace {

using test::Describe;

struct ErrnoCase {
  int error;
  HostSide side;
  DosStatus expected;
};

// What DOS answers for each host failure a run can meet, wherever it is met:
// no descriptor left in the process or in the system is too many open files;
// a full disk, a quota or a size limit is a full disk.
TEST(HostErrorsTest, EachHostFailureGetsItsDosAnswerOnEverySide) {
  const ErrnoCase cases[] = {
      {EMFILE, HostSide::kLookup, DosStatus::Error(DosError::kTooManyOpenFiles)},
      {ENFILE, HostSide::kLookup, DosStatus::Error(DosError::kTooManyOpenFiles)},
      {ENFILE, HostSide::kWrite, DosStatus::Error(DosError::kTooManyOpenFiles)},
      {ENOSPC, HostSide::kWrite, DosStatus::Error(DosError::kDiskFull)},
      {EDQUOT, HostSide::kLookup, DosStatus::Error(DosError::kDiskFull)},
      {EFBIG, HostSide::kWrite, DosStatus::Error(DosError::kDiskFull)},
      {EFBIG, HostSide::kLookup, DosStatus::Error(DosError::kDiskFull)},
      {ENOENT, HostSide::kLookup, DosStatus::Error(DosError::kFileNotFound)},
      {ELOOP, HostSide::kLookup, DosStatus::Error(DosError::kPathNotFound)},
      {ENOLCK, HostSide::kLookup, DosStatus::Error(DosError::kLockViolation)},
      {EACCES, HostSide::kWrite, DosStatus::Error(DosError::kAccessDenied)},
      {EROFS, HostSide::kWrite, DosStatus::Critical(CriticalCondition::kWriteProtected)},
      {EIO, HostSide::kRead, DosStatus::Critical(CriticalCondition::kReadFault)},
      {EIO, HostSide::kWrite, DosStatus::Critical(CriticalCondition::kWriteFault)},
      {ESTALE, HostSide::kLookup, DosStatus::Critical(CriticalCondition::kDriveNotReady)},
      {EXDEV, HostSide::kWrite, DosStatus::Critical(CriticalCondition::kGeneralFailure)},
  };
  for (const ErrnoCase& c : cases) {
    const DosStatus status = StatusFromErrno(c.error, c.side, "renameat2");
    EXPECT_EQ(Describe(status), Describe(c.expected))
        << "errno " << c.error << ", side " << int(c.side);
    // The cause names the call and gives the system's own text.
    EXPECT_EQ(CauseLine(status), "renameat2: " + std::string(std::strerror(c.error)));
  }
}

TEST(HostErrorsTest, TheFirstCauseStaysWhereALaterStepFailsOrPlacesIt) {
  DosStatus first = StatusFromErrno(EIO, HostSide::kWrite, "fsync");
  KeepFirstFailure(first, StatusFromErrno(ENOSPC, HostSide::kWrite, "write"));
  first = PlacedAt(first, "C:\\AUTOEXEC.BAT (/dos/AUTOEXEC.BAT)");
  first = PlacedAt(first, "C:\\AUTOEXEC.ZOR (/dos/AUTOEXEC.ZOR)");
  EXPECT_EQ(CauseLine(first), "C:\\AUTOEXEC.BAT (/dos/AUTOEXEC.BAT): fsync: Input/output error");
  // Answered as another error, the cause goes with it.
  EXPECT_EQ(CauseLine(AnsweredAs(first, DosError::kPathNotFound)), CauseLine(first));
  // A short count (a full disk) is no failure, but says why.
  EXPECT_EQ(CauseLine(DosStatus::Ok()), "");
}

}  // namespace
}  // namespace bootline
