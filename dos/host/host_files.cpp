#include "dos/host/host_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dos/host/host_errors.h"

namespace bootline {
namespace {

// The conditions under which a write stops short: the disk is full.
bool IsFullDisk(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// The file ended before the bytes the run had read of it: it was cut short
// under the run, which the disk tells as a read fault.
DosStatus ShorterThanRead() {
  return DosStatus::Critical(CriticalCondition::kReadFault)
      .Because("the file is shorter than when it was read (cut short by another program?)");
}

DosStatus WriteFailure(int error) {
  // A handle open for reading only: DOS refuses the write as access denied.
  if (error == EBADF || error == EINVAL) return Refused("the handle is open for reading only");
  return StatusFromErrno(error, HostSide::kWrite, "write");
}

// Writes all of `bytes`, fewer when the disk fills up.
DosResult<std::size_t> WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || IsFullDisk(errno)) {
      // The disk is full: the caller sees the smaller count, and why.
      return {done, DosStatus::Ok().Because(FailedCall("write", n == 0 ? ENOSPC : errno))};
    } else {
      return {done, WriteFailure(errno)};
    }
  }
  return {done, DosStatus::Ok()};
}

// Asks the kernel to begin writing `count` bytes of `fd` from `offset` to
// its disk now, so that the sync that follows finds less to wait for. Only a
// hint: what it answers changes nothing.
void StartWriteback(int fd, off_t offset, off_t count) {
  ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

// The bytes that wait go to the host, and wait no more whatever it answers.
DosStatus SendPending(OpenHostFile& file) {
  if (!file.loss.ok() || file.pending.empty()) return file.loss;
  const DosResult<std::size_t> written = WriteAll(file.fd.get(), file.pending);
  const bool whole = written.value == file.pending.size();
  file.sent += off_t(written.value);
  file.pending.clear();
  if (!written.ok()) {
    file.loss = written.status;
  } else if (!whole) {
    file.loss = AnsweredAs(written.status, DosError::kDiskFull);
  }
  return file.loss;
}

// A kernel copy is asked for in pieces of this size.
constexpr std::size_t kCopyPiece = std::size_t(1) << 30;

// What copy_file_range answers where the kernel cannot copy between the two
// files: they are then copied by reading and writing.
bool CannotCopyInKernel(int error) {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
         error == ETXTBSY || error == EPERM;
}

// Copies bytes `offset` to `count` of `from` to `to` by reading and writing.
DosStatus CopyThrough(OpenHostFile& from, loff_t offset, std::uint64_t count, OpenHostFile& to) {
  std::vector<std::uint8_t> buffer(kWriteBatchSize);
  while (std::uint64_t(offset) < count) {
    const std::size_t piece = std::size_t(std::min<std::uint64_t>(count - offset, buffer.size()));
    const ssize_t n = ::pread(from.fd.get(), buffer.data(), piece, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StatusFromErrno(errno, HostSide::kRead, "pread");
    if (n == 0) return ShorterThanRead();
    const DosResult<std::size_t> written = WriteAll(to.fd.get(), std::span(buffer).first(n));
    if (!written.ok()) return written.status;
    if (written.value < std::size_t(n)) return AnsweredAs(written.status, DosError::kDiskFull);
    offset += n;
  }
  return DosStatus::Ok();
}

// Makes `to`, still empty, share the data of the whole of `from` (`count`
// bytes) where the file system clones files (a reflink): true when it did;
// false, with `to` as it was, where it does not.
DosResult<bool> CloneWhole(OpenHostFile& from, std::uint64_t count, OpenHostFile& to) {
  if (std::uint64_t(from.identity.st_size) != count || to.sent != 0) {
    return {false, DosStatus::Ok()};
  }
  if (::ioctl(to.fd.get(), FICLONE, from.fd.get()) == 0) return {true, DosStatus::Ok()};
  if (IsFullDisk(errno)) return {false, StatusFromErrno(errno, HostSide::kWrite, "ioctl FICLONE")};
  if (errno == EIO) return {false, StatusFromErrno(errno, HostSide::kWrite, "ioctl FICLONE")};
  return {false, DosStatus::Ok()};
}

// Copies the first `count` bytes of `from` to `to`, in the kernel where it
// can: as a clone of the whole file, else by copy_file_range.
DosStatus CopyBytes(OpenHostFile& from, std::uint64_t count, OpenHostFile& to) {
  if (count == 0) return DosStatus::Ok();
  const DosResult<bool> cloned = CloneWhole(from, count, to);
  if (!cloned.ok() || cloned.value) return cloned.status;
  loff_t offset = 0;
  while (std::uint64_t(offset) < count) {
    const std::size_t piece = std::size_t(std::min<std::uint64_t>(count - offset, kCopyPiece));
    const ssize_t n = ::copy_file_range(from.fd.get(), &offset, to.fd.get(), nullptr, piece, 0);
    if (n > 0) continue;
    if (n == 0) return ShorterThanRead();
    if (errno == EINTR) continue;
    if (!CannotCopyInKernel(errno)) {
      return StatusFromErrno(errno, HostSide::kWrite, "copy_file_range");
    }
    return CopyThrough(from, offset, count, to);
  }
  return DosStatus::Ok();
}

}  // namespace

DosResult<std::size_t> ReadHostFile(OpenHostFile& file, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(file.fd.get(), buffer.data() + done, buffer.size() - done);
    if (n == 0) break;
    if (n > 0) {
      done += std::size_t(n);
    } else if (errno != EINTR) {
      // A handle open for writing only: DOS refuses the read as access denied.
      return {0, errno == EBADF ? Refused("the handle is open for writing only")
                                : StatusFromErrno(errno, HostSide::kRead, "read")};
    }
  }
  return {done, DosStatus::Ok()};
}

DosResult<std::size_t> WriteHostFile(OpenHostFile& file, std::span<const std::uint8_t> bytes) {
  file.unsynced = true;
  if (!file.replacing) return WriteAll(file.fd.get(), bytes);
  if (file.loss.ok()) file.pending.insert(file.pending.end(), bytes.begin(), bytes.end());
  if (file.loss.ok() && file.pending.size() < kWriteBatchSize)
    return {bytes.size(), DosStatus::Ok()};
  const off_t start = file.sent;
  const DosStatus sent = SendPending(file);
  if (sent.ok()) {
    // A batch is on its way to the disk while the next is gathered.
    StartWriteback(file.fd.get(), start, file.sent - start);
    return {bytes.size(), DosStatus::Ok()};
  }
  // A full disk gives a short count, as DOS gives it; other failures fail the call.
  return {0, sent.error == DosError::kDiskFull ? AnsweredAs(sent, DosError::kNone) : sent};
}

DosStatus CopyHostFile(OpenHostFile& from, std::uint64_t count, OpenHostFile& to) {
  if (const DosStatus sent = SendPending(to); !sent.ok()) return sent;
  to.unsynced = true;
  const off_t start = to.sent;
  to.loss = CopyBytes(from, count, to);
  if (!to.loss.ok()) return to.loss;
  to.sent += off_t(count);
  // A small file is no sooner on the disk for being started early.
  if (count >= kWriteBatchSize) StartWriteback(to.fd.get(), start, off_t(count));
  return to.loss;
}

DosStatus FlushHostFile(OpenHostFile& file) {
  return SendPending(file);
}

DosStatus StartSync(OpenHostFile& file) {
  if (const DosStatus sent = SendPending(file); !sent.ok()) return sent;
  if (file.unsynced) StartWriteback(file.fd.get(), 0, 0);
  return DosStatus::Ok();
}

DosStatus SyncHostFile(OpenHostFile& file) {
  if (const DosStatus sent = SendPending(file); !sent.ok()) return sent;
  if (!file.unsynced) return DosStatus::Ok();
  if (::fsync(file.fd.get()) != 0) return StatusFromErrno(errno, HostSide::kWrite, "fsync");
  file.unsynced = false;
  return DosStatus::Ok();
}

DosStatus CloseHostFile(OpenHostFile& file) {
  DosStatus status = DosStatus::Ok();
  if (const int error = file.fd.Close(); error != 0) {
    KeepFirstFailure(status, StatusFromErrno(error, HostSide::kWrite, "close"));
  }
  // Only a replacement still under its own name is removed: one that could
  // not be taken back from its target's place leaves the file it replaced
  // under that name, and whatever else stands there is another program's.
  if (file.replacing && file.replacing->placement == Placement::kNone) {
    const ReplacementPlace& place = *file.replacing;
    if (const int error = RemoveOwn(place, place.own_name); error != 0) {
      KeepFirstFailure(status, StatusFromErrno(error, HostSide::kWrite, "unlinkat"));
    }
  }
  file.replacing.reset();
  file.pending = {};
  return status;
}

bool IsOwnFile(const ReplacementPlace& place, const struct stat& st) {
  if (IdOf(st) == place.own) return true;
  // Known by its data where the file system numbered it anew.
  FileVersion seen = VersionOf(st);
  seen.inode = place.own_version.inode;
  return place.own_version.modified_seconds != 0 && SameData(seen, place.own_version);
}

namespace {

// Removes `name` from `folder` only where `is_it` holds for what stands there.
template <typename Test>
int RemoveWhere(int folder, const std::string& name, Test is_it) {
  const std::optional<struct stat> st = StatNow(folder, name.c_str());
  if (!st || !is_it(*st)) return 0;
  return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

int RemoveOwn(const ReplacementPlace& place, const std::string& name) {
  return RemoveWhere(place.folder.get(), name,
                     [&](const struct stat& st) { return IsOwnFile(place, st); });
}

int RemoveIfItIs(int folder, const std::string& name, FileId id) {
  return RemoveWhere(folder, name, [&](const struct stat& st) { return IdOf(st) == id; });
}

FileVersion VersionOf(const struct stat& st) {
  return {.device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .modified_seconds = std::int64_t(st.st_mtim.tv_sec),
          .modified_nanoseconds = std::int64_t(st.st_mtim.tv_nsec),
          .changed_seconds = std::int64_t(st.st_ctim.tv_sec),
          .changed_nanoseconds = std::int64_t(st.st_ctim.tv_nsec)};
}

bool SameData(const FileVersion& a, const FileVersion& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_seconds == b.modified_seconds &&
         a.modified_nanoseconds == b.modified_nanoseconds;
}

DosStatus SyncFolder(const HostFd& folder) {
  if (::fsync(folder.get()) != 0) return StatusFromErrno(errno, HostSide::kWrite, "fsync (folder)");
  return DosStatus::Ok();
}

}  // namespace bootline
