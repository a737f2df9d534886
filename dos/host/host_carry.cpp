#include "dos/host/host_carry.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dos/host/host_attributes.h"
#include "dos/host/host_errors.h"

namespace bootline {

int CarryCalls::Fchown(int fd, uid_t owner, gid_t group) {
  return ::fchown(fd, owner, group);
}
int CarryCalls::Fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
ssize_t CarryCalls::Flistxattr(int fd, char* list, std::size_t size) {
  return ::flistxattr(fd, list, size);
}
ssize_t CarryCalls::Fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int CarryCalls::Fsetxattr(int fd, const char* name, const void* value, std::size_t size,
                          int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int CarryCalls::Fremovexattr(int fd, const char* name) {
  return ::fremovexattr(fd, name);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr std::string_view kArchiveText = "0x20";

// A file system that keeps no owners, modes or attributes of this kind.
bool Unsupported(int error) {
  return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Owner and group; the set-id bits that must go with what could not be kept.
// A group that is not the old one may grant its members nothing.
DosResult<mode_t> CarryOwner(CarryCalls& calls, const struct stat& from, int to_fd) {
  if (calls.Fchown(to_fd, from.st_uid, from.st_gid) == 0) return {0, DosStatus::Ok()};
  if (errno != EPERM && !Unsupported(errno))
    return {0, StatusFromErrno(errno, HostSide::kWrite, "fchown")};
  // The group alone may still be one of the process's own.
  if (calls.Fchown(to_fd, uid_t(-1), from.st_gid) != 0 && errno != EPERM && !Unsupported(errno)) {
    return {0, StatusFromErrno(errno, HostSide::kWrite, "fchown")};
  }
  struct stat now {};
  if (::fstat(to_fd, &now) != 0) return {0, StatusFromErrno(errno, HostSide::kWrite, "fstat")};
  mode_t lost = 0;
  if (now.st_uid != from.st_uid) lost |= S_ISUID;
  if (now.st_gid != from.st_gid) {
    if ((from.st_mode & S_IRWXG) != 0) {
      return {0, Refused("the new file cannot have the old one's group, whose members it lets in")};
    }
    lost |= S_ISGID;
  }
  return {lost, DosStatus::Ok()};
}

// Room for the names and for each value at the first try, which holds what
// files carry nearly always (a DOS attribute record, an ACL of a few
// entries): one call each, not a call for the size and one for the bytes.
constexpr std::size_t kNamesGuess = 1024;
constexpr std::size_t kValueGuess = 256;

// The names of the file's extended attributes, each ended by a zero byte;
// none where the file system keeps none.
DosResult<std::vector<char>> ListNames(CarryCalls& calls, int fd) {
  std::vector<char> names(kNamesGuess);
  for (;;) {
    const ssize_t listed = calls.Flistxattr(fd, names.data(), names.size());
    if (listed >= 0) {
      names.resize(std::size_t(listed));
      return {std::move(names), DosStatus::Ok()};
    }
    if (Unsupported(errno)) return {{}, DosStatus::Ok()};
    if (errno != ERANGE) return {{}, StatusFromErrno(errno, HostSide::kRead, "flistxattr")};
    // Longer than the room given, or grown since its size was asked.
    const ssize_t size = calls.Flistxattr(fd, nullptr, 0);
    if (size < 0) return {{}, StatusFromErrno(errno, HostSide::kRead, "flistxattr")};
    names.resize(std::size_t(size));
  }
}

// The whole value of `name`, whatever its size, or nullopt where it went in
// the meantime.
DosResult<std::optional<Bytes>> ReadValue(CarryCalls& calls, int fd, const char* name) {
  Bytes value(kValueGuess);
  for (;;) {
    const ssize_t read = calls.Fgetxattr(fd, name, value.data(), value.size());
    if (read >= 0) {
      value.resize(std::size_t(read));
      return {std::move(value), DosStatus::Ok()};
    }
    if (errno == ERANGE) {
      // Larger than the room given, or grown since its size was asked.
      const ssize_t size = calls.Fgetxattr(fd, name, nullptr, 0);
      if (size >= 0) {
        value.resize(std::size_t(size));
        continue;
      }
    }
    if (errno == ENODATA) return {std::nullopt, DosStatus::Ok()};
    return {std::nullopt,
            StatusFromErrno(errno, HostSide::kRead, std::string("fgetxattr ") + name)};
  }
}

// How an attribute that cannot be given counts.
enum class Need : std::uint8_t {
  /// An access control list: without it access would widen, so a refusal.
  kAccessControl,
  /// What the file holds for its users (user.*) and for the system's own
  /// services (trusted.*): a failure.
  kAlways,
  /// A security label or capability the process may not set, or a file
  /// system's own setting (btrfs.*): left out.
  kWherePermitted,
};

Need NeedOf(std::string_view name) {
  // Every system.* attribute of a file is an ACL (POSIX or NFSv4).
  if (name.starts_with("system.") || name == "security.NTACL") return Need::kAccessControl;
  if (name.starts_with("user.") || name.starts_with("trusted.")) return Need::kAlways;
  return Need::kWherePermitted;
}

DosStatus GiveValue(CarryCalls& calls, int to_fd, const char* name, const Bytes& value) {
  if (calls.Fsetxattr(to_fd, name, value.data(), value.size(), 0) == 0) return DosStatus::Ok();
  const int error = errno;
  switch (NeedOf(name)) {
    case Need::kAccessControl:
      if (Unsupported(error)) {
        return Refused(std::string("the new file cannot keep the access list ") + name +
                       " (the file system takes none)");
      }
      return StatusFromErrno(error, HostSide::kWrite, std::string("fsetxattr ") + name);
    case Need::kWherePermitted:
      if (error == EPERM || error == EACCES || Unsupported(error)) return DosStatus::Ok();
      break;
    case Need::kAlways:
      break;
  }
  return StatusFromErrno(error, HostSide::kWrite, std::string("fsetxattr ") + name);
}

// What the file carries in the attributes of `names`, user.DOSATTRIB marked
// for archiving.
DosStatus CarryValues(CarryCalls& calls, int from_fd, int to_fd, const std::vector<char>& names) {
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    const std::string_view view(name);
    at += view.size() + 1;
    if (view.empty()) continue;
    DosResult<std::optional<Bytes>> value = ReadValue(calls, from_fd, name);
    if (!value.ok()) return value.status;
    if (!value.value) continue;
    if (view == kDosAttribName) *value.value = DosAttribWithArchive(*value.value);
    if (DosStatus status = GiveValue(calls, to_fd, name, *value.value); !status.ok()) {
      return status;
    }
  }
  return DosStatus::Ok();
}

bool Holds(const std::vector<char>& names, std::string_view wanted) {
  for (std::size_t at = 0; at < names.size();) {
    const std::string_view name(names.data() + at);
    if (name == wanted) return true;
    at += name.size() + 1;
  }
  return false;
}

// What a new file has that the old one lacks: an ACL inherited from the
// folder's default ACL goes (it could let someone in), and the DOS attributes
// say archive, as DOS marks every file it writes.
DosStatus SettleAbsent(CarryCalls& calls, int to_fd, const std::vector<char>& names) {
  if (!Holds(names, kAccessAcl) && calls.Fremovexattr(to_fd, kAccessAcl) != 0 && errno != ENODATA &&
      !Unsupported(errno)) {
    return StatusFromErrno(errno, HostSide::kWrite, std::string("fremovexattr ") + kAccessAcl);
  }
  if (!Holds(names, kDosAttribName) &&
      calls.Fsetxattr(to_fd, kDosAttribName, kArchiveText.data(), kArchiveText.size(), 0) != 0 &&
      !Unsupported(errno)) {
    return StatusFromErrno(errno, HostSide::kWrite, std::string("fsetxattr ") + kDosAttribName);
  }
  return DosStatus::Ok();
}

}  // namespace

DosStatus CarryOver(int from_fd, const struct stat& from, int to_fd) {
  CarryCalls real;
  return CarryOver(from_fd, from, to_fd, real);
}

DosStatus CarryOver(int from_fd, const struct stat& from, int to_fd, CarryCalls& calls) {
  // The owner first: a change of owner clears the set-id bits and file
  // capabilities (security.capability), which come after.
  const DosResult<mode_t> lost = CarryOwner(calls, from, to_fd);
  if (!lost.ok()) return lost.status;
  const DosResult<std::vector<char>> names = ListNames(calls, from_fd);
  if (!names.ok()) return names.status;
  if (DosStatus status = CarryValues(calls, from_fd, to_fd, names.value); !status.ok()) {
    return status;
  }
  if (DosStatus status = SettleAbsent(calls, to_fd, names.value); !status.ok()) return status;
  // The mode last: it sets the ACL's mask, which must be the old one.
  if (calls.Fchmod(to_fd, from.st_mode & 07777 & ~lost.value) != 0 && !Unsupported(errno)) {
    return StatusFromErrno(errno, HostSide::kWrite, "fchmod");
  }
  return DosStatus::Ok();
}

DosStatus MarkNewFile(int to_fd) {
  constexpr mode_t kNewFileMode = 0666;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(to_fd, kNewFileMode & ~mask) != 0 && !Unsupported(errno)) {
    return StatusFromErrno(errno, HostSide::kWrite, "fchmod");
  }
  if (::fsetxattr(to_fd, kDosAttribName, kArchiveText.data(), kArchiveText.size(), 0) != 0 &&
      !Unsupported(errno)) {
    return StatusFromErrno(errno, HostSide::kWrite, std::string("fsetxattr ") + kDosAttribName);
  }
  return DosStatus::Ok();
}

}  // namespace bootline
