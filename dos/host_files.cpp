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

DosStatus Denied() {
  return DosStatus::Error(DosError::kAccessDenied);
}

bool IsReadOnly(FileAttributes attributes) {
  return HasAny(attributes, FileAttributes::kReadOnly);
}

// DOS has files and folders only: a FIFO, a socket or a device is refused
// before it is opened, since opening one could wait for ever.
DosStatus CheckEntry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return Denied();
  return DosStatus::Ok();
}

// Checked again on the open file, which is the one the checks are about.
DosStatus CheckOpenFile(int fd, bool for_writing) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return Denied();
  if (for_writing && IsReadOnly(AttributesOfOpenFile(fd, st))) return Denied();
  return DosStatus::Ok();
}

DosResult<int> OpenChecked(const std::string& path, int flags, bool for_writing) {
  if (DosStatus entry = CheckEntry(path); !entry.ok()) return {-1, entry};
  const int fd = ::open(path.c_str(), flags | kCommonFlags | O_NONBLOCK);
  if (fd < 0) return {-1, StatusFromErrno(errno, HostSide::kLookup)};
  DosStatus checked = CheckOpenFile(fd, for_writing);
  if (checked.ok() && ::fcntl(fd, F_SETFL, 0) != 0) {  // blocking again
    checked = StatusFromErrno(errno, HostSide::kLookup);
  }
  if (!checked.ok()) ::close(fd);
  return {checked.ok() ? fd : -1, checked};
}

// The conditions under which a write stops short: the disk is full.
bool IsFullDisk(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

DosStatus WriteFailure(int error) {
  // A handle open for reading only: DOS refuses the write as access denied.
  if (error == EBADF || error == EINVAL) return Denied();
  return StatusFromErrno(error, HostSide::kWrite);
}

DosResult<std::size_t> CutAtPosition(OpenHostFile& file) {
  file.written = true;
  const off_t position = ::lseek(file.fd, 0, SEEK_CUR);
  if (position < 0) return {0, StatusFromErrno(errno, HostSide::kWrite)};
  if (::ftruncate(file.fd, position) != 0) return {0, WriteFailure(errno)};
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
  ::close(file.fd);
  return {{}, DosStatus::Error(DosError::kTooManyOpenFiles)};
}

OpenHostFile* FindHandle(HandleTable& table, DosHandle handle) {
  const auto it = table.files.find(std::uint16_t(handle));
  return it == table.files.end() ? nullptr : &it->second;
}

DosResult<int> OpenExisting(const std::string& path, OpenAccess access) {
  const bool writing = access == OpenAccess::kWrite;
  return OpenChecked(path, writing ? O_WRONLY : O_RDONLY, writing);
}

DosResult<int> OpenAndCut(const std::string& path) {
  DosResult<int> opened = OpenChecked(path, O_RDWR, true);
  if (!opened.ok()) return opened;
  if (::ftruncate(opened.value, 0) != 0) {
    const DosStatus failed = StatusFromErrno(errno, HostSide::kWrite);
    ::close(opened.value);
    return {-1, failed};
  }
  return opened;
}

DosResult<int> CreateNew(const std::string& path, bool& no_room) {
  no_room = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kCommonFlags, kNewFileMode);
  if (fd >= 0) return {fd, DosStatus::Ok()};
  no_room = errno == ENOSPC || errno == EDQUOT;
  return {-1, no_room ? Denied() : StatusFromErrno(errno, HostSide::kLookup)};
}

DosResult<std::size_t> ReadHostFile(OpenHostFile& file, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(file.fd, buffer.data() + done, buffer.size() - done);
    if (n == 0) break;
    if (n > 0) {
      done += std::size_t(n);
    } else if (errno != EINTR) {
      // A handle open for writing only: DOS refuses the read as access denied.
      return {0, errno == EBADF ? Denied() : StatusFromErrno(errno, HostSide::kRead)};
    }
  }
  return {done, DosStatus::Ok()};
}

DosResult<std::size_t> WriteHostFile(OpenHostFile& file, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return CutAtPosition(file);
  file.written = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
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
  if (::lseek(file.fd, 0, SEEK_END) < 0) return StatusFromErrno(errno, HostSide::kLookup);
  return DosStatus::Ok();
}

DosStatus CloseHostFile(OpenHostFile& file) {
  DosStatus status = DosStatus::Ok();
  if (file.written && ::fsync(file.fd) != 0) Keep(status, StatusFromErrno(errno, HostSide::kWrite));
  if (file.created) Keep(status, SyncFolder(file.folder));
  // Linux frees the descriptor even when close fails, so it is never retried.
  if (::close(file.fd) != 0 && errno != EINTR)
    Keep(status, StatusFromErrno(errno, HostSide::kWrite));
  file.fd = -1;
  return status;
}

DosStatus SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | kCommonFlags);
  if (fd < 0) return StatusFromErrno(errno, HostSide::kWrite);
  DosStatus status = DosStatus::Ok();
  if (::fsync(fd) != 0) status = StatusFromErrno(errno, HostSide::kWrite);
  ::close(fd);
  return status;
}

}  // namespace bootline
