/*
 * Turns the errno of a failed disk call into a DOS status whose cause names that call, and words
 * the time bounds and lock holders that refusals quote.
 */
#include "dos/disk/disk_errors.h"

#include <cerrno>
#include <vector>

#include "dos/lock_holders.h"

namespace bootline {

DosStatus WriteFailureOf(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return DosStatus::Error(DosError::kDiskFull);
    case EROFS:
    // A write through a descriptor opened for reading only fails with EBADF, hence its place here.
    case EBADF:
    case EPERM:
    case EACCES:
      return DosStatus::Critical(CriticalCondition::kWriteProtected);
    default:
      return DosStatus::Critical(CriticalCondition::kWriteFault);
  }
}

DosStatus DiskWriteFailure(int error, std::string_view call) {
  return WriteFailureOf(error).Because(FailedCall(call, error));
}

DosStatus DiskReadFailure(int error, std::string_view call) {
  return DosStatus::Critical(CriticalCondition::kReadFault).Because(FailedCall(call, error));
}

std::string BoundText(std::chrono::milliseconds bound) {
  // Zero passes too and reads "0 s"; 1500 leaves 500 and stays in milliseconds.
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

std::string HeldByQemuReason(dev_t device, ino_t inode) {
  const std::vector<LockHolder> holders = LockHoldersOf(device, inode);
  // No holder found does not mean the image is free: callers come here after a refusal, which
  // still needs a cause.
  if (holders.empty()) {
    return "the image is in use by another program, which holds QEMU's locks on it";
  }
  return "the image is in use by " + DescribeHolders(holders) +
         (holders.size() == 1 ? ", which holds" : ", which hold") + " QEMU's locks on it";
}

}  // namespace bootline
