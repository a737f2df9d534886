#include "runtime/files/dos_failure.h"

#include "runtime/files/file_layer.h"

namespace bootline {
namespace {

constexpr std::uint8_t kFirstSharingVersion = 3;

// A sharing or lock violation, which DOS reports before version 3 never.
bool IsSharing(FileLayer& files) {
  if (files.version.major < kFirstSharingVersion) return false;
  const ExtendedError extended = files.dos.LastExtendedError();
  return extended == ExtendedError::kSharingViolation || extended == ExtendedError::kLockViolation;
}

ErrorNumber AccessError(FileLayer& files) {
  return IsSharing(files) ? ErrorNumber::kPermissionDenied : ErrorNumber::kPathFileAccessError;
}

// The table of critical conditions, after the sharing test.
ErrorNumber CriticalError(CriticalCondition condition) {
  switch (condition) {
    case CriticalCondition::kWriteProtected:
      return ErrorNumber::kPermissionDenied;
    case CriticalCondition::kUnknownUnit:
      return ErrorNumber::kDeviceUnavailable;
    case CriticalCondition::kDriveNotReady:
      return ErrorNumber::kDiskNotReady;
    case CriticalCondition::kUnknownMedia:
      return ErrorNumber::kDiskMediaError;
    case CriticalCondition::kPrinterOutOfPaper:
      return ErrorNumber::kOutOfPaper;
    case CriticalCondition::kWriteFault:
      return ErrorNumber::kDeviceFault;
    default:
      return ErrorNumber::kDeviceIoError;
  }
}

ErrorNumber OpenError(FileLayer& files, DosError error, ErrorNumber otherwise) {
  switch (error) {
    case DosError::kPathNotFound:
      return ErrorNumber::kPathNotFound;
    case DosError::kTooManyOpenFiles:
      return ErrorNumber::kTooManyFiles;
    case DosError::kAccessDenied:
    case DosError::kSharingViolation:
    case DosError::kLockViolation:
      return AccessError(files);
    default:
      return otherwise;
  }
}

// A replacement is refused as DOS refuses an open for writing; a hidden or
// system file, which DOS would not let go of, is not found, as DOS answers a
// delete of one.
ErrorNumber ReplacementError(FileLayer& files, DosError error) {
  if (error == DosError::kFileNotFound) return ErrorNumber::kFileNotFound;
  return OpenError(files, error, ErrorNumber::kTooManyFiles);
}

// The table of error returns. A refused directory search is an empty result,
// never an error; its row exists for the critical conditions only.
ErrorNumber ReturnError(FileLayer& files, DosCall call, DosError error) {
  switch (call) {
    case DosCall::kOpenForReading:
      return OpenError(files, error, ErrorNumber::kFileNotFound);
    case DosCall::kCreateReplacement:
      return ReplacementError(files, error);
    case DosCall::kRead:
    case DosCall::kWrite:
    case DosCall::kClose:
    case DosCall::kCommit:
      return AccessError(files);
    // Another holder of the drive is in the way, as another holder of a
    // file is in a sharing violation.
    case DosCall::kLockFiles:
      return ErrorNumber::kPermissionDenied;
    case DosCall::kDriveTest:
    case DosCall::kCurrentDirectory:
      return ErrorNumber::kDeviceUnavailable;
    case DosCall::kDirectorySearch:
      break;
  }
  return ErrorNumber::kFileNotFound;
}

ErrorNumber TranslateDosFailure(FileLayer& files, DosCall call, const DosStatus& status) {
  if (status.critical) {
    return IsSharing(files) ? ErrorNumber::kPermissionDenied : CriticalError(*status.critical);
  }
  if (status.error == DosError::kTooManyOpenFiles) return ErrorNumber::kTooManyFiles;
  if (status.error == DosError::kDiskFull) return ErrorNumber::kDiskFull;
  return ReturnError(files, call, status.error);
}

}  // namespace

void RaiseDosFailure(FileLayer& files, DosCall call, const DosStatus& status,
                     const CallSite& site) {
  const ErrorNumber number = TranslateDosFailure(files, call, status);
  // After a write-protected disk the disk buffers are reset before the run
  // goes on to its end; a condition met during the reset is not looked at.
  if (status.critical == CriticalCondition::kWriteProtected && !IsSharing(files)) {
    files.dos.DiskReset();
  }
  RaiseError(number, CauseLine(status), site);
}

void RaiseIfCritical(FileLayer& files, DosCall call, const DosStatus& status,
                     const CallSite& site) {
  if (status.critical) RaiseDosFailure(files, call, status, site);
}

}  // namespace bootline
