#include "dos/host/host_lease.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "dos/host/host_errors.h"

namespace bootline {
namespace {

// The signal a lease break sends: one whose default action is to ignore it.
constexpr int kBreakSignal = SIGURG;

// Where the kernel gives no lease: not the file's owner without CAP_LEASE
// (EACCES), a file system without leases or leases switched off (EINVAL,
// ENOSYS, ENOTSUP), no room for one (ENOLCK).
bool NoLeaseToBeHad(int error) {
  return error == EACCES || error == EPERM || error == EINVAL || error == ENOSYS ||
         error == ENOTSUP || error == EOPNOTSUPP || error == ENOLCK;
}

}  // namespace

bool ReadLease::Intact() const {
  return fd_ < 0 || ::fcntl(fd_, F_GETLEASE) == F_RDLCK;
}

void ReadLease::Release() {
  if (fd_ >= 0) ::fcntl(std::exchange(fd_, -1), F_SETLEASE, F_UNLCK);
}

DosResult<ReadLease> TakeReadLease(int fd) {
  // The signal first, so that no break can send SIGIO.
  if (::fcntl(fd, F_SETSIG, kBreakSignal) != 0) {
    return {{}, StatusFromErrno(errno, HostSide::kLookup)};
  }
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return {ReadLease(fd), DosStatus::Ok()};
  if (IsLeaseConflict(errno)) return {{}, DosStatus::Error(DosError::kSharingViolation)};
  if (NoLeaseToBeHad(errno)) return {{}, DosStatus::Ok()};
  return {{}, StatusFromErrno(errno, HostSide::kLookup)};
}

bool IsLeaseConflict(int open_error) {
  return open_error == EAGAIN || open_error == EWOULDBLOCK;
}

}  // namespace bootline
