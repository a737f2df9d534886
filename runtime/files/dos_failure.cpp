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
      return AccessError(files);
    default:
      return otherwise;
  }
}

// Without room for a new directory entry DOS answers "access denied"; before
// version 3 that is all it can say.
ErrorNumber CreateError(FileLayer& files, DosError error) {
  if (error == DosError::kFileNotFound) return ErrorNumber::kFileNotFound;
  if (error != DosError::kAccessDenied) return ErrorNumber::kTooManyFiles;
  if (files.version.major < kFirstSharingVersion ||
      files.dos.LastExtendedError() == ExtendedError::kNoDirectoryRoom) {
    return ErrorNumber::kTooManyFiles;
  }
  return ErrorNumber::kPathFileAccessError;
}

ErrorNumber OpenAfterCreateError(FileLayer& files, DosError error) {
  if (error == DosError::kAccessDenied) return AccessError(files);
  if (error == DosError::kFileNotFound) return ErrorNumber::kFileNotFound;
  return ErrorNumber::kTooManyFiles;
}

// The table of error returns. A refused directory search is an empty result,
// never an error; its row exists for the critical conditions only.
ErrorNumber ReturnError(FileLayer& files, DosCall call, DosError error) {
  switch (call) {
    case DosCall::kOpenForReading:
      return OpenError(files, error, ErrorNumber::kFileNotFound);
    case DosCall::kOpenForWriting:
      return OpenError(files, error, ErrorNumber::kTooManyFiles);
    case DosCall::kCreate:
      return CreateError(files, error);
    case DosCall::kOpenAfterCreate:
      return OpenAfterCreateError(files, error);
    case DosCall::kRead:
    case DosCall::kWrite:
    case DosCall::kClose:
      return AccessError(files);
    case DosCall::kSeekToEndAtClose:
      return ErrorNumber::kBadRecordNumber;
    case DosCall::kDelete:
      return error == DosError::kAccessDenied ? ErrorNumber::kPathFileAccessError
                                              : ErrorNumber::kFileNotFound;
    case DosCall::kDriveTest:
    case DosCall::kCurrentDirectory:
      return ErrorNumber::kDeviceUnavailable;
    case DosCall::kFindFirstForDelete:
    case DosCall::kDirectorySearch:
      break;
  }
  return ErrorNumber::kFileNotFound;
}

}  // namespace

ErrorNumber TranslateDosFailure(FileLayer& files, DosCall call, const DosStatus& status) {
  if (status.critical) {
    return IsSharing(files) ? ErrorNumber::kPermissionDenied : CriticalError(*status.critical);
  }
  return ReturnError(files, call, status.error);
}

void RaiseDosFailure(FileLayer& files, DosCall call, const DosStatus& status,
                     const CallSite& site) {
  const ErrorNumber number = TranslateDosFailure(files, call, status);
  // After a write-protected disk the disk buffers are reset before the run
  // goes on to its end; a condition met during the reset is not looked at.
  if (status.critical == CriticalCondition::kWriteProtected && !IsSharing(files)) {
    files.dos.DiskReset();
  }
  RaiseError(number, site);
}

void RaiseIfCritical(FileLayer& files, DosCall call, const DosStatus& status,
                     const CallSite& site) {
  if (status.critical) RaiseDosFailure(files, call, status, site);
}

}  // namespace bootline
