#include "dos/disk/image_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "dos/disk/disk_errors.h"
#include "dos/lock_holders.h"
#include "dos/waits.h"

namespace bootline {

DosResult<ImageFile> ImageFile::Open(const std::string& path) {
  ImageFile image;
  image.fd_ = HostFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  image.writable_ = image.fd_.valid();
  if (!image.fd_.valid() && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    image.read_only_because_ =
        "the image is open for reading only (" + FailedCall("open for writing", errno) + ")";
    image.fd_ = HostFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!image.fd_.valid()) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE) {
      return {{}, DosStatus::Error(DosError::kTooManyOpenFiles).Because(FailedCall("open", error))};
    }
    return {
        {},
        DosStatus::Critical(CriticalCondition::kDriveNotReady).Because(FailedCall("open", error))};
  }
  struct stat st {};
  if (::fstat(image.fd_.get(), &st) != 0) {
    return {
        {},
        DosStatus::Critical(CriticalCondition::kDriveNotReady).Because(FailedCall("fstat", errno))};
  }
  if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    return {{},
            DosStatus::Critical(CriticalCondition::kDriveNotReady)
                .Because("neither a regular file nor a block device")};
  }
  image.device_ = S_ISBLK(st.st_mode);
  image.device_number_ = st.st_dev;
  image.inode_ = st.st_ino;
  image.size_ = std::uint64_t(st.st_size);
  if (image.device_ && ::ioctl(image.fd_.get(), BLKGETSIZE64, &image.size_) != 0) {
    return {{},
            DosStatus::Critical(CriticalCondition::kDriveNotReady)
                .Because(FailedCall("ioctl BLKGETSIZE64", errno))};
  }
  return {std::move(image), DosStatus::Ok()};
}

namespace {

// Bytes asked for beyond the disk's end: the volume says it is longer than
// the disk.
DosStatus PastTheEnd(std::uint64_t offset, std::size_t count, std::uint64_t size) {
  return DosStatus::Critical(CriticalCondition::kSectorNotFound)
      .Because(std::to_string(count) + " bytes at byte " + std::to_string(offset) +
               " lie past the disk's end at byte " + std::to_string(size));
}

}  // namespace

DosStatus ImageFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  if (offset > size_ || bytes.size() > size_ - offset) {
    return PastTheEnd(offset, bytes.size(), size_);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd_.get(), bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return DiskReadFailure(errno, "pread");
    if (got == 0) {
      return DosStatus::Critical(CriticalCondition::kSectorNotFound)
          .Because("pread: the image ends at byte " + std::to_string(offset + done) +
                   ", shorter than when it was opened");
    }
    done += std::size_t(got);
  }
  return DosStatus::Ok();
}

DosStatus ImageFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!writable_) {
    return DosStatus::Critical(CriticalCondition::kWriteProtected).Because(read_only_because_);
  }
  if (offset > size_ || bytes.size() > size_ - offset) {
    return PastTheEnd(offset, bytes.size(), size_);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return DiskWriteFailure(errno, "pwrite");
    if (put == 0) {
      return DosStatus::Critical(CriticalCondition::kWriteFault)
          .Because("pwrite: nothing written at byte " + std::to_string(offset + done));
    }
    done += std::size_t(put);
  }
  return DosStatus::Ok();
}

DosStatus ImageFile::Sync() {
  if (!writable_) return DosStatus::Ok();
  if (::fdatasync(fd_.get()) != 0) return DiskWriteFailure(errno, "fdatasync");
  return DosStatus::Ok();
}

namespace {

// QEMU's image locking, which its raw files and every emulator that runs on
// its block layer honour: each user of an image holds a shared byte-range
// lock (OFD) on one byte for each permission it holds, from byte 100, and
// on one byte for each permission it shares with no one, from byte 200.
// The permissions by bit: consistent read, write, unchanged write, resize.
constexpr off_t kHeldBase = 100;
constexpr off_t kUnsharedBase = 200;
constexpr int kPermissions = 4;
// A run reads and writes the image, and shares none of it.
constexpr int kHeldByARun[] = {0, 1};

// A shared lock (or, for F_UNLCK, none) on the byte at `at`.
bool SetByte(int fd, short type, off_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another user holds a lock on the byte at `at`.
bool HeldByAnother(int fd, off_t at) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

void DropQemuLocks(int fd) {
  for (int bit = 0; bit < kPermissions; ++bit) {
    SetByte(fd, F_UNLCK, kHeldBase + bit);
    SetByte(fd, F_UNLCK, kUnsharedBase + bit);
  }
}

// Takes the bytes of a user that reads and writes and shares nothing, then
// looks whether another user (a running emulator, qemu-nbd, qemu-img) holds
// what that cannot share: false then, with nothing taken. A file system
// without such locks has no such users to meet.
bool TakeQemuLocks(int fd) {
  for (const int bit : kHeldByARun) {
    if (SetByte(fd, F_RDLCK, kHeldBase + bit)) continue;
    const int error = errno;
    DropQemuLocks(fd);
    return error != EAGAIN && error != EACCES;
  }
  bool taken = true;
  for (int bit = 0; bit < kPermissions; ++bit)
    taken = taken && SetByte(fd, F_RDLCK, kUnsharedBase + bit);
  bool in_use = !taken;
  for (const int bit : kHeldByARun) in_use = in_use || HeldByAnother(fd, kUnsharedBase + bit);
  for (int bit = 0; bit < kPermissions; ++bit)
    in_use = in_use || HeldByAnother(fd, kHeldBase + bit);
  if (!in_use) return true;
  DropQemuLocks(fd);
  return false;
}

}  // namespace

// The kernel tells nobody when a lock of a file is let go: the turn is
// asked for again and again, at first often (a run's work takes a few
// milliseconds), then every 50 ms until the bound.
DosStatus ImageFile::WaitTurn(std::chrono::milliseconds bound) {
  if (turn_) return DosStatus::Ok();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  Pauses pauses(std::chrono::microseconds(500), std::chrono::milliseconds(50));
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return DosStatus::Critical(CriticalCondition::kGeneralFailure)
          .Because(FailedCall("flock", errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string holders = DescribeHolders(LockHoldersOf(device_number_, inode_));
      return DosStatus::Error(DosError::kSharingViolation)
          .Because("the image's turn was not had within " + BoundText(bound) + ": " +
                   (holders.empty() ? "another process" : holders) + " holds its lock");
    }
    pauses.Take();
  }
  turn_ = true;
  return DosStatus::Ok();
}

std::optional<bool> ImageFile::HeldByQemu() const {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kHeldBase;
  lock.l_len = kUnsharedBase + kPermissions - kHeldBase;
  if (::fcntl(fd_.get(), F_OFD_GETLK, &lock) != 0) return std::nullopt;
  return lock.l_type != F_UNLCK;
}

DosStatus ImageFile::InUseByQemu() const {
  return DosStatus::Error(DosError::kSharingViolation)
      .Because(HeldByQemuReason(device_number_, inode_));
}

DosStatus ImageFile::Lock(std::chrono::milliseconds turn_bound) {
  if (locked_) return DosStatus::Ok();
  if (const DosStatus turn = WaitTurn(turn_bound); !turn.ok()) return turn;
  locked_ = true;
  if (!writable_) return DosStatus::Ok();
  // A device that the kernel has mounted, or another program holds
  // exclusively, is never written under it.
  if (device_) {
    exclusive_ = HostFd(::open(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(),
                               O_RDWR | O_EXCL | O_CLOEXEC));
    if (!exclusive_.valid()) {
      const int error = errno;
      Unlock();
      if (error == EBUSY) {
        return DosStatus::Error(DosError::kSharingViolation)
            .Because("the device is mounted or another program holds it exclusively (" +
                     FailedCall("open O_EXCL", error) + ")");
      }
      return DosStatus::Critical(CriticalCondition::kGeneralFailure)
          .Because(FailedCall("open O_EXCL", error));
    }
  }
  // An image that a running machine holds is never written under it.
  if (TakeQemuLocks(fd_.get())) return DosStatus::Ok();
  const DosStatus refused = InUseByQemu();
  Unlock();
  return refused;
}

void ImageFile::Unlock() {
  if (!locked_) return;
  if (writable_) DropQemuLocks(fd_.get());
  exclusive_ = HostFd();
  ::flock(fd_.get(), LOCK_UN);
  locked_ = false;
  turn_ = false;
}

}  // namespace bootline
