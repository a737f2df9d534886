#include "dos/host/host_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dos/host/host_errors.h"
#include "dos/host/host_paths.h"

namespace bootline {
namespace {

constexpr mode_t kPrivateMode = 0600;  // until it is given what it carries
constexpr std::string_view kSecondNameInfix = "old.";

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

DosStatus Changed() {
  return DosStatus::Error(DosError::kFileChanged);
}

// What left the target's name, now under `name`, must be the entry the
// replacement was to replace: another program may have renamed its own file
// over the target since the run read it.
DosStatus CheckReplaced(const ReplacementPlace& place, const std::string& name) {
  const std::optional<struct stat> st = StatNow(place.folder.get(), name.c_str());
  if (!st) return errno == ENOENT ? Changed() : StatusFromErrno(errno, HostSide::kLookup);
  if (!place.replaced || VersionOf(*st) != *place.replaced) return Changed();
  return DosStatus::Ok();
}

// The second name goes after a rename over the target that failed. A FUSE file
// system may have moved a target that is open out of the way before the
// rename it then failed (libfuse hides it, and removes it once closed): the
// file under its second name then takes the target's name again.
void DropSecondName(const ReplacementPlace& place) {
  const int folder = place.folder.get();
  struct stat st {};
  if (::fstatat(folder, place.target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT &&
      ::renameat(folder, place.second_name.c_str(), folder, place.target_name.c_str()) == 0) {
    return;
  }
  ::unlinkat(folder, place.second_name.c_str(), 0);
}

// A replacement of this run that is no longer under its own name was taken
// by a run that reached the folder another way (a FUSE view of it, say),
// which sees none of this run's locks and took it for a dead run's: that run
// changes the files, and this one starts over.
DosStatus PlaceFailure(int error) {
  return error == ENOENT ? Changed() : StatusFromErrno(error, HostSide::kWrite);
}

// Renames over the target after linking the file there under the second name,
// so that it can be put back; where no link can be had, a plain rename. The
// file kept (or, without a link, the file there) is checked first.
DosStatus RenameKeeping(ReplacementPlace& place) {
  const int folder = place.folder.get();
  const bool kept =
      ::linkat(folder, place.target_name.c_str(), folder, place.second_name.c_str(), 0) == 0;
  if (!kept && errno == ENOENT) return Changed();
  if (!kept && !NoLinkHere(errno)) return StatusFromErrno(errno, HostSide::kWrite);
  if (const DosStatus same = CheckReplaced(place, kept ? place.second_name : place.target_name);
      !same.ok()) {
    if (kept) ::unlinkat(folder, place.second_name.c_str(), 0);
    return same;
  }
  if (::renameat(folder, place.own_name.c_str(), folder, place.target_name.c_str()) != 0) {
    const int error = errno;
    if (kept) DropSecondName(place);
    return PlaceFailure(error);
  }
  place.placement = kept ? Placement::kRenamedWithSecondName : Placement::kRenamed;
  return DosStatus::Ok();
}

// Where nothing stands: a link made under the target's name fails if
// anything stands there by now, as a rename that replaces nothing would.
DosStatus PlaceNewByLink(ReplacementPlace& place) {
  const int folder = place.folder.get();
  if (::linkat(folder, place.own_name.c_str(), folder, place.target_name.c_str(), 0) != 0) {
    return errno == EEXIST ? Changed() : PlaceFailure(errno);
  }
  ::unlinkat(folder, place.own_name.c_str(), 0);
  place.placement = Placement::kNew;
  return DosStatus::Ok();
}

// Puts the replacement in its target's place: swapped with the entry there,
// so that it can be put back, or moved to a name nothing holds. What the
// swap took out must be what the run read; a target that has gone, or an
// entry where nothing stood, was another program's doing.
DosStatus PutInPlace(ReplacementPlace& place) {
  const int folder = place.folder.get();
  const char* own = place.own_name.c_str();
  const char* target = place.target_name.c_str();
  if (!place.replaced) {
    if (::renameat2(folder, own, folder, target, RENAME_NOREPLACE) == 0) {
      place.placement = Placement::kNew;
      return DosStatus::Ok();
    }
    if (errno == EEXIST) return Changed();
    if (!CannotSwap(errno)) return PlaceFailure(errno);
    return PlaceNewByLink(place);
  }
  if (::renameat2(folder, own, folder, target, RENAME_EXCHANGE) == 0) {
    place.placement = Placement::kSwapped;
    return CheckReplaced(place, place.own_name);
  }
  if (!CannotSwap(errno)) return PlaceFailure(errno);
  return RenameKeeping(place);
}

// Puts back the entry `place` replaced (or removes the new file where there
// was none), as well as the file system allows, and syncs the folder. Where
// that fails, the placement stays as it is, so that nothing the file replaced
// is ever removed as the replacement's own.
void TakeBack(ReplacementPlace& place) {
  const int folder = place.folder.get();
  const char* own = place.own_name.c_str();
  const char* target = place.target_name.c_str();
  bool back = false;
  switch (place.placement) {
    case Placement::kSwapped:
      // The new file goes back to its own name, and goes with the handle.
      back = ::renameat2(folder, own, folder, target, RENAME_EXCHANGE) == 0;
      break;
    case Placement::kNew:
      back = ::unlinkat(folder, target, 0) == 0;
      break;
    case Placement::kRenamedWithSecondName:
      back = ::renameat(folder, place.second_name.c_str(), folder, target) == 0;
      break;
    case Placement::kRenamed:
    case Placement::kNone:
      return;
  }
  if (back) place.placement = Placement::kNone;
  ::fsync(folder);
}

// Lets the replacement stay: the file it replaced, kept till now, goes.
void Settle(ReplacementPlace& place) {
  if (place.placement == Placement::kSwapped) {
    ::unlinkat(place.folder.get(), place.own_name.c_str(), 0);
  } else if (place.placement == Placement::kRenamedWithSecondName) {
    ::unlinkat(place.folder.get(), place.second_name.c_str(), 0);
  }
}

// Whatever a close answers, the commit has already said how it ended.
void CloseAll(std::span<OpenHostFile> files) {
  for (OpenHostFile& file : files) CloseHostFile(file);
}

// Tries of the next serial before a folder full of things under the run's
// names refuses it.
constexpr unsigned kSerials = 64;

std::string NameOf(pid_t pid, unsigned serial, std::string_view infix, std::string_view target) {
  const std::string number =
      serial == 0 ? std::to_string(pid) : std::to_string(pid) + '-' + std::to_string(serial);
  std::string name;
  name.reserve(kReplacementPrefix.size() + number.size() + 1 + infix.size() + target.size());
  name.append(kReplacementPrefix).append(number).append(1, '.').append(infix).append(target);
  return name;
}

// Whether `name` is free in `folder`, a dead run's regular file there being
// removed; false where something else stands under it.
DosResult<bool> FreeName(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {true, DosStatus::Ok()};
    return {false, StatusFromErrno(errno, HostSide::kLookup)};
  }
  return {S_ISREG(st.st_mode) && ::unlinkat(folder, name.c_str(), 0) == 0, DosStatus::Ok()};
}

// Digits, and at most one dash between digits.
bool IsSerialNumber(std::string_view text) {
  const std::size_t dash = text.find('-');
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dash == std::string_view::npos) return digits(text);
  return digits(text.substr(0, dash)) && digits(text.substr(dash + 1));
}

}  // namespace

std::string ReplacementName(pid_t pid, unsigned serial, std::string_view target) {
  return NameOf(pid, serial, "", target);
}

std::string SecondName(pid_t pid, unsigned serial, std::string_view target) {
  return NameOf(pid, serial, kSecondNameInfix, target);
}

bool IsLeftoverOf(std::string_view name, std::string_view target) {
  if (!name.starts_with(kReplacementPrefix)) return false;
  name.remove_prefix(kReplacementPrefix.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || !IsSerialNumber(name.substr(0, dot))) return false;
  name.remove_prefix(dot + 1);
  if (name.starts_with(kSecondNameInfix) && name.substr(kSecondNameInfix.size()) == target)
    return true;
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

DosStatus MayReplaceIn(int folder, std::span<const std::string> target_names) {
  int flags = 0;
  if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    return AccessDenied();
  }
  struct stat here {};
  if (::fstat(folder, &here) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if ((here.st_mode & S_ISVTX) == 0) return DosStatus::Ok();
  const uid_t user = ::geteuid();
  if (user == 0 || user == here.st_uid) return DosStatus::Ok();
  for (const std::string& name : target_names) {
    struct stat target {};
    if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return StatusFromErrno(errno, HostSide::kLookup);
    }
    if (target.st_uid != user) return AccessDenied();
  }
  return DosStatus::Ok();
}

DosResult<OpenHostFile> MakeReplacement(HostFd folder, pid_t pid, const ReplacementGoal& goal) {
  for (unsigned serial = 0; serial < kSerials; ++serial) {
    std::string own_name = ReplacementName(pid, serial, goal.target_name);
    std::string second_name = SecondName(pid, serial, goal.target_name);
    const DosResult<bool> free = FreeName(folder.get(), second_name);
    if (!free.ok()) return {{}, free.status};
    if (!free.value) continue;
    HostFd fd = CreateOwn(folder.get(), own_name);
    if (!fd.valid() && errno == EEXIST) {
      // A dead run's file is removed and the name taken; anything else
      // there stays, and the next serial is tried.
      const DosResult<bool> freed = FreeName(folder.get(), own_name);
      if (!freed.ok()) return {{}, freed.status};
      if (freed.value) fd = CreateOwn(folder.get(), own_name);
      if (!fd.valid() && errno == EEXIST) continue;
    }
    if (!fd.valid()) return {{}, StatusFromErrno(errno, HostSide::kLookup)};
    OpenHostFile file;
    file.fd = std::move(fd);
    file.replacing = ReplacementPlace{.folder = std::move(folder),
                                      .own_name = std::move(own_name),
                                      .second_name = std::move(second_name),
                                      .target_name = goal.target_name,
                                      .replaced = goal.replaced};
    if (::fstat(file.fd.get(), &file.identity) != 0) {
      const DosStatus status = StatusFromErrno(errno, HostSide::kWrite);
      CloseHostFile(file);
      return {{}, status};
    }
    return {std::move(file), DosStatus::Ok()};
  }
  return {{}, AccessDenied()};
}

DosStatus CommitReplacementFiles(std::span<OpenHostFile> files, const CommitSteps& steps) {
  DosStatus status = DosStatus::Ok();
  // Written, carried and synced: each file whole on stable storage with
  // everything it carries, before any name changes. (A file its caller
  // committed already, DOS's commit file, has nothing left to do here.)
  for (OpenHostFile& file : files) {
    if (!file.replacing) KeepFirstFailure(status, DosStatus::Error(DosError::kInvalidHandle));
    if (status.ok()) KeepFirstFailure(status, steps.carry(file));
    if (status.ok()) KeepFirstFailure(status, SyncHostFile(file));
  }
  // Placed, in order: each swapped into its target's place and checked to
  // have taken out the file the run read there, its folder synced, and the
  // commit still allowed (a writer that began to open a file in between
  // would write into a file that goes).
  for (OpenHostFile& file : files) {
    if (!status.ok()) break;
    ReplacementPlace& place = *file.replacing;
    KeepFirstFailure(status, PutInPlace(place));
    if (status.ok()) KeepFirstFailure(status, SyncFolder(place.folder));
    if (status.ok()) KeepFirstFailure(status, steps.still_allowed());
  }
  // Taken back, the last placed first, when any step failed.
  if (!status.ok()) {
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (it->replacing) TakeBack(*it->replacing);
    }
    CloseAll(files);
    return status;
  }
  // Settled: every file stands and its folder is synced, so the commit has
  // succeeded, and what fails from here on (removing what was replaced,
  // closing) fails nothing.
  for (OpenHostFile& file : files) Settle(*file.replacing);
  for (OpenHostFile& file : files) file.replacing.reset();
  CloseAll(files);
  return DosStatus::Ok();
}

}  // namespace bootline
