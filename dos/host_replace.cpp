#include "dos/host_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dos/host_errors.h"
#include "dos/host_paths.h"

namespace bootline {
namespace {

constexpr mode_t kPrivateMode = 0600;  // until the carriage is given
constexpr std::string_view kKeptInfix = "old.";

HostFd CreateOwn(int folder, const std::string& own_name) {
  return HostFd(::openat(folder, own_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                         kPrivateMode));
}

// What linkat answers where the file system gives no such link.
bool NoLinkHere(int error) {
  return error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP ||
         error == EOPNOTSUPP || error == ENOSYS;
}

// What renameat2 answers where a file system swaps no names.
bool CannotSwap(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Renames over the target after linking the file there under the kept name,
// so that it can be put back; where no link can be had, a plain rename.
DosStatus RenameKeeping(ReplacementPlace& place) {
  const int folder = place.folder.get();
  const bool kept =
      ::linkat(folder, place.target_name.c_str(), folder, place.kept_name.c_str(), 0) == 0;
  if (!kept && errno == EEXIST) return StatusFromErrno(errno, HostSide::kWrite);
  if (::renameat(folder, place.own_name.c_str(), folder, place.target_name.c_str()) != 0) {
    const int error = errno;
    if (kept) ::unlinkat(folder, place.kept_name.c_str(), 0);
    return StatusFromErrno(error, HostSide::kWrite);
  }
  place.placing = kept ? Placing::kRenamedKept : Placing::kRenamed;
  return DosStatus::Ok();
}

// Where nothing stands: a link made under the target's name fails if
// anything stands there by now, as a rename that replaces nothing would.
DosStatus PlaceNewByLink(ReplacementPlace& place) {
  const int folder = place.folder.get();
  if (::linkat(folder, place.own_name.c_str(), folder, place.target_name.c_str(), 0) != 0) {
    return StatusFromErrno(errno, HostSide::kWrite);
  }
  ::unlinkat(folder, place.own_name.c_str(), 0);
  place.placing = Placing::kNew;
  return DosStatus::Ok();
}

// Puts the replacement in its target's place: swapped with the file there,
// so that it can be put back, or moved to a name nothing holds. What stands
// at the target is not taken on trust: each way falls back on the other.
DosStatus PutInPlace(ReplacementPlace& place) {
  const int folder = place.folder.get();
  const char* own = place.own_name.c_str();
  const char* target = place.target_name.c_str();
  bool swap = place.target_existed;
  for (int attempt = 0; attempt < 2; ++attempt, swap = !swap) {
    if (::renameat2(folder, own, folder, target, swap ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
      place.placing = swap ? Placing::kSwapped : Placing::kNew;
      return DosStatus::Ok();
    }
    if (CannotSwap(errno)) break;
    const bool other_way = swap ? errno == ENOENT : errno == EEXIST;
    if (!other_way) return StatusFromErrno(errno, HostSide::kWrite);
  }
  struct stat st {};
  if (::fstatat(folder, target, &st, AT_SYMLINK_NOFOLLOW) == 0) return RenameKeeping(place);
  return PlaceNewByLink(place);
}

// Puts back the file `place` replaced (or removes the new file where there
// was none), as well as the file system allows, and syncs the folder.
void TakeBack(ReplacementPlace& place) {
  const int folder = place.folder.get();
  const char* own = place.own_name.c_str();
  const char* target = place.target_name.c_str();
  switch (place.placing) {
    case Placing::kSwapped:
      // The new file goes back to its own name, and from there.
      if (::renameat2(folder, own, folder, target, RENAME_EXCHANGE) == 0)
        ::unlinkat(folder, own, 0);
      break;
    case Placing::kNew:
      ::unlinkat(folder, target, 0);
      break;
    case Placing::kRenamedKept:
      ::renameat(folder, place.kept_name.c_str(), folder, target);
      break;
    case Placing::kRenamed:
    case Placing::kNone:
      return;
  }
  place.placing = Placing::kNone;
  ::fsync(folder);
}

// Lets the replacement stay: the file it replaced, kept till now, goes.
void Settle(ReplacementPlace& place) {
  if (place.placing == Placing::kSwapped) {
    ::unlinkat(place.folder.get(), place.own_name.c_str(), 0);
  } else if (place.placing == Placing::kRenamedKept) {
    ::unlinkat(place.folder.get(), place.kept_name.c_str(), 0);
  }
}

// The first failure wins.
void Keep(DosStatus& first, const DosStatus& next) {
  if (first.ok()) first = next;
}

DosStatus CloseAll(std::span<OpenHostFile> files) {
  DosStatus status = DosStatus::Ok();
  for (OpenHostFile& file : files) Keep(status, CloseHostFile(file));
  return status;
}

// Each file in its place, its folder synced, and the commit still allowed
// after it (a writer that began to open the file in between would write
// into a file that goes); the first failure stops.
DosStatus PlaceAll(std::span<OpenHostFile> files, const std::function<DosStatus()>& still_allowed) {
  for (OpenHostFile& file : files) {
    ReplacementPlace& place = *file.replacing;
    if (DosStatus placed = PutInPlace(place); !placed.ok()) return placed;
    if (DosStatus synced = SyncFolder(place.folder); !synced.ok()) return synced;
    if (DosStatus allowed = still_allowed(); !allowed.ok()) return allowed;
  }
  return DosStatus::Ok();
}

}  // namespace

std::string ReplacementName(pid_t pid, std::string_view target) {
  return std::string(kReplacementPrefix) + std::to_string(pid) + "." + std::string(target);
}

std::string KeptName(pid_t pid, std::string_view target) {
  return std::string(kReplacementPrefix) + std::to_string(pid) + "." + std::string(kKeptInfix) +
         std::string(target);
}

bool IsLeftoverOf(std::string_view name, std::string_view target) {
  if (!name.starts_with(kReplacementPrefix)) return false;
  name.remove_prefix(kReplacementPrefix.size());
  const std::size_t digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || name[digits] != '.') return false;
  name.remove_prefix(digits + 1);
  if (name.starts_with(kKeptInfix) && name.substr(kKeptInfix.size()) == target) return true;
  return name == target;
}

void RemoveLeftovers(int folder, const std::vector<FolderItem>& items,
                     std::span<const std::string> targets) {
  for (const FolderItem& item : items) {
    bool leftover = false;
    for (const std::string& target : targets)
      leftover = leftover || IsLeftoverOf(item.name, target);
    if (!leftover) continue;
    struct stat st {};
    const bool regular = item.type == DT_REG ||
                         (item.type == DT_UNKNOWN &&
                          ::fstatat(folder, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(st.st_mode));
    if (regular) ::unlinkat(folder, item.name.c_str(), 0);
  }
}

DosResult<OpenHostFile> MakeReplacement(HostFd folder, std::string own_name, std::string kept_name,
                                        const ReplacementGoal& goal) {
  HostFd fd = CreateOwn(folder.get(), own_name);
  if (!fd.valid() && errno == EEXIST && ::unlinkat(folder.get(), own_name.c_str(), 0) == 0) {
    fd = CreateOwn(folder.get(), own_name);
  }
  if (!fd.valid()) return {{}, StatusFromErrno(errno, HostSide::kLookup)};
  OpenHostFile file;
  file.fd = std::move(fd);
  file.replacing = ReplacementPlace{.folder = std::move(folder),
                                    .own_name = std::move(own_name),
                                    .kept_name = std::move(kept_name),
                                    .target_name = goal.target_name,
                                    .target_existed = goal.target_exists};
  if (::fstat(file.fd.get(), &file.identity) != 0) {
    const DosStatus status = StatusFromErrno(errno, HostSide::kWrite);
    CloseHostFile(file);
    return {{}, status};
  }
  return {std::move(file), DosStatus::Ok()};
}

DosResult<bool> BecomeLinkOf(OpenHostFile& file, int source_folder, const std::string& source_name,
                             const struct stat& st) {
  ReplacementPlace& place = *file.replacing;
  const int folder = place.folder.get();
  if (file.identity.st_dev != st.st_dev || !file.pending.empty() || file.unsynced) {
    return {false, DosStatus::Ok()};
  }
  // The link is made beside the empty replacement, then takes its name.
  const std::string linked = place.kept_name;
  if (::linkat(source_folder, source_name.c_str(), folder, linked.c_str(), 0) != 0) {
    if (NoLinkHere(errno)) return {false, DosStatus::Ok()};
    return {false, StatusFromErrno(errno, HostSide::kWrite)};
  }
  struct stat made {};
  HostFd opened(::openat(folder, linked.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!opened.valid() || ::fstat(opened.get(), &made) != 0 || made.st_dev != st.st_dev ||
      made.st_ino != st.st_ino) {
    ::unlinkat(folder, linked.c_str(), 0);
    return {false, DosStatus::Ok()};  // not the file read: it is copied instead
  }
  if (::renameat(folder, linked.c_str(), folder, place.own_name.c_str()) != 0) {
    const DosStatus failed = StatusFromErrno(errno, HostSide::kWrite);
    ::unlinkat(folder, linked.c_str(), 0);
    return {false, failed};
  }
  file.fd = std::move(opened);
  file.identity = made;
  // Its bytes may not be on stable storage yet: the commit syncs them.
  file.unsynced = true;
  return {true, DosStatus::Ok()};
}

DosStatus CommitReplacementFiles(std::span<OpenHostFile> files,
                                 const std::function<DosStatus()>& still_allowed) {
  DosStatus status = DosStatus::Ok();
  for (OpenHostFile& file : files) {
    if (!file.replacing) Keep(status, DosStatus::Error(DosError::kInvalidHandle));
    if (status.ok()) Keep(status, SyncHostFile(file));
  }
  if (status.ok()) Keep(status, PlaceAll(files, still_allowed));
  if (!status.ok()) {
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (it->replacing) TakeBack(*it->replacing);
    }
    CloseAll(files);
    return status;
  }
  for (OpenHostFile& file : files) Settle(*file.replacing);
  for (OpenHostFile& file : files) file.replacing.reset();
  return CloseAll(files);
}

}  // namespace bootline
