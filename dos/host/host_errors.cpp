#include "dos/host/host_errors.h"

#include <cerrno>

namespace bootline {
namespace {

constexpr std::uint8_t kFirstCriticalExtendedError = 0x13;

// The codes that only depend on what happened to the disk or the medium.
std::optional<DosStatus> DeviceStatus(int error, HostSide side) {
  switch (error) {
    case EROFS:
      return DosStatus::Critical(CriticalCondition::kWriteProtected);
    case EIO:
      return DosStatus::Critical(side == HostSide::kWrite ? CriticalCondition::kWriteFault
                                                          : CriticalCondition::kReadFault);
    // Linux cannot tell a missing medium from a vanished or stale mount:
    // all of them read as a drive with no disk in it.
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
    case ESTALE:
      return DosStatus::Critical(CriticalCondition::kDriveNotReady);
    default:
      return std::nullopt;
  }
}

DosStatus DosAnswerOf(int error, HostSide side) {
  if (auto device = DeviceStatus(error, side)) return *device;
  switch (error) {
    case ENOENT:
      return DosStatus::Error(DosError::kFileNotFound);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return DosStatus::Error(DosError::kPathNotFound);
    case EMFILE:
    case ENFILE:
      return DosStatus::Error(DosError::kTooManyOpenFiles);
    case EBADF:
      return DosStatus::Error(DosError::kInvalidHandle);
    // A full disk or quota wherever it is met (a write meets it as a short
    // count instead): the user can act on "Disk full".
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return DosStatus::Error(DosError::kDiskFull);
    // No lock to be had: another holder is in the way, as far as DOS knows.
    case ENOLCK:
      return DosStatus::Error(DosError::kLockViolation);
    default:
      break;
  }
  // EACCES, EPERM, EISDIR, EEXIST, EBUSY, ETXTBSY are access denied; so is
  // any other refusal of a name. Other failures while moving bytes are the
  // device's general failure.
  if (side == HostSide::kLookup || error == EACCES || error == EPERM || error == EBUSY) {
    return DosStatus::Error(DosError::kAccessDenied);
  }
  return DosStatus::Critical(CriticalCondition::kGeneralFailure);
}

}  // namespace

DosStatus StatusFromErrno(int error, HostSide side, std::string_view call) {
  return DosAnswerOf(error, side).Because(FailedCall(call, error));
}

ExtendedError ExtendedErrorOf(const DosStatus& status) {
  if (status.critical) {
    return ExtendedError(
        std::uint8_t(kFirstCriticalExtendedError + std::uint8_t(*status.critical)));
  }
  // A file another program changed under the run is in that program's way.
  if (status.error == DosError::kFileChanged) return ExtendedError::kSharingViolation;
  return ExtendedError(std::uint8_t(status.error));
}

}  // namespace bootline
