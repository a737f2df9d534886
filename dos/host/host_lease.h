// Read leases on the files a run replaces: the kernel tells the holder when
// anyone begins to open the file for writing (or truncates it), and holds
// that open back until the lease goes or the lease-break time
// (/proc/sys/fs/lease-break-time) runs out. A run that holds a whole lease at
// the moment it replaces a file therefore replaces it under no writer: a
// program that had it open for writing refuses the lease, and one that opens
// it later breaks the lease, which the run sees before it commits.
//
// The kernel tells of a break with a signal, SIGIO by default, which would
// end the process. Each lease is set to send SIGURG instead: its default
// action is to ignore it, so it interrupts no call, and nothing here needs a
// handler; the run asks Intact() instead. (The program uses no sockets, the
// only other source of SIGURG.)
#pragma once

#include <utility>

#include "dos/dos_services.h"

namespace bootline {

/// A read lease held on an open file, let go when it goes. The descriptor is
/// the caller's: it must stay open while the lease lives (closing it lets go
/// of the lease too, as does any duplicate's F_UNLCK).
class ReadLease {
 public:
  /// No lease: the kernel gave none.
  ReadLease() = default;
  ~ReadLease() { Release(); }
  ReadLease(ReadLease&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReadLease& operator=(ReadLease&& other) noexcept {
    if (this != &other) {
      Release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  /// Whether a lease is held (false where the kernel gives none).
  bool held() const { return fd_ >= 0; }

  /// Whether the lease is still whole: no one has begun to open the file for
  /// writing or to truncate it since it was taken (a break in progress shows
  /// as F_UNLCK, the type the kernel is bringing it down to). Without a lease
  /// there is nothing to break: true.
  bool Intact() const;

  /// Lets go of the lease now, so that a writer it holds back goes on.
  void Release();

 private:
  friend DosResult<ReadLease> TakeReadLease(int fd);
  explicit ReadLease(int fd) : fd_(fd) {}

  int fd_ = -1;
};

/// Takes a read lease on the regular file open read-only (O_RDONLY) as `fd`.
/// Where the file is open for writing anywhere (this process included) the
/// kernel refuses it: DosStatus::Error(DosError::kSharingViolation). Where
/// the kernel gives none (the process does not own the file and lacks
/// CAP_LEASE, a file system without leases, leases switched off) the result
/// is ok and holds no lease: the run goes on without one. Any other failure
/// is the host's (StatusFromErrno).
DosResult<ReadLease> TakeReadLease(int fd);

/// A sharing violation: another program has the file open for writing, or a
/// lease on it it did not give up in time.
DosStatus HeldOpenByAnother();

/// Whether `open_error`, the errno of an open(2) with O_NONBLOCK, means that
/// another program holds a lease on the file (EAGAIN, EWOULDBLOCK) past the
/// wait of OpenPastLeases: a sharing violation.
bool IsLeaseConflict(int open_error);

/// Opens `name` in the open folder `folder` with `flags`, O_NONBLOCK among
/// them; where another program's lease holds the open back (a Samba client's
/// oplock through kernel oplocks, any lease holder), waits for the holder to
/// answer the break, as any reader of the file waits: at most the kernel's
/// lease-break time (/proc/sys/fs/lease-break-time) and a second, after
/// which the kernel breaks the lease itself. The descriptor, or -1 with errno
/// as the last open left it.
int OpenPastLeases(int folder, const char* name, int flags);

}  // namespace bootline
