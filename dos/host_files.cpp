#include "dos/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dos/host_errors.h"
#include "dos/host_resolve.h"

namespace bootline {
namespace {

// DOS has files and folders only: a FIFO, a socket or a device is refused
// before it is opened, since opening one could wait for ever.
DosStatus CheckEntry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return AccessDenied();
  return DosStatus::Ok();
}

// Checked again on the open file, which is the one the check is about.
DosStatus CheckOpenFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return AccessDenied();
  return DosStatus::Ok();
}

// The conditions under which a write stops short: the disk is full.
bool IsFullDisk(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

DosStatus WriteFailure(int error) {
  // A handle open for reading only: DOS refuses the write as access denied.
  if (error == EBADF || error == EINVAL) return AccessDenied();
  return StatusFromErrno(error, HostSide::kWrite);
}

// The first failure wins; later ones are still carried out.
void Keep(DosStatus& first, const DosStatus& next) {
  if (first.ok()) first = next;
}

}  // namespace

DosResult<DosHandle> AddHandle(HandleTable& table, OpenHostFile file) {
  for (std::uint16_t n = HandleTable::kFirstHandle; n <= HandleTable::kLastHandle; ++n) {
    if (table.files.contains(n)) continue;
    table.files.emplace(n, std::move(file));
    return {DosHandle(n), DosStatus::Ok()};
  }
  CloseHostFile(file);
  return {{}, DosStatus::Error(DosError::kTooManyOpenFiles)};
}

OpenHostFile* FindHandle(HandleTable& table, DosHandle handle) {
  const auto it = table.files.find(std::uint16_t(handle));
  return it == table.files.end() ? nullptr : &it->second;
}

DosResult<HostFd> OpenForReading(const std::string& root, const std::string& real) {
  if (DosStatus entry = CheckEntry(real); !entry.ok()) return {HostFd(), entry};
  DosResult<HostFd> opened = OpenBeneath(root, real, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened.ok()) return opened;
  DosStatus checked = CheckOpenFile(opened.value.get());
  if (checked.ok() && ::fcntl(opened.value.get(), F_SETFL, 0) != 0) {  // blocking again
    checked = StatusFromErrno(errno, HostSide::kLookup);
  }
  if (!checked.ok()) return {HostFd(), checked};
  return opened;
}

DosResult<std::size_t> ReadHostFile(OpenHostFile& file, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(file.fd.get(), buffer.data() + done, buffer.size() - done);
    if (n == 0) break;
    if (n > 0) {
      done += std::size_t(n);
    } else if (errno != EINTR) {
      // A handle open for writing only: DOS refuses the read as access denied.
      return {0, errno == EBADF ? AccessDenied() : StatusFromErrno(errno, HostSide::kRead)};
    }
  }
  return {done, DosStatus::Ok()};
}

DosResult<std::size_t> WriteHostFile(OpenHostFile& file, std::span<const std::uint8_t> bytes) {
  file.unsynced = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || IsFullDisk(errno)) {
      break;  // the disk is full: the caller sees the smaller count
    } else {
      return {done, WriteFailure(errno)};
    }
  }
  return {done, DosStatus::Ok()};
}

DosStatus SyncHostFile(OpenHostFile& file) {
  if (!file.unsynced) return DosStatus::Ok();
  if (::fsync(file.fd.get()) != 0) return StatusFromErrno(errno, HostSide::kWrite);
  file.unsynced = false;
  return DosStatus::Ok();
}

DosStatus CloseHostFile(OpenHostFile& file) {
  DosStatus status = DosStatus::Ok();
  if (const int error = file.fd.Close(); error != 0) {
    Keep(status, StatusFromErrno(error, HostSide::kWrite));
  }
  if (file.replacing) {
    const ReplacementPlace& place = *file.replacing;
    if (::unlinkat(place.folder.get(), place.own_name.c_str(), 0) != 0 && errno != ENOENT) {
      Keep(status, StatusFromErrno(errno, HostSide::kWrite));
    }
    file.replacing.reset();
  }
  return status;
}

DosStatus SyncFolder(const HostFd& folder) {
  if (::fsync(folder.get()) != 0) return StatusFromErrno(errno, HostSide::kWrite);
  return DosStatus::Ok();
}

}  // namespace bootline
