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

constexpr DosVersion kVersion{5, 0};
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
  /// The drive folders this process holds, open, by drive letter.
  std::map<char, HostFd> held_drives;
  /// The files read or written so far, with the DOS name each was reached
  /// by first: a link is not followed to write into another name's file.
  std::map<FileId, std::string> claims;
  /// The host paths that replacements not yet committed or abandoned are to
  /// take, by handle: no two replacements go to one place.
  std::map<std::uint16_t, std::string> replacing;

  DosStatus Answer(const DosStatus& status) {
    if (!status.ok()) last_error = ExtendedErrorOf(status);
    return status;
  }
  template <typename T>
  DosResult<T> Answer(DosResult<T> result) {
    Answer(result.status);
    return result;
  }
  DosResult<FolderView> View(std::string_view name) const {
    return ViewFolder(lookup, working_directory, name);
  }
  void Claim(int fd, const std::string& dos_name) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) claims.try_emplace(FileId{st.st_dev, st.st_ino}, dos_name);
  }
  bool ClaimedByAnother(const struct stat& st, const std::string& dos_name) const {
    const auto it = claims.find(FileId{st.st_dev, st.st_ino});
    return it != claims.end() && it->second != dos_name;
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
  DosResult<HostFd> fd = OpenForReading(view.value.root, *real);
  if (!fd.ok()) return {{}, fd.status};
  OpenHostFile file;
  file.fd = std::move(fd.value);
  file.dos_name = std::string(name);
  state.Claim(file.fd.get(), file.dos_name);
  DosResult<DosHandle> added = AddHandle(state.handles, std::move(file));
  if (added.ok()) StartReadAhead(state.read_ahead, added.value);
  return added;
}

// Where a replacement goes and what it keeps of the file it replaces.
struct ReplacementTarget {
  std::string folder;
  std::string host_name;
  std::optional<FileOwnership> ownership;
};

// The file at `real`, which the entry leads to, as DOS sees it: only an
// ordinary file that may be written can be replaced.
DosResult<struct stat> ReplaceableFile(const std::string& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return {st, StatusFromErrno(errno, HostSide::kLookup)};
  if (!S_ISREG(st.st_mode)) return {st, AccessDenied()};
  const FileAttributes attributes = AttributesAt(real, st);
  if (HasAny(attributes, FileAttributes::kReadOnly)) return {st, AccessDenied()};
  if (HasAny(attributes, FileAttributes::kHidden | FileAttributes::kSystem)) {
    return {st, Error(DosError::kFileNotFound)};
  }
  return {st, DosStatus::Ok()};
}

// Whether the link at `entry` may be followed to replace `real`, the file it
// leads to: not when that is a file DOS sees under another name of the same
// folder, one this run reached by another name, or one another replacement
// is already going to. So writing one name never changes what another shows
// (a backup that is a link to the start-up file keeps none of its lines).
bool MayFollow(const State& state, const FolderView& view, const HostEntry& entry,
               const std::string& real, const struct stat& st, const std::string& name) {
  const std::filesystem::path path(real);
  if (path.parent_path() == view.folder) {
    const std::optional<std::string> other = DosNameOfHostEntry(path.filename().string());
    const std::optional<HostEntry> listed = other ? FindEntry(view.entries, *other) : std::nullopt;
    if (listed && listed->host_name == path.filename() && listed->dos_name != entry.dos_name) {
      return false;
    }
  }
  return !state.ClaimedByAnother(st, name) && !state.BeingReplaced(real);
}

// A name with no entry is a new file of its DOS name. An entry is replaced
// where it stands; a link that stays inside the drive is followed, so that
// it stays a link and its target is replaced, where MayFollow allows. A link
// that leads out of the drive or nowhere is no file: it is itself replaced,
// and nothing it leads to is touched.
DosResult<ReplacementTarget> TargetOf(const State& state, const FolderView& view,
                                      const std::string& dos_name, const std::string& name) {
  ReplacementTarget target{view.folder, dos_name, std::nullopt};
  const std::optional<HostEntry> entry = FindEntry(view.entries, dos_name);
  if (!entry) return {std::move(target), DosStatus::Ok()};
  target.host_name = entry->host_name;
  const std::optional<std::string> real = ResolveEntry(view, *entry);
  if (!real) return {std::move(target), DosStatus::Ok()};
  const DosResult<struct stat> file = ReplaceableFile(*real);
  if (!file.ok()) return {{}, file.status};
  target.ownership = OwnershipOf(file.value);
  const bool is_link = *real != view.PathOf(*entry);
  if (is_link && MayFollow(state, view, *entry, *real, file.value, name)) {
    const std::filesystem::path path(*real);
    target.folder = path.parent_path().string();
    target.host_name = path.filename().string();
  }
  return {std::move(target), DosStatus::Ok()};
}

// The ownership of the ordinary file `model` names, if there is one.
std::optional<FileOwnership> ModelOwnership(const State& state, std::string_view model) {
  if (model.empty()) return std::nullopt;
  const DosResult<FolderView> view = state.View(model);
  if (!view.ok()) return std::nullopt;
  const std::optional<HostEntry> entry = view.value.Named();
  const std::optional<std::string> real = entry ? ResolveEntry(view.value, *entry) : std::nullopt;
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OwnershipOf(st);
}

DosResult<DosHandle> CreateReplacementNamed(State& state, std::string_view name,
                                            std::string_view model) {
  DosResult<FolderView> view = state.View(name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<std::string> dos_name = DosNameOfComponent(view.value.parts.last);
  // DOS answers a name it cannot hold (a wildcard in it, say) with path not found.
  if (!dos_name) return {{}, Error(DosError::kPathNotFound)};
  DosResult<ReplacementTarget> target = TargetOf(state, view.value, *dos_name, std::string(name));
  if (!target.ok()) return {{}, target.status};
  if (!target.value.ownership) target.value.ownership = ModelOwnership(state, model);
  DosResult<HostFd> folder =
      OpenBeneath(view.value.root, target.value.folder, O_RDONLY | O_DIRECTORY);
  if (!folder.ok()) return {{}, FolderStatus(folder.status)};
  const bool held = state.held_drives.contains(DosUpperCase(view.value.parts.drive));
  DosResult<OpenHostFile> made =
      MakeReplacement(std::move(folder.value), target.value.host_name, target.value.ownership,
                      held ? Leftovers::kRemove : Leftovers::kKeep);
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
  state.replacing.erase(std::uint16_t(handle));
  EndReadAhead(state.read_ahead, handle);
  if (!file.replacing) {
    CloseHostFile(file);
    return Error(DosError::kInvalidHandle);
  }
  state.Claim(file.fd.get(), file.dos_name);
  return CommitHostReplacement(file);
}

DosStatus LockNamedDrive(State& state, char drive) {
  drive = DosUpperCase(drive);
  if (state.held_drives.contains(drive)) return DosStatus::Ok();
  const DosResult<std::string> folder = DriveFolder(state.lookup, state.working_directory, drive);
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
  RemoveLeftoverReplacements(fd);
  state.held_drives.emplace(drive, std::move(fd));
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

HostDos HostDos::FromEnvironment() {
  return HostDos(EnvironmentVariable, WorkingDirectory());
}

// Files left open are closed (replacements abandoned) before the drives are
// let go.
HostDos::~HostDos() {
  if (!state_) return;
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

DosStatus HostDos::DriveExists(char drive) {
  return state_->Answer(DriveFolder(state_->lookup, state_->working_directory, drive).status);
}

// The current directory is the root of every drive. DOS keeps it in
// memory, so a drive with no disk in it still gives it.
DosResult<std::string> HostDos::CurrentDirectory(char drive) {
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

DosStatus HostDos::CommitReplacement(DosHandle handle) {
  return state_->Answer(CommitHandle(*state_, handle));
}

DosStatus HostDos::LockDrive(char drive) {
  return state_->Answer(LockNamedDrive(*state_, drive));
}

void HostDos::UnlockDrive(char drive) {
  state_->held_drives.erase(DosUpperCase(drive));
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
