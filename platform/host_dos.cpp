#include "platform/host_dos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/host_attributes.h"
#include "platform/host_errors.h"
#include "platform/host_files.h"
#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/host_search.h"

namespace bootline {
namespace {

constexpr DosVersion kVersion{5, 0};
constexpr char kCurrentDrive = 'C';
// Searches that were never run to their end are forgotten oldest first.
constexpr std::size_t kKeptSearches = 64;
// A handle open for reading takes its file from the host in reads this large
// and hands it out in the sizes asked for: one host read per 512-byte DOS
// transfer would cost a system call each.
constexpr std::size_t kReadAheadSize = 64 * 1024;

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

// The bytes a reading handle has taken from the host and not handed out. The
// room is left uninitialised: a short file touches only what it fills.
struct ReadAhead {
  std::unique_ptr<std::uint8_t[]> bytes =
      std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadSize);
  std::size_t next = 0;
  std::size_t fill = 0;
};

// Hands out what is held, taking more from the host whenever it is used up,
// until `buffer` is full or the file ends; a failed host read fails the call.
DosResult<std::size_t> ReadThrough(ReadAhead& ahead, OpenHostFile& file,
                                   std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (ahead.next == ahead.fill) {
      const DosResult<std::size_t> got =
          ReadHostFile(file, std::span(ahead.bytes.get(), kReadAheadSize));
      if (!got.ok()) return {0, got.status};
      ahead.next = 0;
      ahead.fill = got.value;
      if (got.value == 0) break;
    }
    const std::size_t taken = std::min(buffer.size() - done, ahead.fill - ahead.next);
    std::copy_n(ahead.bytes.get() + ahead.next, taken, buffer.begin() + std::ptrdiff_t(done));
    ahead.next += taken;
    done += taken;
  }
  return {done, DosStatus::Ok()};
}

struct HostState {
  HostDos::Lookup lookup;
  std::string working_directory;
  HandleTable handles;
  std::map<std::uint16_t, ReadAhead> read_ahead;
  std::map<std::uint32_t, std::vector<FoundEntry>> searches;
  std::uint32_t next_search = 1;
  FindArea default_area;
  FindArea* area = &default_area;
  ExtendedError last_error = ExtendedError::kNone;

  DosStatus Answer(const DosStatus& status) {
    if (!status.ok()) last_error = ExtendedErrorOf(status);
    return status;
  }
  template <typename T>
  DosResult<T> Answer(DosResult<T> result) {
    Answer(result.status);
    return result;
  }
};

/// The folder a name's last component is in, and what DOS sees there.
struct FolderView {
  NameParts parts;
  std::string folder;
  std::vector<HostEntry> entries;

  std::string PathOf(const HostEntry& entry) const { return folder + "/" + entry.host_name; }
  std::optional<HostEntry> Named() const {
    const std::optional<std::string> dos_name = DosNameOfComponent(parts.last);
    return dos_name ? FindEntry(entries, *dos_name) : std::nullopt;
  }
};

DosResult<FolderView> ViewFolder(const HostState& state, std::string_view name) {
  FolderView view{SplitDosName(name), {}, {}};
  DosResult<std::string> root =
      DriveFolder(state.lookup, state.working_directory, view.parts.drive);
  if (!root.ok()) return {{}, root.status};
  DosResult<std::string> folder = WalkFolders(root.value, view.parts.folders);
  if (!folder.ok()) return {{}, folder.status};
  DosResult<std::vector<HostEntry>> listing = ListDosEntries(folder.value);
  if (!listing.ok()) return {{}, FolderStatus(listing.status)};
  view.folder = std::move(folder.value);
  view.entries = std::move(listing.value);
  return {std::move(view), DosStatus::Ok()};
}

DosResult<DosHandle> OpenNamed(HostState& state, std::string_view name, OpenAccess access) {
  DosResult<FolderView> view = ViewFolder(state, name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<HostEntry> entry = view.value.Named();
  if (!entry) return {{}, Error(DosError::kFileNotFound)};
  DosResult<int> fd = OpenExisting(view.value.PathOf(*entry), access);
  if (!fd.ok()) return {{}, fd.status};
  DosResult<DosHandle> added =
      AddHandle(state.handles, OpenHostFile{fd.value, false, false, view.value.folder});
  if (added.ok() && access == OpenAccess::kRead) {
    state.read_ahead[std::uint16_t(added.value)] = ReadAhead{};
  }
  return added;
}

DosResult<DosHandle> CreateNamed(HostState& state, std::string_view name, FileAttributes attributes,
                                 bool& no_room) {
  DosResult<FolderView> view = ViewFolder(state, name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<std::string> dos_name = DosNameOfComponent(view.value.parts.last);
  // DOS answers a name it cannot hold (a wildcard in it, say) with path not found.
  if (!dos_name) return {{}, Error(DosError::kPathNotFound)};
  const std::optional<HostEntry> entry = FindEntry(view.value.entries, *dos_name);
  DosResult<int> fd = entry ? OpenAndCut(view.value.PathOf(*entry))
                            : CreateNew(view.value.folder + "/" + *dos_name, no_room);
  if (!fd.ok()) return {{}, fd.status};
  // Where the file system keeps no such attribute the file stays ordinary.
  if (attributes != FileAttributes::kNormal) WriteDosAttrib(fd.value, attributes);
  // A new file holds nothing yet: its folder's sync at the close is what makes
  // it last. A file cut by the create has lost content, so it is synced too.
  const bool cut = entry.has_value();
  return AddHandle(state.handles, OpenHostFile{fd.value, cut, !cut, view.value.folder});
}

DosStatus RemoveEntry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StatusFromErrno(errno, HostSide::kLookup);
  if (!S_ISREG(st.st_mode)) return Error(DosError::kAccessDenied);
  if (HasAny(AttributesAt(path, st), FileAttributes::kReadOnly)) {
    return Error(DosError::kAccessDenied);
  }
  if (::unlink(path.c_str()) == 0) return DosStatus::Ok();
  return StatusFromErrno(errno, errno == EIO ? HostSide::kWrite : HostSide::kLookup);
}

DosStatus DeleteNamed(HostState& state, std::string_view name) {
  DosResult<FolderView> view = ViewFolder(state, name);
  if (!view.ok()) return view.status;
  const std::optional<HostEntry> entry = view.value.Named();
  if (!entry) return Error(DosError::kFileNotFound);
  if (DosStatus removed = RemoveEntry(view.value.PathOf(*entry)); !removed.ok()) return removed;
  return SyncFolder(view.value.folder);
}

// Forgets the search the area held, if any.
void DropSearch(HostState& state, FindArea& area) {
  const SearchMark mark = ReadSearchMark(area);
  if (mark.search != 0) state.searches.erase(mark.search);
  StoreSearchMark(area, {});
}

std::uint32_t KeepSearch(HostState& state, std::vector<FoundEntry> found) {
  if (state.next_search == 0) state.next_search = 1;  // 0 marks no search
  const std::uint32_t search = state.next_search++;
  state.searches[search] = std::move(found);
  while (state.searches.size() > kKeptSearches) state.searches.erase(state.searches.begin());
  return search;
}

DosStatus FindFirstIn(HostState& state, std::string_view pattern, FileAttributes mask) {
  FindArea& area = *state.area;
  DropSearch(state, area);
  DosResult<FolderView> view = ViewFolder(state, pattern);
  if (!view.ok()) return view.status;
  const std::optional<FcbName> fcb = FcbOfPattern(view.value.parts.last);
  if (!fcb) return Error(DosError::kNoMoreFiles);
  std::vector<FoundEntry> found = CollectMatches(view.value.folder, view.value.entries, *fcb, mask);
  if (found.empty()) return Error(DosError::kNoMoreFiles);
  StoreSearchTemplate(area, view.value.parts.drive, *fcb, mask);
  FillFindArea(area, found.front());
  if (found.size() > 1) StoreSearchMark(area, {KeepSearch(state, std::move(found)), 1});
  return DosStatus::Ok();
}

DosStatus FindNextIn(HostState& state) {
  FindArea& area = *state.area;
  SearchMark mark = ReadSearchMark(area);
  const auto it = state.searches.find(mark.search);
  if (mark.search == 0 || it == state.searches.end() || mark.next >= it->second.size()) {
    DropSearch(state, area);
    return Error(DosError::kNoMoreFiles);
  }
  FillFindArea(area, it->second[mark.next]);
  if (++mark.next == it->second.size()) {
    state.searches.erase(it);
    mark = {};
  }
  StoreSearchMark(area, mark);
  return DosStatus::Ok();
}

}  // namespace

struct HostDos::State : HostState {};

HostDos::HostDos(Lookup lookup, std::string working_directory) : state_(std::make_unique<State>()) {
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
  bool no_room = false;
  DosResult<DosHandle> created = state_->Answer(CreateNamed(*state_, name, attributes, no_room));
  if (no_room) state_->last_error = ExtendedError::kNoDirectoryRoom;
  return created;
}

DosResult<std::size_t> HostDos::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  OpenHostFile* file = FindHandle(state_->handles, handle);
  if (file == nullptr)
    return state_->Answer(DosResult<std::size_t>{0, Error(DosError::kInvalidHandle)});
  const auto ahead = state_->read_ahead.find(std::uint16_t(handle));
  if (ahead == state_->read_ahead.end()) return state_->Answer(ReadHostFile(*file, buffer));
  return state_->Answer(ReadThrough(ahead->second, *file, buffer));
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
  if (const auto ahead = state_->read_ahead.find(std::uint16_t(handle));
      ahead != state_->read_ahead.end()) {
    ahead->second.next = ahead->second.fill = 0;
  }
  return state_->Answer(SeekHostFileToEnd(*file));
}

DosStatus HostDos::Close(DosHandle handle) {
  const auto it = state_->handles.files.find(std::uint16_t(handle));
  if (it == state_->handles.files.end()) return state_->Answer(Error(DosError::kInvalidHandle));
  OpenHostFile file = std::move(it->second);
  state_->handles.files.erase(it);  // the handle is given back whatever the close says
  state_->read_ahead.erase(std::uint16_t(handle));
  return state_->Answer(CloseHostFile(file));
}

void HostDos::SetTransferArea(FindArea& area) {
  state_->area = &area;
}

DosStatus HostDos::FindFirst(std::string_view pattern, FileAttributes mask) {
  return state_->Answer(FindFirstIn(*state_, pattern, mask));
}

DosStatus HostDos::FindNext() {
  return state_->Answer(FindNextIn(*state_));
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
