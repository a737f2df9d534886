#include "dos/host_dos.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "dos/dos_case.h"
#include "dos/host_attributes.h"
#include "dos/host_errors.h"
#include "dos/host_files.h"
#include "dos/host_folder_view.h"
#include "dos/host_names.h"
#include "dos/host_read_ahead.h"
#include "dos/host_replace.h"
#include "dos/host_resolve.h"
#include "dos/host_search.h"

namespace bootline {
namespace {

constexpr DosVersion kVersion{5};
constexpr char kCurrentDrive = 'C';

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A working directory that cannot be named leaves drive C with no disk.
std::string WorkingDirectory() {
  std::error_code failed;
  const std::filesystem::path path = std::filesystem::current_path(failed);
  return failed ? std::string() : path.string();
}

DosStatus Error(DosError error) {
  return DosStatus::Error(error);
}

/// A host file by its identity, whatever names lead to it.
using FileId = std::pair<dev_t, ino_t>;

/// A drive this process holds: its folder, open and locked, and what the
/// process keeps of it meanwhile.
struct HeldDrive {
  HostFd fd;
  HeldDriveView view;
};

}  // namespace

struct HostDos::State {
  VariableLookup lookup;
  std::string working_directory;
  HandleTable handles;
  ReadAheadTable read_ahead;
  SearchTable searches;
  FindArea default_area;
  FindArea* area = &default_area;
  ExtendedError last_error = ExtendedError::kNone;
  /// How the names of this process's replacements begin.
  std::string own_prefix = OwnReplacementPrefix(::getpid());
  /// The drives this process holds, by drive letter.
  std::map<char, HeldDrive> held_drives;
  /// The files read or written so far, with the DOS name each was reached
  /// by first: a link is not followed to write into another name's file.
  std::map<FileId, std::string> claims;
  /// The host paths that replacements not yet committed or abandoned are to
  /// take, by handle: no two replacements go to one place.
  std::map<std::uint16_t, std::string> replacing;
  /// The replacements committed while their drive is held, with their host
  /// paths: a commit that fails puts back what they replaced, so that a run
  /// whose last file cannot take its place changes none; the drive's release
  /// lets them stay.
  std::vector<std::pair<PlacedReplacement, std::string>> placed;

  DosStatus Answer(const DosStatus& status) {
    if (!status.ok()) last_error = ExtendedErrorOf(status);
    return status;
  }
  template <typename T>
  DosResult<T> Answer(DosResult<T> result) {
    Answer(result.status);
    return result;
  }
  /// The drive `name` is on, when this process holds it.
  HeldDrive* Held(std::string_view name) {
    const auto it = held_drives.find(DosUpperCase(SplitDosName(name).drive));
    return it == held_drives.end() ? nullptr : &it->second;
  }
  HeldDriveView* HeldView(std::string_view name) {
    HeldDrive* held = Held(name);
    return held == nullptr ? nullptr : &held->view;
  }
  DosResult<FolderView> View(std::string_view name) {
    return ViewFolder(lookup, working_directory, name, HeldView(name));
  }
  void Claim(const struct stat& st, const std::string& dos_name) {
    claims.try_emplace(FileId{st.st_dev, st.st_ino}, dos_name);
  }
  void Claim(int fd, const std::string& dos_name) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) Claim(st, dos_name);
  }
  /// The run changed the entry at `path`: what the held drives knew of it
  /// and of its folder is forgotten.
  void Forget(const std::string& path) {
    const std::filesystem::path changed(path);
    for (auto& [letter, held] : held_drives) {
      held.view.Forget(changed.parent_path().string(), changed.filename().string());
    }
  }
  bool ClaimedByAnother(const struct stat& st, const std::string& dos_name) const {
    const auto it = claims.find(FileId{st.st_dev, st.st_ino});
    return it != claims.end() && it->second != dos_name;
  }
  /// Puts back what every replacement committed while held replaced, the
  /// last first.
  void TakeBackPlaced() {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      TakeBackReplacement(it->first);
      Forget(it->second);
    }
    placed.clear();
  }
  void SettlePlaced() {
    for (const auto& [replacement, path] : placed) SettleReplacement(replacement);
    placed.clear();
  }
  bool BeingReplaced(const std::string& path) const {
    for (const auto& [handle, target] : replacing) {
      if (target == path) return true;
    }
    return false;
  }
};

namespace {

using State = HostDos::State;

DosResult<DosHandle> OpenNamed(State& state, std::string_view name) {
  DosResult<FolderView> view = state.View(name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<HostEntry> entry = view.value.Named();
  const std::optional<std::string> real = entry ? ResolveEntry(view.value, *entry) : std::nullopt;
  if (!real) return {{}, Error(DosError::kFileNotFound)};
  HeldDrive* held = state.Held(name);
  const DosResult<EntryFacts> facts = FactsOf(*real, held ? &held->view : nullptr);
  if (!facts.ok()) return {{}, facts.status};
  DosResult<OpenedForReading> opened =
      OpenForReading(view.value.root, *real, facts.value.st, held ? held->fd.get() : -1);
  if (!opened.ok()) return {{}, opened.status};
  OpenHostFile file;
  file.fd = std::move(opened.value.fd);
  file.dos_name = std::string(name);
  state.Claim(opened.value.st, file.dos_name);
  DosResult<DosHandle> added = AddHandle(state.handles, std::move(file));
  if (added.ok())
    StartReadAhead(state.read_ahead, added.value, std::uint64_t(opened.value.st.st_size));
  return added;
}

// Where a replacement goes and what it keeps of the file it replaces.
struct ReplacementTarget {
  std::string folder;
  std::string host_name;
  std::optional<FileOwnership> ownership;
  /// An entry stands at the host name now.
  bool exists = false;
};

// The file at `real`, which the entry leads to, as DOS sees it: only an
// ordinary file that may be written can be replaced.
DosResult<struct stat> ReplaceableFile(const std::string& real, HeldDriveView* held) {
  const DosResult<EntryFacts> facts = FactsOf(real, held);
  if (!facts.ok()) return {{}, facts.status};
  const struct stat& st = facts.value.st;
  if (!S_ISREG(st.st_mode)) return {st, AccessDenied()};
  const FileAttributes attributes = facts.value.attributes;
  if (HasAny(attributes, FileAttributes::kReadOnly)) return {st, AccessDenied()};
  if (HasAny(attributes, FileAttributes::kHidden | FileAttributes::kSystem)) {
    return {st, Error(DosError::kFileNotFound)};
  }
  return {st, DosStatus::Ok()};
}

// Whether a link may be followed to replace `real`, the file it leads to:
// not when that is the file `model` (the one the new file takes after), a
// file this run reached by another DOS name, or one another replacement is
// already going to. So writing one of the run's files never changes the
// other (a backup that is a link to the start-up file keeps none of its
// lines).
bool MayFollow(const State& state, const std::string& real, const struct stat& st,
               const std::string& name, const std::optional<struct stat>& model) {
  if (model && model->st_dev == st.st_dev && model->st_ino == st.st_ino) return false;
  return !state.ClaimedByAnother(st, name) && !state.BeingReplaced(real);
}

// A name with no entry is a new file of its DOS name. An entry is replaced
// where it stands; a link that stays inside the drive is followed, so that
// it stays a link and its target is replaced, where MayFollow allows. A link
// that leads out of the drive or nowhere is no file: it is itself replaced,
// and nothing it leads to is touched.
DosResult<ReplacementTarget> TargetOf(State& state, const FolderView& view,
                                      const std::string& dos_name, const std::string& name,
                                      const std::optional<struct stat>& model) {
  ReplacementTarget target{view.folder, dos_name, std::nullopt};
  const std::optional<HostEntry> entry = FindEntry(view.entries, dos_name);
  if (!entry) return {std::move(target), DosStatus::Ok()};
  target.host_name = entry->host_name;
  target.exists = true;
  const std::optional<std::string> real = ResolveEntry(view, *entry);
  if (!real) return {std::move(target), DosStatus::Ok()};
  const DosResult<struct stat> file = ReplaceableFile(*real, state.HeldView(name));
  if (!file.ok()) return {{}, file.status};
  target.ownership = OwnershipOf(file.value);
  const bool is_link = *real != view.PathOf(*entry);
  if (is_link && MayFollow(state, *real, file.value, name, model)) {
    const std::filesystem::path path(*real);
    target.folder = path.parent_path().string();
    target.host_name = path.filename().string();
  }
  return {std::move(target), DosStatus::Ok()};
}

// The status of the ordinary file `model` names, if there is one.
std::optional<struct stat> ModelStatus(State& state, std::string_view model) {
  if (model.empty()) return std::nullopt;
  const DosResult<FolderView> view = state.View(model);
  if (!view.ok()) return std::nullopt;
  const std::optional<HostEntry> entry = view.value.Named();
  const std::optional<std::string> real = entry ? ResolveEntry(view.value, *entry) : std::nullopt;
  if (!real) return std::nullopt;
  const DosResult<EntryFacts> facts = FactsOf(*real, state.HeldView(model));
  if (!facts.ok() || !S_ISREG(facts.value.st.st_mode)) return std::nullopt;
  return facts.value.st;
}

DosResult<DosHandle> CreateReplacementNamed(State& state, std::string_view name,
                                            std::string_view model) {
  DosResult<FolderView> view = state.View(name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<std::string> dos_name = DosNameOfComponent(view.value.parts.last);
  // DOS answers a name it cannot hold (a wildcard in it, say) with path not found.
  if (!dos_name) return {{}, Error(DosError::kPathNotFound)};
  const std::optional<struct stat> model_status = ModelStatus(state, model);
  DosResult<ReplacementTarget> target =
      TargetOf(state, view.value, *dos_name, std::string(name), model_status);
  if (!target.ok()) return {{}, target.status};
  if (!target.value.ownership && model_status) target.value.ownership = OwnershipOf(*model_status);
  DosResult<HostFd> folder =
      OpenBeneath(view.value.root, target.value.folder, O_RDONLY | O_DIRECTORY);
  if (!folder.ok()) return {{}, FolderStatus(folder.status)};
  // Leftovers go while the drive is held, once for each folder.
  HeldDriveView* held = state.HeldView(name);
  const bool clean = held != nullptr && held->cleaned.insert(target.value.folder).second;
  DosResult<OpenHostFile> made =
      MakeReplacement(std::move(folder.value), state.own_prefix,
                      {.target_name = target.value.host_name, .target_exists = target.value.exists},
                      target.value.ownership, clean ? Leftovers::kRemove : Leftovers::kKeep);
  if (!made.ok()) return {{}, made.status};
  made.value.dos_name = std::string(name);
  DosResult<DosHandle> added = AddHandle(state.handles, std::move(made.value));
  if (added.ok()) {
    state.replacing[std::uint16_t(added.value)] =
        target.value.folder + "/" + target.value.host_name;
  }
  return added;
}

DosStatus CommitHandle(State& state, DosHandle handle) {
  const auto it = state.handles.files.find(std::uint16_t(handle));
  if (it == state.handles.files.end()) return Error(DosError::kInvalidHandle);
  OpenHostFile file = std::move(it->second);
  state.handles.files.erase(it);  // the handle is given back whatever the commit says
  std::string path;
  const auto target = state.replacing.find(std::uint16_t(handle));
  if (target != state.replacing.end()) {
    path = target->second;
    state.Forget(path);
    state.replacing.erase(target);
  }
  EndReadAhead(state.read_ahead, handle);
  if (!file.replacing) {
    CloseHostFile(file);
    return Error(DosError::kInvalidHandle);
  }
  state.Claim(file.identity, file.dos_name);
  DosResult<std::optional<PlacedReplacement>> committed = CommitHostReplacement(file);
  if (committed.value) {
    if (state.Held(file.dos_name) != nullptr) {
      state.placed.emplace_back(std::move(*committed.value), path);
    } else if (committed.ok()) {
      SettleReplacement(*committed.value);
    } else {
      TakeBackReplacement(*committed.value);
    }
  }
  if (!committed.ok()) state.TakeBackPlaced();
  return committed.status;
}

DosStatus CopyBetween(State& state, DosHandle from, DosHandle to) {
  OpenHostFile* source = FindHandle(state.handles, from);
  OpenHostFile* target = FindHandle(state.handles, to);
  const std::optional<std::uint64_t> count = HandedOut(state.read_ahead, from);
  if (source == nullptr || target == nullptr || !count || !target->replacing) {
    return Error(DosError::kInvalidHandle);
  }
  return CopyHostFile(*source, *count, *target);
}

DosStatus LockNamedDrive(State& state, char drive) {
  drive = DosUpperCase(drive);
  if (state.held_drives.contains(drive)) return DosStatus::Ok();
  // The open says whether the folder is there: no look at it before.
  const DosResult<std::string> folder =
      NamedDriveFolder(state.lookup, state.working_directory, drive);
  if (!folder.ok()) return folder.status;
  HostFd fd(::open(folder.value.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A drive folder gone since it was looked at is a drive with no disk in it.
  if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR)) {
    return DosStatus::Critical(CriticalCondition::kDriveNotReady);
  }
  if (!fd.valid()) return StatusFromErrno(errno, HostSide::kLookup);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return StatusFromErrno(errno, HostSide::kLookup);
  }
  // The root is read once: for the leftovers, and as the first listing kept.
  HeldDrive held{std::move(fd), {}};
  const DosResult<std::vector<FolderItem>> items = ReadFolder(held.fd.get());
  if (const std::optional<std::string> root = RealDriveRoot(folder.value); root && items.ok()) {
    RemoveLeftoverReplacements(held.fd, items.value, state.own_prefix);
    held.view.root = *root;
    held.view.listings.emplace(*root, DosEntriesOf(items.value));
    held.view.cleaned.insert(*root);
  }
  state.held_drives.emplace(drive, std::move(held));
  return DosStatus::Ok();
}

DosStatus FindFirstIn(State& state, std::string_view pattern, FileAttributes mask) {
  DropSearch(state.searches, *state.area);
  DosResult<FolderView> view = state.View(pattern);
  if (!view.ok()) return view.status;
  return StartSearch(state.searches, *state.area, view.value, mask);
}

}  // namespace

HostDos::HostDos(VariableLookup lookup, std::string working_directory)
    : state_(std::make_unique<State>()) {
  state_->lookup = std::move(lookup);
  state_->working_directory = std::move(working_directory);
}

// The working directory is named only when drive C needs it.
HostDos HostDos::FromEnvironment() {
  const bool c_is_set = std::getenv("BOOTLINE_DRIVE_C") != nullptr;
  return HostDos(EnvironmentVariable, c_is_set ? std::string() : WorkingDirectory());
}

// Files left open are closed (replacements abandoned) before the drives are
// let go.
HostDos::~HostDos() {
  if (!state_) return;
  state_->SettlePlaced();
  for (auto& [number, file] : state_->handles.files) CloseHostFile(file);
  state_->handles.files.clear();
}

HostDos::HostDos(HostDos&&) noexcept = default;
HostDos& HostDos::operator=(HostDos&&) noexcept = default;

DosVersion HostDos::Version() {
  return kVersion;
}

char HostDos::CurrentDrive() {
  return kCurrentDrive;
}

// A drive this process holds is there: its folder is open and locked.
DosStatus HostDos::DriveExists(char drive) {
  if (state_->held_drives.contains(DosUpperCase(drive))) return state_->Answer(DosStatus::Ok());
  return state_->Answer(DriveFolder(state_->lookup, state_->working_directory, drive).status);
}

// The current directory is the root of every drive. DOS keeps it in
// memory, so a drive with no disk in it still gives it.
DosResult<std::string> HostDos::CurrentDirectory(char drive) {
  if (state_->held_drives.contains(DosUpperCase(drive))) return {"", DosStatus::Ok()};
  const DosStatus status = DriveFolder(state_->lookup, state_->working_directory, drive).status;
  if (status.critical) return {"", DosStatus::Ok()};
  return state_->Answer(DosResult<std::string>{"", status});
}

DosResult<DosHandle> HostDos::Open(std::string_view name) {
  return state_->Answer(OpenNamed(*state_, name));
}

DosResult<std::size_t> HostDos::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  OpenHostFile* file = FindHandle(state_->handles, handle);
  if (file == nullptr)
    return state_->Answer(DosResult<std::size_t>{0, Error(DosError::kInvalidHandle)});
  return state_->Answer(ReadHandle(state_->read_ahead, handle, *file, buffer));
}

DosResult<std::size_t> HostDos::Write(DosHandle handle, std::span<const std::uint8_t> bytes) {
  OpenHostFile* file = FindHandle(state_->handles, handle);
  if (file == nullptr)
    return state_->Answer(DosResult<std::size_t>{0, Error(DosError::kInvalidHandle)});
  return state_->Answer(WriteHostFile(*file, bytes));
}

DosStatus HostDos::Close(DosHandle handle) {
  const auto it = state_->handles.files.find(std::uint16_t(handle));
  if (it == state_->handles.files.end()) return state_->Answer(Error(DosError::kInvalidHandle));
  OpenHostFile file = std::move(it->second);
  state_->handles.files.erase(it);  // the handle is given back whatever the close says
  state_->replacing.erase(std::uint16_t(handle));
  EndReadAhead(state_->read_ahead, handle);
  return state_->Answer(CloseHostFile(file));
}

DosResult<DosHandle> HostDos::CreateReplacement(std::string_view name, std::string_view model) {
  return state_->Answer(CreateReplacementNamed(*state_, name, model));
}

DosStatus HostDos::CommitFile(DosHandle handle) {
  OpenHostFile* file = FindHandle(state_->handles, handle);
  if (file == nullptr) return state_->Answer(Error(DosError::kInvalidHandle));
  return state_->Answer(SyncHostFile(*file));
}

DosStatus HostDos::CommitReplacements(std::span<const DosHandle> handles) {
  DosStatus status = DosStatus::Ok();
  for (const DosHandle handle : handles) {
    if (!status.ok()) {
      Close(handle);
      continue;
    }
    status = CommitHandle(*state_, handle);
  }
  if (!status.ok()) state_->TakeBackPlaced();
  return state_->Answer(status);
}

DosStatus HostDos::CopyReadBytes(DosHandle from, DosHandle to) {
  return state_->Answer(CopyBetween(*state_, from, to));
}

DosStatus HostDos::LockFiles(std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    const DosStatus status = LockNamedDrive(*state_, SplitDosName(name).drive);
    if (!status.ok()) return state_->Answer(status);
  }
  return DosStatus::Ok();
}

void HostDos::UnlockFiles() {
  state_->SettlePlaced();
  state_->held_drives.clear();
}

void HostDos::SetTransferArea(FindArea& area) {
  state_->area = &area;
}

DosStatus HostDos::FindFirst(std::string_view pattern, FileAttributes mask) {
  return state_->Answer(FindFirstIn(*state_, pattern, mask));
}

DosStatus HostDos::FindNext() {
  return state_->Answer(ContinueSearch(state_->searches, *state_->area));
}

ExtendedError HostDos::LastExtendedError() {
  return state_->last_error;
}

void HostDos::DiskReset() {
  ::sync();
}

}  // namespace bootline
