#include "dos/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dos/host_attributes.h"
#include "dos/host_errors.h"

namespace bootline {
namespace {

constexpr int kCommonFlags = O_CLOEXEC | O_NOCTTY;
constexpr mode_t kNewFileMode = 0666;  // less the umask

bool IsReadOnly(FileAttributes attributes) {
  return HasAny(attributes, FileAttributes::kReadOnly);
}

// DOS has files and folders only: a FIFO, a socket or a device is refused
// before it is opened, since opening one could wait for ever.
DosStatus CheckEntry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return AccessDenied();
  return DosStatus::Ok();
}

// Checked again on the open file, which is the one the checks are about. A
// read-only file may be read, not written.
DosStatus CheckOpenFile(int fd, OpenAccess access) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return AccessDenied();
  if (access == OpenAccess::kWrite && IsReadOnly(AttributesOfOpenFile(fd, st))) {
    return AccessDenied();
  }
  return DosStatus::Ok();
}

// Opens `path` with `flags`, which give `access`, or more for a cut.
DosResult<HostFd> OpenChecked(const std::string& path, int flags, OpenAccess access) {
  if (DosStatus entry = CheckEntry(path); !entry.ok()) return {HostFd(), entry};
  HostFd fd(::open(path.c_str(), flags | kCommonFlags | O_NONBLOCK));
  if (!fd.valid()) return {HostFd(), StatusFromErrno(errno, HostSide::kLookup)};
  DosStatus checked = CheckOpenFile(fd.get(), access);
  if (checked.ok() && ::fcntl(fd.get(), F_SETFL, 0) != 0) {  // blocking again
    checked = StatusFromErrno(errno, HostSide::kLookup);
  }
  if (!checked.ok()) return {HostFd(), checked};
  return {std::move(fd), checked};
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

DosResult<std::size_t> CutAtPosition(OpenHostFile& file) {
  file.written = true;
  const off_t position = ::lseek(file.fd.get(), 0, SEEK_CUR);
  if (position < 0) return {0, StatusFromErrno(errno, HostSide::kWrite)};
  if (::ftruncate(file.fd.get(), position) != 0) return {0, WriteFailure(errno)};
  return {0, DosStatus::Ok()};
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
  return {{}, DosStatus::Error(DosError::kTooManyOpenFiles)};  // `file` closes here
}

OpenHostFile* FindHandle(HandleTable& table, DosHandle handle) {
  const auto it = table.files.find(std::uint16_t(handle));
  return it == table.files.end() ? nullptr : &it->second;
}

DosResult<HostFd> OpenExisting(const std::string& path, OpenAccess access) {
  return OpenChecked(path, access == OpenAccess::kWrite ? O_WRONLY : O_RDONLY, access);
}

DosResult<HostFd> OpenAndCut(const std::string& path) {
  DosResult<HostFd> opened = OpenChecked(path, O_RDWR, OpenAccess::kWrite);
  if (!opened.ok()) return opened;
  if (::ftruncate(opened.value.get(), 0) != 0) {
    return {HostFd(), StatusFromErrno(errno, HostSide::kWrite)};
  }
  return opened;
}

NewHostFile CreateNew(const std::string& path) {
  HostFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kCommonFlags, kNewFileMode));
  if (fd.valid()) return {{std::move(fd), DosStatus::Ok()}, false};
  const bool no_room = errno == ENOSPC || errno == EDQUOT;
  return {{HostFd(), no_room ? AccessDenied() : StatusFromErrno(errno, HostSide::kLookup)},
          no_room};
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
  if (bytes.empty()) return CutAtPosition(file);
  file.written = true;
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

DosStatus SeekHostFileToEnd(OpenHostFile& file) {
  if (::lseek(file.fd.get(), 0, SEEK_END) < 0) return StatusFromErrno(errno, HostSide::kLookup);
  return DosStatus::Ok();
}

DosStatus CloseHostFile(OpenHostFile& file) {
  DosStatus status = DosStatus::Ok();
  if (file.written && ::fsync(file.fd.get()) != 0) {
    Keep(status, StatusFromErrno(errno, HostSide::kWrite));
  }
  if (file.created) Keep(status, SyncFolder(file.folder));
  if (const int error = file.fd.Close(); error != 0) {
    Keep(status, StatusFromErrno(error, HostSide::kWrite));
  }
  return status;
}

DosStatus SyncFolder(const std::string& folder) {
  const HostFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | kCommonFlags));
  if (!fd.valid()) return StatusFromErrno(errno, HostSide::kWrite);
  if (::fsync(fd.get()) != 0) return StatusFromErrno(errno, HostSide::kWrite);
  return DosStatus::Ok();
}

}  // namespace bootline
