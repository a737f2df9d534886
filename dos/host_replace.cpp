#include "dos/host_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "dos/host_errors.h"

namespace bootline {
namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask
constexpr mode_t kPrivateMode = 0600;  // until the ownership is set
constexpr std::string_view kArchiveAttribute = "0x20";

HostFd CreateOwn(const HostFd& folder, const std::string& own_name, mode_t mode) {
  return HostFd(::openat(folder.get(), own_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
}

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
// that may not give a file away keeps its own; that is no failure. `st` is
// the new file's status.
DosStatus TakeOwnership(int fd, const struct stat& st, const FileOwnership& ownership) {
  const bool differs = st.st_uid != ownership.owner || st.st_gid != ownership.group;
  if (differs && ::fchown(fd, ownership.owner, ownership.group) != 0) {
    if (errno != EPERM) return StatusFromErrno(errno, HostSide::kWrite);
    // The group alone may still be one of the process's own.
    if (::fchown(fd, uid_t(-1), ownership.group) != 0 && errno != EPERM) {
      return StatusFromErrno(errno, HostSide::kWrite);
    }
  }
  if (::fchmod(fd, ownership.mode & 07777) != 0) return StatusFromErrno(errno, HostSide::kWrite);
  return DosStatus::Ok();
}

// A replacement's name: the prefix, a process id, a dot and a name; any
// other file whose name begins with the prefix is the user's.
bool IsReplacementName(std::string_view name) {
  if (!name.starts_with(kReplacementPrefix)) return false;
  name.remove_prefix(kReplacementPrefix.size());
  const std::size_t digits = name.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && name[digits] == '.' &&
         digits + 1 < name.size();
}

}  // namespace

std::string OwnReplacementPrefix(pid_t pid) {
  return std::string(kReplacementPrefix) + std::to_string(pid) + ".";
}

FileOwnership OwnershipOf(const struct stat& st) {
  return {.mode = st.st_mode, .owner = st.st_uid, .group = st.st_gid};
}

DosResult<OpenHostFile> MakeReplacement(HostFd folder, std::string_view own_prefix,
                                        const ReplacementGoal& goal,
                                        const std::optional<FileOwnership>& ownership,
                                        Leftovers leftovers) {
  if (leftovers == Leftovers::kRemove) {
    const DosResult<std::vector<FolderItem>> items = ReadFolder(folder.get());
    if (items.ok()) RemoveLeftoverReplacements(folder, items.value, own_prefix);
  }
  std::string own_name = std::string(own_prefix) + goal.target_name;
  const mode_t mode = ownership ? kPrivateMode : kNewFileMode;
  HostFd fd = CreateOwn(folder, own_name, mode);
  // Left by an earlier process of the same number: while the drive is held
  // it can be no one else's.
  if (!fd.valid() && errno == EEXIST && leftovers == Leftovers::kRemove &&
      ::unlinkat(folder.get(), own_name.c_str(), 0) == 0) {
    fd = CreateOwn(folder, own_name, mode);
  }
  if (!fd.valid()) return {{}, StatusFromErrno(errno, HostSide::kLookup)};
  OpenHostFile file;
  file.fd = std::move(fd);
  file.replacing = ReplacementPlace{.folder = std::move(folder),
                                    .own_name = std::move(own_name),
                                    .target_name = goal.target_name,
                                    .target_existed = goal.target_exists};
  DosStatus status = DosStatus::Ok();
  if (::fstat(file.fd.get(), &file.identity) != 0)
    status = StatusFromErrno(errno, HostSide::kWrite);
  if (status.ok() && ownership) status = TakeOwnership(file.fd.get(), file.identity, *ownership);
  if (status.ok()) status = MarkArchive(file.fd.get());
  if (!status.ok()) {
    CloseHostFile(file);
    return {{}, status};
  }
  return {std::move(file), DosStatus::Ok()};
}

namespace {

bool CannotSwap(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Puts the replacement in its target's place: swapped with the file there,
// so that it can be put back, or moved to a name nothing holds. What stands
// at the target is not taken on trust: each way falls back on the other.
DosResult<Placing> PutInPlace(const ReplacementPlace& place) {
  const int folder = place.folder.get();
  const char* own = place.own_name.c_str();
  const char* target = place.target_name.c_str();
  // (A folder never stands there: a replacement is made only for a file.)
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool swap = place.target_existed == (attempt == 0);
    if (::renameat2(folder, own, folder, target, swap ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
      return {swap ? Placing::kSwapped : Placing::kNew, DosStatus::Ok()};
    }
    if (CannotSwap(errno)) break;
    const bool other_way = swap ? errno == ENOENT : errno == EEXIST;
    if (!other_way) return {{}, StatusFromErrno(errno, HostSide::kWrite)};
  }
  if (::renameat(folder, own, folder, target) == 0) return {Placing::kRenamed, DosStatus::Ok()};
  return {{}, StatusFromErrno(errno, HostSide::kWrite)};
}

}  // namespace

DosResult<std::optional<PlacedReplacement>> CommitHostReplacement(OpenHostFile& file) {
  DosStatus status = SyncHostFile(file);
  if (!status.ok()) {
    CloseHostFile(file);
    return {std::nullopt, status};
  }
  ReplacementPlace place = std::move(*file.replacing);
  file.replacing.reset();
  const DosResult<Placing> placing = PutInPlace(place);
  if (!placing.ok()) {
    file.replacing = std::move(place);
    CloseHostFile(file);
    return {std::nullopt, placing.status};
  }
  PlacedReplacement placed{.place = std::move(place), .placing = placing.value};
  status = SyncFolder(placed.place.folder);
  if (const int error = file.fd.Close(); error != 0 && status.ok()) {
    status = StatusFromErrno(error, HostSide::kWrite);
  }
  return {std::move(placed), status};
}

void TakeBackReplacement(const PlacedReplacement& placed) {
  const int folder = placed.place.folder.get();
  const char* own = placed.place.own_name.c_str();
  const char* target = placed.place.target_name.c_str();
  switch (placed.placing) {
    case Placing::kSwapped:
      // The new file goes back to its own name, and from there.
      if (::renameat2(folder, own, folder, target, RENAME_EXCHANGE) == 0)
        ::unlinkat(folder, own, 0);
      break;
    case Placing::kNew:
      ::unlinkat(folder, target, 0);
      break;
    case Placing::kRenamed:
      return;
  }
  SyncFolder(placed.place.folder);
}

void SettleReplacement(const PlacedReplacement& placed) {
  if (placed.placing == Placing::kSwapped) {
    ::unlinkat(placed.place.folder.get(), placed.place.own_name.c_str(), 0);
  }
}

void RemoveLeftoverReplacements(const HostFd& folder, const std::vector<FolderItem>& items,
                                std::string_view own_prefix) {
  for (const FolderItem& item : items) {
    const std::string_view name = item.name;
    if (!IsReplacementName(name) || name.starts_with(own_prefix)) continue;
    struct stat st {};
    const bool regular = item.type == DT_REG || (item.type == DT_UNKNOWN &&
                                                 ::fstatat(folder.get(), item.name.c_str(), &st,
                                                           AT_SYMLINK_NOFOLLOW) == 0 &&
                                                 S_ISREG(st.st_mode));
    if (regular) ::unlinkat(folder.get(), item.name.c_str(), 0);
  }
}

}  // namespace bootline
