/*
 * Sorts a failed write's errno into a DOS status.
 */
#include "dos/disk/disk_errors.h"

#include <cerrno>

namespace bootline {

DosStatus DiskWriteFailure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return DosStatus::Error(DosError::kDiskFull);
    case EROFS:
    // Writing through a descriptor opened read-only fails with EBADF, hence write-protected.
    case EBADF:
    case EPERM:
    case EACCES:
      return DosStatus::Critical(CriticalCondition::kWriteProtected);
    default:
      return DosStatus::Critical(CriticalCondition::kWriteFault);
  }
}

}  // namespace bootline
