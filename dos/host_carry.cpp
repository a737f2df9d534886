#include "dos/host_carry.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "dos/host_errors.h"

namespace bootline {
namespace {

constexpr std::string_view kArchiveAttribute = "0x20";

// A file system that keeps no user attributes keeps no DOS attributes: the
// file is then an ordinary file, which is all the archive bit says.
DosStatus MarkArchive(int fd) {
  if (::fsetxattr(fd, "user.DOSATTRIB", kArchiveAttribute.data(), kArchiveAttribute.size(), 0) ==
      0) {
    return DosStatus::Ok();
  }
  if (errno == ENOTSUP || errno == EOPNOTSUPP) return DosStatus::Ok();
  return StatusFromErrno(errno, HostSide::kWrite);
}

// The owner first: a change of owner may clear the set-id bits. A process
// that may not give a file away keeps its own; that is no failure.
DosStatus TakeOwnership(int fd, const struct stat& from) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return StatusFromErrno(errno, HostSide::kWrite);
  const bool differs = st.st_uid != from.st_uid || st.st_gid != from.st_gid;
  if (differs && ::fchown(fd, from.st_uid, from.st_gid) != 0) {
    if (errno != EPERM) return StatusFromErrno(errno, HostSide::kWrite);
    if (::fchown(fd, uid_t(-1), from.st_gid) != 0 && errno != EPERM) {
      return StatusFromErrno(errno, HostSide::kWrite);
    }
  }
  if (::fchmod(fd, from.st_mode & 07777) != 0) return StatusFromErrno(errno, HostSide::kWrite);
  return DosStatus::Ok();
}

}  // namespace

DosStatus CarryOver(int from_fd, const struct stat& from, int to_fd) {
  if (from_fd >= 0) {
    if (const DosStatus owned = TakeOwnership(to_fd, from); !owned.ok()) return owned;
  } else if (::fchmod(to_fd, 0666 & ~[] {
               const mode_t mask = ::umask(0);
               ::umask(mask);
               return mask;
             }()) != 0) {
    return StatusFromErrno(errno, HostSide::kWrite);
  }
  return MarkArchive(to_fd);
}

}  // namespace bootline
