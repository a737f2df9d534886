/*
 * Gives access to an image file on the host by byte offset, and turns the host's errors into DOS
 * ones. Open settles the size and whether writing is possible, and the later calls rely on both:
 * transfers outside that size are refused, so the image does not grow. The lock is one on the
 * whole file, kept between calls in `locked_`.
 */
#include "dos/fat/image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bootline {
namespace {

// A full disk or quota is an ordinary DOS error; refused rights and other failures are critical
// conditions.
DosStatus WriteFailure(int error) {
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

}  // namespace

DosResult<ImageFile> ImageFile::Open(const std::string& path) {
  ImageFile image;
  image.fd_ = HostFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  image.writable_ = image.fd_.valid();
  // An image that may not be written is still opened for reading; other failures, such as a
  // missing file, are not tried again.
  if (!image.fd_.valid() && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    image.fd_ = HostFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!image.fd_.valid()) {
    if (errno == EMFILE || errno == ENFILE) {
      return {{}, DosStatus::Error(DosError::kTooManyOpenFiles)};
    }
    return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  }
  struct stat st {};
  if (::fstat(image.fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  }
  image.size_ = std::uint64_t(st.st_size);
  return {std::move(image), DosStatus::Ok()};
}

DosStatus ImageFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  // Subtracting after the first test avoids a sum that could wrap: at size 1000 and offset 900,
  // 101 bytes are refused, as 100 remain.
  if (offset > size_ || bytes.size() > size_ - offset) {
    return DosStatus::Critical(CriticalCondition::kSectorNotFound);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd_.get(), bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return DosStatus::Critical(CriticalCondition::kReadFault);
    // End of file inside the checked range means the file has shrunk since Open.
    if (got == 0) return DosStatus::Critical(CriticalCondition::kSectorNotFound);
    done += std::size_t(got);
  }
  return DosStatus::Ok();
}

DosStatus ImageFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!writable_) return DosStatus::Critical(CriticalCondition::kWriteProtected);
  if (offset > size_ || bytes.size() > size_ - offset) {
    return DosStatus::Critical(CriticalCondition::kSectorNotFound);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return WriteFailure(errno);
    if (put == 0) return DosStatus::Critical(CriticalCondition::kWriteFault);
    done += std::size_t(put);
  }
  return DosStatus::Ok();
}

DosStatus ImageFile::Sync() {
  // Without write access nothing was written here that would need syncing.
  if (!writable_) return DosStatus::Ok();
  if (::fdatasync(fd_.get()) != 0) return WriteFailure(errno);
  return DosStatus::Ok();
}

DosStatus ImageFile::Lock() {
  // Locks are not counted: one Unlock ends however many Lock calls came before.
  if (locked_) return DosStatus::Ok();
  // Waits while another holder has the lock; a signal merely starts the wait again.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return DosStatus::Critical(CriticalCondition::kGeneralFailure);
  }
  locked_ = true;
  return DosStatus::Ok();
}

void ImageFile::Unlock() {
  if (!locked_) return;
  ::flock(fd_.get(), LOCK_UN);
  locked_ = false;
}

}  // namespace bootline
