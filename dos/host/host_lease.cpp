#include "dos/host/host_lease.h"

#include <fcntl.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "dos/host/host_errors.h"
#include "dos/waits.h"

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

// The kernel's default, where /proc does not tell.
constexpr std::int64_t kDefaultLeaseBreakSeconds = 45;

// How long the kernel lets a lease holder take to answer a break.
std::int64_t LeaseBreakSeconds() {
  const int fd = ::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefaultLeaseBreakSeconds;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return kDefaultLeaseBreakSeconds;
  const long long seconds = std::strtoll(text, nullptr, 10);
  return seconds >= 0 ? seconds : kDefaultLeaseBreakSeconds;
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
    return {{}, StatusFromErrno(errno, HostSide::kLookup, "fcntl F_SETSIG")};
  }
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return {ReadLease(fd), DosStatus::Ok()};
  if (IsLeaseConflict(errno)) return {{}, HeldOpenByAnother()};
  if (NoLeaseToBeHad(errno)) return {{}, DosStatus::Ok()};
  return {{}, StatusFromErrno(errno, HostSide::kLookup, "fcntl F_SETLEASE")};
}

DosStatus HeldOpenByAnother() {
  return DosStatus::Error(DosError::kSharingViolation)
      .Because(
          "another program has it open for writing, or holds a lease on it that it did not "
          "give up within the kernel's lease-break time");
}

bool IsLeaseConflict(int open_error) {
  return open_error == EAGAIN || open_error == EWOULDBLOCK;
}

int OpenPastLeases(int folder, const char* name, int flags) {
  int fd = ::openat(folder, name, flags);
  if (fd >= 0 || !IsLeaseConflict(errno)) return fd;
  // Each open asks again; one past the holder's answer, or past the break
  // time (when the kernel takes the lease away), succeeds.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(LeaseBreakSeconds() + 1);
  Pauses pauses;
  while (std::chrono::steady_clock::now() < until) {
    pauses.Take();
    fd = ::openat(folder, name, flags);
    if (fd >= 0 || !IsLeaseConflict(errno)) return fd;
  }
  return fd;
}

}  // namespace bootline
