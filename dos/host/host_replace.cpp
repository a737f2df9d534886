#include "dos/host/host_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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

// What renameat2 answers where a file system swaps no names, or takes no
// flag at all.
bool CannotSwap(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

DosStatus Changed() {
  return DosStatus::Error(DosError::kFileChanged)
      .Because("another program replaced or changed it while the run worked");
}

FileId IdOfVersion(const FileVersion& version) {
  return {version.device, version.inode};
}

// How a file is moved where nothing stands: in the one step that refuses to
// replace anything, where the file system has one; or keeping the file's
// identity on a file system that numbers its files by name (a rename, never a
// link), for the file a run moved aside and puts back, which another
// program may have begun to open under that number.
enum class How : std::uint8_t { kSafest, kSameFile };

// How a move came out: 0, EEXIST where something stands at the name, or
// the errno of the call that failed.
struct Moved {
  int error = 0;
  const char* call = "";
};

// Moves `from` to `to` in `folder` only where nothing stands at `to`. A
// rename that refuses to replace, else a link (the name `from` then goes),
// else, where a file system has neither (exfat through FUSE), a look and a
// rename: the smallest window that file system allows.
Moved MoveWhereFree(int folder, const char* from, const char* to, How how = How::kSafest) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return {};
  if (!CannotSwap(errno)) return {errno, "renameat2"};
  if (how == How::kSafest) {
    if (::linkat(folder, from, folder, to, 0) == 0) {
      ::unlinkat(folder, from, 0);
      return {};
    }
    if (!NoLinkHere(errno)) return {errno, "linkat"};
  }
  struct stat st {};
  if (::fstatat(folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return {EEXIST, "fstatat"};
  if (errno != ENOENT) return {errno, "fstatat"};
  return ::renameat(folder, from, folder, to) == 0 ? Moved{} : Moved{errno, "renameat"};
}

std::string NameOf(const RunTag& run, unsigned serial, std::string_view infix,
                   std::string_view target) {
  std::string number = std::to_string(run.pid);
  if (!run.host.empty()) {
    number += '-' + std::to_string(serial) + '-' + run.host + '-' + std::to_string(run.start);
  } else if (serial != 0) {
    number += '-' + std::to_string(serial);
  }
  std::string name;
  name.reserve(kReplacementPrefix.size() + number.size() + 1 + infix.size() + target.size());
  name.append(kReplacementPrefix).append(number).append(1, '.').append(infix).append(target);
  return name;
}

// Tries of the next serial before a folder full of things under the run's
// names refuses it.
constexpr unsigned kSerials = 64;

// Keeps another program's file, now under `name`, under a kept name: true
// when it is there.
bool Keep(int folder, const std::string& name, pid_t pid, std::string_view target) {
  for (unsigned serial = 0; serial < kSerials; ++serial) {
    const Moved moved = MoveWhereFree(folder, name.c_str(), KeptName(pid, serial, target).c_str());
    if (moved.error != EEXIST) return moved.error == 0;
  }
  return false;
}

// Whatever stands under `name` that is not the run's own file goes back to
// the target where nothing stands there, else is kept: never removed.
void GiveBack(const ReplacementPlace& place, const std::string& name, pid_t pid) {
  const int folder = place.folder.get();
  const std::optional<struct stat> st = StatNow(folder, name.c_str());
  if (!st || IsOwnFile(place, *st)) return;
  if (MoveWhereFree(folder, name.c_str(), place.target_name.c_str()).error == EEXIST) {
    Keep(folder, name, pid, place.target_name);
  }
}

// How closely the entry at a name must match the version the run read: in
// whole, or, where the run's own renames and links moved its change time on,
// in its data.
enum class Match : std::uint8_t { kWhole, kData };

// The entry under `name` must be the entry the replacement was to replace:
// another program may have renamed its own file over the target, or written
// it, since the run read it.
DosStatus CheckReplaced(const ReplacementPlace& place, const std::string& name, Match match) {
  const std::optional<struct stat> st = StatNow(place.folder.get(), name.c_str());
  if (!st) return errno == ENOENT ? Changed() : StatusFromErrno(errno, HostSide::kLookup, "statx");
  if (!place.replaced) return Changed();
  const FileVersion now = VersionOf(*st);
  const bool same =
      match == Match::kWhole ? now == *place.replaced : SameData(now, *place.replaced);
  return same ? DosStatus::Ok() : Changed();
}

// A replacement of this run that is no longer under its own name was taken
// by a run that reached the folder another way, which saw none of this run's
// locks: that run changes the files, and this one starts over.
DosStatus PlaceFailure(int error, std::string_view call) {
  return error == ENOENT ? Changed() : StatusFromErrno(error, HostSide::kWrite, call);
}

// The run's own file, just moved to `name`, as the file system now tells it:
// one that numbers its files by name (a FUSE file system that makes up its
// inode numbers, such as sshfs) gives a link a number of its own.
void NowAt(ReplacementPlace& place, const std::string& name) {
  if (const std::optional<struct stat> st = StatNow(place.folder.get(), name.c_str())) {
    place.own = IdOf(*st);
  }
}

// Where names cannot be swapped: the file at the target is moved aside to
// the second name and checked; the replacement then takes the target's name
// where nothing stands. A save that arrived in between stays where it is,
// and the file moved aside, which that save replaced, goes; a file moved
// aside that is not the one read goes back.
DosStatus PlaceAside(ReplacementPlace& place, pid_t pid) {
  const int folder = place.folder.get();
  const char* target = place.target_name.c_str();
  const char* second = place.second_name.c_str();
  if (::renameat(folder, target, folder, second) != 0) return PlaceFailure(errno, "renameat");
  if (const DosStatus same = CheckReplaced(place, place.second_name, Match::kData); !same.ok()) {
    GiveBack(place, place.second_name, pid);
    return same;
  }
  const Moved placed = MoveWhereFree(folder, place.own_name.c_str(), target);
  if (placed.error == 0) {
    place.placement = Placement::kMovedAside;
    NowAt(place, place.target_name);
    return DosStatus::Ok();
  }
  const int back =
      placed.error == EEXIST ? EEXIST : MoveWhereFree(folder, second, target, How::kSameFile).error;
  if (back == EEXIST) RemoveIfItIs(folder, place.second_name, IdOfVersion(*place.replaced));
  // A move back that failed leaves the file under the second name, never removed.
  if (back != 0 && back != EEXIST) place.placement = Placement::kMovedAside;
  return placed.error == EEXIST ? Changed() : PlaceFailure(placed.error, placed.call);
}

// Puts the replacement in its target's place: swapped with the entry there,
// so that it can be put back, or moved aside and placed, or moved to a name
// nothing holds. Just before, the entry there must still be the one the run
// read, change time and all (unless the run's own earlier step moved it
// on); what the swap took out must be that entry too.
DosStatus PutInPlace(ReplacementPlace& place, Match match, pid_t pid) {
  const int folder = place.folder.get();
  const char* own = place.own_name.c_str();
  const char* target = place.target_name.c_str();
  if (!place.replaced) {
    const Moved placed = MoveWhereFree(folder, own, target);
    if (placed.error == 0) {
      place.placement = Placement::kNew;
      NowAt(place, place.target_name);
      return DosStatus::Ok();
    }
    return placed.error == EEXIST ? Changed() : PlaceFailure(placed.error, placed.call);
  }
  if (const DosStatus standing = CheckReplaced(place, place.target_name, match); !standing.ok()) {
    return standing;
  }
  if (::renameat2(folder, own, folder, target, RENAME_EXCHANGE) == 0) {
    place.placement = Placement::kSwapped;
    return CheckReplaced(place, place.own_name, Match::kData);
  }
  if (!CannotSwap(errno)) return PlaceFailure(errno, "renameat2");
  return PlaceAside(place, pid);
}

// Takes a swapped replacement back: the names are swapped again. What then
// comes under the run's own name must be its own file; a save renamed over
// the target while the run's file stood there comes instead, and is the
// newest: it goes back to the target, and what that swap brings out (the
// other program's file the check found) is kept.
bool SwapBack(ReplacementPlace& place, pid_t pid) {
  const int folder = place.folder.get();
  const char* own = place.own_name.c_str();
  const char* target = place.target_name.c_str();
  if (::renameat2(folder, own, folder, target, RENAME_EXCHANGE) != 0) return false;
  const std::optional<struct stat> st = StatNow(folder, own);
  if (!st || IsOwnFile(place, *st)) return true;
  if (::renameat2(folder, own, folder, target, RENAME_EXCHANGE) != 0) {
    Keep(folder, place.own_name, pid, place.target_name);
    return true;
  }
  const std::optional<struct stat> out = StatNow(folder, own);
  if (out && !IsOwnFile(place, *out)) Keep(folder, place.own_name, pid, place.target_name);
  return true;
}

// Takes back a replacement placed after its old file was moved aside: the
// run's file leaves the target (a save that replaced it there stays), and
// the file moved aside goes back where nothing stands (where a save stands,
// that save replaced it, and it goes).
bool MoveBack(ReplacementPlace& place, pid_t pid) {
  const int folder = place.folder.get();
  const std::optional<struct stat> at = StatNow(folder, place.target_name.c_str());
  if (at && IsOwnFile(place, *at)) {
    if (MoveWhereFree(folder, place.target_name.c_str(), place.own_name.c_str()).error != 0) {
      return false;
    }
    GiveBack(place, place.own_name, pid);
    NowAt(place, place.own_name);
  }
  const int back =
      MoveWhereFree(folder, place.second_name.c_str(), place.target_name.c_str(), How::kSameFile)
          .error;
  if (back == EEXIST) RemoveIfItIs(folder, place.second_name, IdOfVersion(*place.replaced));
  return back == 0 || back == EEXIST;
}

// Puts back the entry `place` replaced (or removes the new file where there
// was none), as well as the file system allows, and syncs the folder. Where
// that fails, the placement stays as it is, so that nothing the file replaced
// is ever removed as the replacement's own.
void TakeBack(ReplacementPlace& place, pid_t pid) {
  const int folder = place.folder.get();
  bool back = false;
  switch (place.placement) {
    case Placement::kSwapped:
      back = SwapBack(place, pid);
      break;
    case Placement::kNew:
      // Only the run's own file goes: a file saved over it since stays.
      back = RemoveOwn(place, place.target_name) == 0;
      break;
    case Placement::kMovedAside:
      back = MoveBack(place, pid);
      break;
    case Placement::kNone:
      return;
  }
  if (back) place.placement = Placement::kNone;
  ::fsync(folder);
}

// Lets the replacement stay: the file it replaced, kept till now, goes.
void Settle(ReplacementPlace& place) {
  const int folder = place.folder.get();
  if (place.placement == Placement::kSwapped) {
    RemoveIfItIs(folder, place.own_name, IdOfVersion(*place.replaced));
  } else if (place.placement == Placement::kMovedAside) {
    RemoveIfItIs(folder, place.second_name, IdOfVersion(*place.replaced));
  }
}

// A step that failed on a replacement no longer under its own name failed
// because a run that reached the folder another way took it for a dead
// run's: this run starts over.
DosStatus UnlessTaken(const ReplacementPlace& place, const DosStatus& failure) {
  if (failure.ok()) return failure;
  const std::optional<struct stat> st = StatNow(place.folder.get(), place.own_name.c_str());
  if (st ? !IsOwnFile(place, *st) : errno == ENOENT) return Changed();
  return failure;
}

// Swaps a replacement's descriptor, its bytes synced, for one open for
// reading only, and notes the file's size and time, which no write moves on
// now. Where its own name no longer leads to it, another run took it (see
// UnlessTaken): kFileChanged. Where it cannot be opened again, it keeps the
// descriptor it has.
DosStatus HoldForReading(OpenHostFile& file) {
  ReplacementPlace& place = *file.replacing;
  HostFd reading(::openat(place.folder.get(), place.own_name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!reading.valid() && (errno == ENOENT || errno == ELOOP)) return Changed();
  struct stat st {};
  if (reading.valid() && ::fstat(reading.get(), &st) == 0) {
    if (IdOf(st) != IdOf(file.identity)) return Changed();
    MarkLive(reading.get(), false);
    file.fd = std::move(reading);
  } else if (::fstat(file.fd.get(), &st) != 0) {
    return DosStatus::Ok();
  }
  place.own_version = VersionOf(st);
  return DosStatus::Ok();
}

// Whatever a close answers, the commit has already said how it ended.
void CloseAll(std::span<OpenHostFile> files) {
  for (OpenHostFile& file : files) CloseHostFile(file);
}

// The number that `text`, digits only, spells; none where it is not that.
std::optional<std::uint64_t> NumberOf(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) value = value * 10 + std::uint64_t(c - '0');
  return value;
}

constexpr std::size_t kHostDigits = 16;
constexpr std::size_t kBootDigits = 8;

// The run a name's number tells: digits (the short form), digits and a
// serial, or digits, serial, host and start.
std::optional<RunTag> RunOfNumber(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t dash; (dash = text.find('-')) != std::string_view::npos;) {
    parts.push_back(text.substr(0, dash));
    text.remove_prefix(dash + 1);
  }
  parts.push_back(text);
  if (parts.size() != 1 && parts.size() != 2 && parts.size() != 4) return std::nullopt;
  const std::optional<std::uint64_t> pid = NumberOf(parts[0]);
  if (!pid || (parts.size() > 1 && !NumberOf(parts[1]))) return std::nullopt;
  RunTag run{.pid = pid_t(*pid), .host = {}, .start = 0};
  if (parts.size() == 4) {
    const std::optional<std::uint64_t> start = NumberOf(parts[3]);
    if (parts[2].size() != kHostDigits ||
        parts[2].find_first_not_of("0123456789abcdef") != std::string_view::npos || !start) {
      return std::nullopt;
    }
    run.host = std::string(parts[2]);
    run.start = *start;
  }
  return run;
}

// The first line of a small file of /proc, or "".
std::string ReadProcLine(const char* path) {
  const HostFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return {};
  char buffer[512];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string line(buffer, std::size_t(n));
  return line.substr(0, line.find('\n'));
}

// The start of process `pid` (clock ticks after boot), as this process's
// namespace shows it; none where no such process runs.
std::optional<std::uint64_t> StartOf(pid_t pid) {
  const std::string stat = ReadProcLine(("/proc/" + std::to_string(pid) + "/stat").c_str());
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  // After the name: state, then the fields up to the start, the 22nd in all.
  std::string_view rest = std::string_view(stat).substr(end + 1);
  constexpr int kFieldsBeforeStart = 19;
  for (int field = 0; field < kFieldsBeforeStart; ++field) {
    const std::size_t blank = rest.find(' ', 1);
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank);
  }
  rest.remove_prefix(1);
  return NumberOf(rest.substr(0, rest.find(' ')));
}

// FNV-1a, 32 bits.
std::uint32_t Fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ std::uint8_t(c)) * 16777619u;
  return hash;
}

std::string Hex8(std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0xf];
  return text;
}

// Whether a live process holds the mark of MarkLive on the regular file
// under `name`, as this route to it shows.
bool MarkedLive(int folder, const std::string& name) {
  const HostFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kLiveMarkOffset;
  probe.l_len = 1;
  return ::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Seconds since the file `st` tells of last changed.
std::int64_t AgeOf(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t(now.tv_sec) -
         std::max(std::int64_t(st.st_ctim.tv_sec), std::int64_t(st.st_mtim.tv_sec));
}

}  // namespace

// This process's number as /proc shows it: in a pid namespace that kept
// the /proc of the one above it (unshare -p without a /proc of its own),
// getpid() names another process there, the namespace's own first one.
pid_t PidInProc() {
  char self[32] = {};
  const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
  const std::optional<std::uint64_t> pid =
      n > 0 ? NumberOf(std::string_view(self, std::size_t(n))) : std::nullopt;
  return pid ? pid_t(*pid) : ::getpid();
}

RunTag ThisRun() {
  // The number the other runs look this one up by, in the /proc they read.
  RunTag run{.pid = PidInProc(), .host = {}, .start = 0};
  const std::string boot = ReadProcLine("/proc/sys/kernel/random/boot_id");
  char space[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/pid", space, sizeof space - 1);
  const std::optional<std::uint64_t> start = StartOf(run.pid);
  if (boot.empty() || n <= 0 || !start) return run;
  run.host = Hex8(Fnv1a(boot)) + Hex8(Fnv1a(std::string(space, std::size_t(n))));
  run.start = *start;
  return run;
}

void MarkLive(int fd, bool writable) {
  struct flock mark {};
  mark.l_type = writable ? F_WRLCK : F_RDLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = kLiveMarkOffset;
  mark.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &mark);
}

std::string ReplacementName(const RunTag& run, unsigned serial, std::string_view target) {
  return NameOf(run, serial, "", target);
}

std::string SecondName(const RunTag& run, unsigned serial, std::string_view target) {
  return NameOf(run, serial, kSecondNameInfix, target);
}

std::string KeptName(pid_t pid, unsigned serial, std::string_view target) {
  std::string name(kKeptPrefix);
  name.append(std::to_string(pid)).append(1, '-').append(std::to_string(serial));
  name.append(1, '.').append(target);
  return name;
}

std::optional<LeftoverName> LeftoverOf(std::string_view name, std::string_view target) {
  if (!name.starts_with(kReplacementPrefix)) return std::nullopt;
  name.remove_prefix(kReplacementPrefix.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<RunTag> run = RunOfNumber(name.substr(0, dot));
  if (!run) return std::nullopt;
  name.remove_prefix(dot + 1);
  if (name.starts_with(kSecondNameInfix) && name.substr(kSecondNameInfix.size()) == target) {
    return LeftoverName{*run, true};
  }
  if (name == target) return LeftoverName{*run, false};
  return std::nullopt;
}

bool IsLeftoverOf(std::string_view name, std::string_view target) {
  return LeftoverOf(name, target).has_value();
}

namespace {

// What the looks can tell of run `theirs`, seen by run `mine`, its file
// `marked` or not by a live process.
enum class Life : std::uint8_t { kAlive, kDead, kUnseen };

Life LifeOf(const RunTag& theirs, const RunTag& mine, bool marked) {
  if (theirs.host.empty()) return Life::kDead;
  if (theirs.host == mine.host) {
    const bool alive = (theirs.pid == mine.pid && theirs.start == mine.start) ||
                       StartOf(theirs.pid) == theirs.start;
    return alive ? Life::kAlive : Life::kDead;
  }
  if (marked) return Life::kAlive;
  const bool same_boot =
      !mine.host.empty() && theirs.host.compare(0, kBootDigits, mine.host, 0, kBootDigits) == 0;
  return same_boot ? Life::kDead : Life::kUnseen;
}

// Whether the name `name` in `folder` is a live run's other than `mine`.
bool OtherRunNamed(int folder, const std::string& name, std::span<const std::string> targets,
                   const RunTag& mine) {
  for (const std::string& target : targets) {
    const std::optional<LeftoverName> found = LeftoverOf(name, target);
    if (!found || (found->run.pid == mine.pid && found->run.host == mine.host)) continue;
    const bool marked = found->run.host != mine.host && MarkedLive(folder, name);
    return LifeOf(found->run, mine, marked) == Life::kAlive;
  }
  return false;
}

}  // namespace

bool MayBeAlive(const RunTag& theirs, const RunTag& mine, bool marked, std::int64_t age_seconds) {
  const Life life = LifeOf(theirs, mine, marked);
  return life == Life::kAlive || (life == Life::kUnseen && age_seconds < kUnseenRunSeconds);
}

bool OtherRunAmong(int folder, const std::vector<FolderItem>& items,
                   std::span<const std::string> targets, const RunTag& mine) {
  return std::any_of(items.begin(), items.end(), [&](const FolderItem& item) {
    return OtherRunNamed(folder, item.name, targets, mine);
  });
}

bool OtherRunIn(int folder, std::span<const std::string> targets, const RunTag& mine) {
  // A listing of its own, from the folder's start.
  const HostFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  const DosResult<std::vector<FolderItem>> items = ReadFolder(fd.get());
  return items.ok() && OtherRunAmong(folder, items.value, targets, mine);
}

bool TidyLeftovers(int folder, const std::vector<FolderItem>& items,
                   std::span<const std::string> targets, const RunTag& mine) {
  struct Found {
    const FolderItem* item;
    const std::string* target;
    LeftoverName name;
  };
  std::vector<Found> found;
  for (const FolderItem& item : items) {
    for (const std::string& target : targets) {
      if (const std::optional<LeftoverName> name = LeftoverOf(item.name, target)) {
        found.push_back({&item, &target, *name});
        break;
      }
    }
  }
  bool moved_back = false;
  for (const Found& f : found) {
    const std::optional<struct stat> st = StatNow(folder, f.item->name.c_str());
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (f.name.second && !StatNow(folder, f.target->c_str()) && errno == ENOENT &&
        MoveWhereFree(folder, f.item->name.c_str(), f.target->c_str()).error == 0) {
      moved_back = true;
      continue;
    }
    const bool marked = f.name.run.host != mine.host && MarkedLive(folder, f.item->name);
    if (!MayBeAlive(f.name.run, mine, marked, AgeOf(*st))) {
      ::unlinkat(folder, f.item->name.c_str(), 0);
    }
  }
  return moved_back;
}

DosStatus MayReplaceIn(int folder, std::span<const std::string> target_names) {
  int flags = 0;
  if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    return Refused((flags & FS_IMMUTABLE_FL) != 0 ? "the folder is immutable (chattr +i)"
                                                  : "the folder is append-only (chattr +a)");
  }
  struct stat here {};
  if (::fstat(folder, &here) != 0) return StatusFromErrno(errno, HostSide::kLookup, "fstat");
  if ((here.st_mode & S_ISVTX) == 0) return DosStatus::Ok();
  const uid_t user = ::geteuid();
  if (user == 0 || user == here.st_uid) return DosStatus::Ok();
  for (const std::string& name : target_names) {
    struct stat target {};
    if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return StatusFromErrno(errno, HostSide::kLookup, "fstatat");
    }
    if (target.st_uid != user) {
      return Refused("the folder is sticky (mode +t) and " + name +
                     " belongs to another user: it could be made but never replaced");
    }
  }
  return DosStatus::Ok();
}

DosResult<OpenHostFile> MakeReplacement(HostFd folder, const RunTag& run,
                                        const ReplacementGoal& goal) {
  for (unsigned serial = 0; serial < kSerials; ++serial) {
    std::string own_name = ReplacementName(run, serial, goal.target_name);
    std::string second_name = SecondName(run, serial, goal.target_name);
    struct stat st {};
    if (::fstatat(folder.get(), second_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return {{}, StatusFromErrno(errno, HostSide::kLookup, "fstatat")};
    HostFd fd = CreateOwn(folder.get(), own_name);
    if (!fd.valid() && errno == EEXIST) continue;
    if (!fd.valid()) return {{}, StatusFromErrno(errno, HostSide::kLookup, "openat O_CREAT")};
    OpenHostFile file;
    file.fd = std::move(fd);
    if (::fstat(file.fd.get(), &file.identity) != 0) {
      const DosStatus status = StatusFromErrno(errno, HostSide::kWrite, "fstat");
      ::unlinkat(folder.get(), own_name.c_str(), 0);
      return {{}, status};
    }
    MarkLive(file.fd.get(), true);
    file.replacing = ReplacementPlace{.folder = std::move(folder),
                                      .own_name = std::move(own_name),
                                      .own = IdOf(file.identity),
                                      .second_name = std::move(second_name),
                                      .target_name = goal.target_name,
                                      .replaced = goal.replaced};
    return {std::move(file), DosStatus::Ok()};
  }
  return {{},
          Refused("the folder holds " + std::to_string(kSerials) +
                  " names of this run's new files already")};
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
    if (file.replacing) status = UnlessTaken(*file.replacing, status);
    status = PlacedAt(status, file.where);
  }
  // Written for good: each is held open for reading only from here on, so
  // that no one who leases it once it stands at its target (a run that came
  // another way) finds it open for writing.
  for (OpenHostFile& file : files) {
    if (status.ok()) KeepFirstFailure(status, HoldForReading(file));
    status = PlacedAt(status, file.where);
  }
  // Placed, in order: each put into its target's place and checked to have
  // taken out the file the run read there, its folder synced, and the
  // commit still allowed (a writer that began to open a file in between
  // would write into a file that goes). A file an earlier placement moved
  // (a backup that is a second name of the start-up file) has its change
  // time moved on by the run itself.
  std::vector<FileId> moved;
  for (OpenHostFile& file : files) {
    if (!status.ok()) break;
    ReplacementPlace& place = *file.replacing;
    const bool moved_before =
        place.replaced &&
        std::find(moved.begin(), moved.end(), IdOfVersion(*place.replaced)) != moved.end();
    KeepFirstFailure(status,
                     PutInPlace(place, moved_before ? Match::kData : Match::kWhole, ::getpid()));
    if (place.replaced) moved.push_back(IdOfVersion(*place.replaced));
    if (status.ok()) KeepFirstFailure(status, SyncFolder(place.folder));
    if (status.ok()) KeepFirstFailure(status, steps.still_allowed());
    status = PlacedAt(status, file.where);
  }
  // Taken back, the last placed first, when any step failed.
  if (!status.ok()) {
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (it->replacing) TakeBack(*it->replacing, ::getpid());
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
