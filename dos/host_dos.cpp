#include "dos/host_dos.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "dos/host_attributes.h"
#include "dos/host_errors.h"
#include "dos/host_files.h"
#include "dos/host_folder_view.h"
#include "dos/host_names.h"
#include "dos/host_read_ahead.h"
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
  /// Set by a create that found no room for its entry.
  bool no_room = false;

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
};

namespace {

using State = HostDos::State;

DosResult<DosHandle> OpenNamed(State& state, std::string_view name, OpenAccess access) {
  DosResult<FolderView> view = state.View(name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<HostEntry> entry = view.value.Named();
  if (!entry) return {{}, Error(DosError::kFileNotFound)};
  DosResult<HostFd> fd = OpenExisting(view.value.PathOf(*entry), access);
  if (!fd.ok()) return {{}, fd.status};
  DosResult<DosHandle> added = AddHandle(
      state.handles, OpenHostFile{.fd = std::move(fd.value), .folder = view.value.folder});
  if (added.ok() && access == OpenAccess::kRead) StartReadAhead(state.read_ahead, added.value);
  return added;
}

// A full file system leaves no room for a new entry: DOS answers access
// denied, with the extended error of a full directory.
DosResult<HostFd> MakeFile(State& state, const std::string& path) {
  NewHostFile made = CreateNew(path);
  state.no_room = made.no_room;
  return std::move(made.file);
}

DosResult<DosHandle> CreateNamed(State& state, std::string_view name, FileAttributes attributes) {
  DosResult<FolderView> view = state.View(name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<std::string> dos_name = DosNameOfComponent(view.value.parts.last);
  // DOS answers a name it cannot hold (a wildcard in it, say) with path not found.
  if (!dos_name) return {{}, Error(DosError::kPathNotFound)};
  const std::optional<HostEntry> entry = FindEntry(view.value.entries, *dos_name);
  DosResult<HostFd> fd = entry ? OpenAndCut(view.value.PathOf(*entry))
                               : MakeFile(state, view.value.folder + "/" + *dos_name);
  if (!fd.ok()) return {{}, fd.status};
  // Where the file system keeps no such attribute the file stays ordinary.
  if (attributes != FileAttributes::kNormal) WriteDosAttrib(fd.value.get(), attributes);
  // A new file holds nothing yet: its folder's sync at the close is what makes
  // it last. A file cut by the create has lost content, so it is synced too.
  const bool cut = entry.has_value();
  return AddHandle(
      state.handles,
      OpenHostFile{
          .fd = std::move(fd.value), .written = cut, .created = !cut, .folder = view.value.folder});
}

DosStatus DeleteNamed(State& state, std::string_view name) {
  DosResult<FolderView> view = state.View(name);
  if (!view.ok()) return view.status;
  return DeleteNamedIn(view.value);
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

HostDos::~HostDos() {
  if (!state_) return;
  for (auto& [number, file] : state_->handles.files) CloseHostFile(file);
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

DosResult<DosHandle> HostDos::Open(std::string_view name, OpenAccess access) {
  return state_->Answer(OpenNamed(*state_, name, access));
}

DosResult<DosHandle> HostDos::Create(std::string_view name, FileAttributes attributes) {
  state_->no_room = false;
  DosResult<DosHandle> created = state_->Answer(CreateNamed(*state_, name, attributes));
  if (state_->no_room) state_->last_error = ExtendedError::kNoDirectoryRoom;
  return created;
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

DosStatus HostDos::SeekToEnd(DosHandle handle) {
  OpenHostFile* file = FindHandle(state_->handles, handle);
  if (file == nullptr) return state_->Answer(Error(DosError::kInvalidHandle));
  // Bytes read ahead lie before the end: none of them is next any more.
  DiscardReadAhead(state_->read_ahead, handle);
  return state_->Answer(SeekHostFileToEnd(*file));
}

DosStatus HostDos::Close(DosHandle handle) {
  const auto it = state_->handles.files.find(std::uint16_t(handle));
  if (it == state_->handles.files.end()) return state_->Answer(Error(DosError::kInvalidHandle));
  OpenHostFile file = std::move(it->second);
  state_->handles.files.erase(it);  // the handle is given back whatever the close says
  EndReadAhead(state_->read_ahead, handle);
  return state_->Answer(CloseHostFile(file));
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

DosStatus HostDos::Delete(std::string_view name) {
  return state_->Answer(DeleteNamed(*state_, name));
}

ExtendedError HostDos::LastExtendedError() {
  return state_->last_error;
}

void HostDos::DiskReset() {
  ::sync();
}

}  // namespace bootline
