#include "dos/disk/disk_errors.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dos/lock_holders.h"

namespace bootline {

std::string FailedCall(std::string_view call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

DosStatus WriteFailureOf(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return DosStatus::Error(DosError::kDiskFull);
    case EROFS:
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
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

namespace {

// A lock taken by a process that has ended since (a flock whose descriptor
// went on to a child, such as the run's qemu-nbd) still shows the pid that
// took it: only those that still run are told.
std::vector<LockHolder> RunningHolders(dev_t device, ino_t inode) {
  std::vector<LockHolder> holders = LockHoldersOf(device, inode);
  std::erase_if(holders, [](const LockHolder& holder) {
    return ::kill(holder.pid, 0) != 0 && errno == ESRCH;
  });
  return holders;
}

}  // namespace

std::string HoldersOf(dev_t device, ino_t inode) {
  return DescribeHolders(RunningHolders(device, inode));
}

std::string HeldByQemuReason(dev_t device, ino_t inode) {
  const std::vector<LockHolder> holders = RunningHolders(device, inode);
  if (holders.empty()) {
    return "the image is in use by another program, which holds QEMU's locks on it";
  }
  return "the image is in use by " + DescribeHolders(holders) +
         (holders.size() == 1 ? ", which holds" : ", which hold") + " QEMU's locks on it";
}

}  // namespace bootline
