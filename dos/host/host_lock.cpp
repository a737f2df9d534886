#include "dos/host/host_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <utility>

#include "dos/dos_names.h"
#include "dos/host/host_errors.h"
#include "dos/host/host_replace.h"
#include "dos/lock_holders.h"
#include "dos/waits.h"

namespace bootline {
namespace {

// Tries before a run whose names keep changing under its locks gives up.
constexpr int kMaxTries = 16;

// Where one name leads now: the place it is listed at (the DOS name where
// nothing is listed) and, for a link, the place it leads to.
struct NamePlaces {
  const HostDrive* drive = nullptr;
  RealPlace listed;
  std::optional<RealPlace> real;
  /// What stands at the end: a file's identity, when one does.
  std::optional<FileId> file;
  bool operator==(const NamePlaces&) const = default;
};

DosResult<NamePlaces> PlacesOf(const NameOnDrive& name) {
  const DosResult<FolderView> view = ViewFolder(*name.drive, name.name);
  if (!view.ok()) return {{}, view.status};
  NamePlaces places{name.drive, {view.value.folder, view.value.parts.last}, {}, {}};
  const std::optional<HostEntry> entry = view.value.Named();
  if (!entry) {
    const std::optional<std::string> dos_name = DosNameOfComponent(view.value.parts.last);
    if (!dos_name) {
      return {{}, DosStatus::Error(DosError::kPathNotFound).Because("no plain DOS name")};
    }
    places.listed.name = *dos_name;
    return {std::move(places), DosStatus::Ok()};
  }
  places.listed.name = entry->host_name;
  // The entry itself is looked at too, a link as much as a file: what the
  // look saw is what a replacement must take out of its place.
  if (const DosResult<EntryStatus> listed = name.drive->FactsAt(places.listed);
      !listed.ok() && listed.status.error != DosError::kFileNotFound) {
    return {{}, listed.status};
  }
  places.real = ResolveEntry(view.value, *entry);
  if (places.real) {
    const DosResult<EntryStatus> facts = name.drive->FactsAt(*places.real);
    if (facts.ok()) places.file = IdOf(facts.value.st);
    // A failing disk is its failure, not a file that is not there.
    if (!facts.ok() && facts.status.error != DosError::kFileNotFound) return {{}, facts.status};
  }
  return {std::move(places), DosStatus::Ok()};
}

// One look at every name, each folder read and each entry looked at once
// for all of them; what it read is kept afterwards when `keep` says so.
DosResult<std::vector<NamePlaces>> PlacesOfAll(std::span<const NameOnDrive> names, bool keep) {
  for (const NameOnDrive& name : names) name.drive->ForgetListings();
  for (const NameOnDrive& name : names) name.drive->KeepListings();
  std::vector<NamePlaces> all;
  DosStatus status = DosStatus::Ok();
  for (const NameOnDrive& name : names) {
    DosResult<NamePlaces> places = PlacesOf(name);
    if (!places.ok()) {
      status = places.status;
      break;
    }
    all.push_back(std::move(places.value));
  }
  if (!keep || !status.ok()) {
    for (const NameOnDrive& name : names) name.drive->ForgetListings();
  }
  return {std::move(all), status};
}

// A folder to lock, open, with the names in it that the run may write.
struct FolderToLock {
  const HostDrive* drive = nullptr;
  HostPath path;
  FileId identity;
  HostFd fd;
  std::vector<std::string> targets;
};

// Whether two looks lead to the same folders, with the same names in each.
bool SameFolders(const std::vector<FolderToLock>& a, const std::vector<FolderToLock>& b) {
  const auto same = [](const FolderToLock& x, const FolderToLock& y) {
    return x.drive == y.drive && x.identity == y.identity && x.targets == y.targets;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

DosStatus AddFolder(std::vector<FolderToLock>& folders, const HostDrive& drive,
                    const RealPlace& place) {
  for (FolderToLock& folder : folders) {
    if (folder.drive != &drive || folder.path != place.folder) continue;
    folder.targets.push_back(place.name);
    return DosStatus::Ok();
  }
  DosResult<HostFd> fd = drive.OpenFolder(place.folder, O_RDONLY);
  if (!fd.ok()) return FolderStatus(fd.status);
  struct stat st {};
  if (::fstat(fd.value.get(), &st) != 0) return StatusFromErrno(errno, HostSide::kLookup, "fstat");
  for (FolderToLock& folder : folders) {
    if (folder.identity != IdOf(st)) continue;
    folder.targets.push_back(place.name);
    return DosStatus::Ok();
  }
  folders.push_back({&drive, place.folder, IdOf(st), std::move(fd.value), {place.name}});
  return DosStatus::Ok();
}

// The folders in which the run may rename, in the one order every run uses.
DosResult<std::vector<FolderToLock>> FoldersOf(const std::vector<NamePlaces>& all) {
  std::vector<FolderToLock> folders;
  for (const NamePlaces& places : all) {
    DosStatus added = AddFolder(folders, *places.drive, places.listed);
    if (added.ok() && places.real) added = AddFolder(folders, *places.drive, *places.real);
    if (!added.ok()) return {{}, added};
  }
  std::sort(folders.begin(), folders.end(),
            [](const FolderToLock& a, const FolderToLock& b) { return a.identity < b.identity; });
  return {std::move(folders), DosStatus::Ok()};
}

// Does nothing: its signal only ends a wait at a lock.
void AtBound(int) {}

// Waits for the lock of the folder open as `fd`, in the kernel's queue (so
// that runs take their turns in order), at most `bound`: a timer's signal
// ends the wait, every tenth of a second once the bound has come, so that
// none is missed. kSharingViolation when the holder keeps the folder past
// it (a run stopped with Ctrl-Z, say).
// The reason a turn at the folder `fd` was not had within `bound`: who holds
// its lock, where /proc tells.
DosStatus TurnNotHad(int fd, std::chrono::milliseconds bound) {
  std::string reason =
      "the folder's lock (flock) was not had within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const std::string holders = DescribeHolders(LockHoldersOf(st.st_dev, st.st_ino));
    if (!holders.empty()) reason += ": held by " + holders + " (a stopped run?)";
  }
  return DosStatus::Error(DosError::kSharingViolation).Because(std::move(reason));
}

DosStatus LockFolder(int fd, std::chrono::milliseconds bound) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DosStatus::Ok();
  if (errno != EWOULDBLOCK && errno != EINTR) {
    return StatusFromErrno(errno, HostSide::kLookup, "flock");
  }
  struct sigaction on_bound {};
  on_bound.sa_handler = AtBound;
  struct sigaction before {};
  ::sigaction(SIGALRM, &on_bound, &before);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigset_t mask_before;
  ::sigprocmask(SIG_UNBLOCK, &alarm_only, &mask_before);
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  timer_t timer{};
  const bool timed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
  if (timed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(bound);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(bound - whole);
    const struct itimerspec at {
      {0, 100000000}, { whole.count(), long(rest.count()) }
    };
    ::timer_settime(timer, 0, &at, nullptr);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  DosStatus status = DosStatus::Ok();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      status = StatusFromErrno(errno, HostSide::kLookup, "flock");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      status = TurnNotHad(fd, bound);
      break;
    }
  }
  if (timed) ::timer_delete(timer);
  ::sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  return status;
}

// A live run that reached a folder by another route holds no lock this run
// sees: its turn is waited for, a while, as a run waits at a lock; past that
// the run goes on, and the check of what each takes out of a name keeps
// both words.
constexpr std::chrono::seconds kOtherRouteWait{30};
// How long a file found open for writing is given to be closed.
constexpr std::chrono::seconds kWriterClose{1};

// The file at the end of `places`, open for reading, with a read lease
// where the kernel gives one. An open that another program's lease refuses
// is a sharing violation.
DosResult<HeldFile> HoldFile(const NamePlaces& places) {
  HeldFile held{places.drive, {}, {}, {}, {}};
  if (!places.real || !places.file) return {std::move(held), DosStatus::Ok()};
  held.place = *places.real;
  const DosResult<FolderToLook> folder = places.drive->At(places.real->folder);
  if (!folder.ok()) return {{}, folder.status};
  held.file = HostFd(OpenPastLeases(folder.value.get(), places.real->name.c_str(),
                                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!held.file.valid()) {
    if (IsLeaseConflict(errno)) return {{}, HeldOpenByAnother()};
    // A file that may not be read, a FIFO, a device: held by its folder only.
    return {std::move(held), DosStatus::Ok()};
  }
  if (::fstat(held.file.get(), &held.st) != 0 || !S_ISREG(held.st.st_mode)) {
    held.file = HostFd();
    return {std::move(held), DosStatus::Ok()};
  }
  // The file may go under a second name of this run's: marked as a live run's.
  MarkLive(held.file.get(), false);
  DosResult<ReadLease> lease = TakeReadLease(held.file.get());
  // A file open for writing may be a moment from its close: a run's own
  // new file, just placed and closed through a FUSE view, whose server lets
  // go of it only when the kernel's release reaches it. A writer that keeps
  // it open past a second refuses the run.
  Pauses pauses;
  const auto until = std::chrono::steady_clock::now() + kWriterClose;
  while (!lease.ok() && lease.status.error == DosError::kSharingViolation &&
         std::chrono::steady_clock::now() < until) {
    pauses.Take();
    lease = TakeReadLease(held.file.get());
  }
  if (!lease.ok()) return {{}, lease.status};
  held.lease = std::move(lease.value);
  return {std::move(held), DosStatus::Ok()};
}

// Whether the listings the look under the locks read show a live run of
// another route.
bool OtherRunSeen(const std::vector<FolderToLock>& folders, const RunTag& run) {
  return std::any_of(folders.begin(), folders.end(), [&](const FolderToLock& folder) {
    const DosResult<std::vector<FolderItem>> items = folder.drive->Items(folder.path);
    return items.ok() && OtherRunAmong(folder.fd.get(), items.value, folder.targets, run);
  });
}

// Waits, until `deadline`, for the other runs seen to be gone, looking anew
// at each folder (past any listing kept).
void WaitForOtherRoutes(const std::vector<FolderToLock>& folders, const RunTag& run,
                        std::chrono::steady_clock::time_point deadline) {
  const auto any = [&] {
    return std::any_of(folders.begin(), folders.end(), [&](const FolderToLock& folder) {
      return OtherRunIn(folder.fd.get(), folder.targets, run);
    });
  };
  Pauses pauses;
  while (std::chrono::steady_clock::now() < deadline && any()) pauses.Take();
}

// From the listings the look under the locks read: true when a file was
// moved back to its name, which calls for another look.
bool TidyAllLeftovers(const std::vector<FolderToLock>& folders, const RunTag& run) {
  bool moved_back = false;
  for (const FolderToLock& folder : folders) {
    const DosResult<std::vector<FolderItem>> items = folder.drive->Items(folder.path);
    if (items.ok() && TidyLeftovers(folder.fd.get(), items.value, folder.targets, run)) {
      moved_back = true;
    }
  }
  return moved_back;
}

}  // namespace

const HeldFile* HeldFiles::At(const HostDrive* drive, const RealPlace& place) const {
  for (const HeldFile& file : files) {
    if (file.file.valid() && file.drive == drive && file.place == place) return &file;
  }
  return nullptr;
}

DosStatus HeldFiles::MayReplaceAll() const {
  for (const HeldFolder& folder : folders) {
    if (const DosStatus may = MayReplaceIn(folder.fd.get(), folder.targets); !may.ok()) return may;
  }
  return DosStatus::Ok();
}

DosStatus HeldFiles::StillUndisturbed() const {
  for (const HeldFile& file : files) {
    if (!file.lease.Intact()) {
      return DosStatus::Error(DosError::kSharingViolation)
          .Because("another program opened it for writing while the run held it");
    }
  }
  return DosStatus::Ok();
}

DosResult<HeldFiles> HoldFiles(std::span<const NameOnDrive> names, const RunTag& run) {
  const auto wait_deadline = std::chrono::steady_clock::now() + kOtherRouteWait;
  const std::chrono::milliseconds turn_bound = WaitsFromEnvironment().turn;
  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    const DosResult<std::vector<NamePlaces>> before = PlacesOfAll(names, false);
    if (!before.ok()) return {{}, before.status};
    DosResult<std::vector<FolderToLock>> folders = FoldersOf(before.value);
    if (!folders.ok()) return {{}, folders.status};
    for (const FolderToLock& folder : folders.value) {
      if (DosStatus locked = LockFolder(folder.fd.get(), turn_bound); !locked.ok()) {
        return {{}, locked};
      }
    }
    // Under the locks the names are looked at again, through new handles, so
    // that every file system shows what the last run left.
    const DosResult<std::vector<NamePlaces>> after = PlacesOfAll(names, true);
    if (!after.ok()) return {{}, after.status};
    // Only folders that are no longer the ones locked call for another try
    // (the locks go with the handles): a file that another run replaced
    // meanwhile is simply read as it now is.
    const DosResult<std::vector<FolderToLock>> now = FoldersOf(after.value);
    if (!now.ok()) return {{}, now.status};
    if (!SameFolders(folders.value, now.value)) continue;
    // A live run of another route: its turn first, then a new look.
    if (std::chrono::steady_clock::now() < wait_deadline && OtherRunSeen(folders.value, run)) {
      WaitForOtherRoutes(folders.value, run, wait_deadline);
      --attempt;
      continue;
    }
    HeldFiles held;
    bool same = true;
    for (std::size_t i = 0; i < names.size() && same; ++i) {
      DosResult<HeldFile> file = HoldFile(after.value[i]);
      if (!file.ok()) return {{}, file.status};
      // The file opened must be the one looked at.
      same = !file.value.file.valid() || IdOf(file.value.st) == after.value[i].file;
      held.files.push_back(std::move(file.value));
    }
    if (!same) continue;
    // A file a killed run had moved aside is back at its name: looked at again.
    if (TidyAllLeftovers(folders.value, run)) continue;
    for (FolderToLock& folder : folders.value) {
      held.folders.push_back({std::move(folder.fd), std::move(folder.targets)});
    }
    return {std::move(held), DosStatus::Ok()};
  }
  return {{},
          DosStatus::Error(DosError::kSharingViolation)
              .Because("its folder was renamed or replaced each time the run looked")};
}

}  // namespace bootline
