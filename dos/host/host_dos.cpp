#include "dos/host/host_dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "dos/dos_case.h"
#include "dos/dos_names.h"
#include "dos/host/host_carry.h"
#include "dos/host/host_drive.h"
#include "dos/host/host_errors.h"
#include "dos/host/host_files.h"
#include "dos/host/host_lease.h"
#include "dos/host/host_lock.h"
#include "dos/host/host_read_ahead.h"
#include "dos/host/host_replace.h"
#include "dos/host/host_search.h"

namespace bootline {
namespace {

constexpr DosVersion kVersion{5};
constexpr char kCurrentDrive = 'C';
// A working directory that cannot be named leaves drive C with no disk.
std::string WorkingDirectory() {
  std::error_code failed;
  const std::filesystem::path path = std::filesystem::current_path(failed);
  return failed ? std::string() : path.string();
}

}  // namespace

struct HostDos::State {
  VariableLookup lookup;
  std::string working_directory;
  /// Each drive's folder, opened once, at its first use.
  std::map<char, HostDrive> drives;
  HostHandles handles;
  SearchTable searches;
  FindArea default_area;
  FindArea* area = &default_area;
  ExtendedError last_error = ExtendedError::kNone;
  /// This run, as its names show it to other runs.
  RunTag run = ThisRun();
  /// The files this process holds (LockFiles), if any.
  std::optional<HeldFiles> held;
  /// Whether every file held may be replaced, found at the first
  /// replacement under the hold.
  bool replacing_allowed = false;
  /// The files read or written so far, with the DOS name each was reached
  /// by first: a link is not followed to write into another name's file.
  std::map<FileId, std::string> claims;
  /// Each file opened for reading, where it was and as it was then: the
  /// file its replacement must take out of that place.
  std::map<std::pair<const HostDrive*, RealPlace>, FileVersion> reads;

  DosStatus Answer(const DosStatus& status) {
    if (!status.ok()) last_error = ExtendedErrorOf(status);
    return status;
  }
  template <typename T>
  DosResult<T> Answer(DosResult<T> result) {
    Answer(result.status);
    return result;
  }
  /// The answer of a call on `name`, its cause placed there.
  DosStatus Answer(DosStatus status, std::string_view name) {
    if (!status.ok() || status.cause) status = PlacedAt(std::move(status), Where(name));
    return Answer(status);
  }
  template <typename T>
  DosResult<T> Answer(DosResult<T> result, std::string_view name) {
    result.status = Answer(std::move(result.status), name);
    return result;
  }
  /// The answer of a call on an open file, its cause placed at the file.
  template <typename T>
  DosResult<T> Answer(DosResult<T> result, const OpenHostFile& file) {
    result.status = Answer(PlacedAt(std::move(result.status), file.where));
    return result;
  }
  DosStatus Answer(DosStatus status, const OpenHostFile& file) {
    return Answer(PlacedAt(std::move(status), file.where));
  }
  /// Where `name` is on the host, for a cause: its real place where it can
  /// still be found, else beneath its drive's folder as DOS spells it.
  std::string Where(std::string_view name) {
    const NameParts parts = SplitDosName(name);
    const auto it = drives.find(DosUpperCase(parts.drive));
    if (it == drives.end()) return std::string(name);
    const HostDrive& drive = it->second;
    RealPlace place{parts.folders, parts.last};
    if (const DosResult<FolderView> view = ViewFolder(drive, name); view.ok()) {
      const std::optional<HostEntry> entry = view.value.Named();
      place = entry ? view.value.PlaceOf(*entry) : RealPlace{view.value.folder, parts.last};
    }
    return std::string(name) + " (" + drive.HostPathOf(place) + ")";
  }
  /// Drive `letter`, opened at its first use.
  DosResult<const HostDrive*> Drive(char letter) {
    letter = DosUpperCase(letter);
    if (const auto it = drives.find(letter); it != drives.end()) return {&it->second, {}};
    const DosResult<std::string> folder = NamedDriveFolder(lookup, working_directory, letter);
    const std::string drive_name{letter, ':'};
    if (!folder.ok()) return {nullptr, PlacedAt(folder.status, drive_name)};
    DosResult<HostDrive> opened = HostDrive::Open(folder.value);
    if (!opened.ok()) {
      return {nullptr, PlacedAt(opened.status, drive_name + " (" + folder.value + ")")};
    }
    return {&drives.emplace(letter, std::move(opened.value)).first->second, {}};
  }
  DosResult<FolderView> View(std::string_view name) {
    const DosResult<const HostDrive*> drive = Drive(SplitDosName(name).drive);
    if (!drive.ok()) return {{}, drive.status};
    return ViewFolder(*drive.value, name);
  }
  void Claim(const struct stat& st, const std::string& dos_name) {
    claims.try_emplace(IdOf(st), dos_name);
  }
  bool ClaimedByAnother(const struct stat& st, const std::string& dos_name) const {
    const auto it = claims.find(IdOf(st));
    return it != claims.end() && it->second != dos_name;
  }
  /// Whether an open replacement is to take `place` already.
  bool BeingReplaced(const HostDrive& drive, const RealPlace& place) const {
    struct stat folder {};
    const DosResult<FolderToLook> fd = drive.At(place.folder);
    if (!fd.ok() || ::fstat(fd.value.get(), &folder) != 0) return false;
    for (const auto& [number, file] : handles.entries()) {
      struct stat other {};
      if (file.replacing && file.replacing->target_name == place.name &&
          ::fstat(file.replacing->folder.get(), &other) == 0 && IdOf(other) == IdOf(folder)) {
        return true;
      }
    }
    return false;
  }
};

namespace {

using State = HostDos::State;

// `file` under the lowest free handle; closed (a replacement abandoned) when
// none is left.
DosResult<DosHandle> AddOpenFile(State& state, OpenHostFile& file) {
  const DosResult<DosHandle> handle = state.handles.Add(file);
  if (!handle.ok()) CloseHostFile(file);
  return handle;
}

// An open that another program's lease refuses is a sharing violation.
DosStatus OpenFailure(int error) {
  if (IsLeaseConflict(error)) return HeldOpenByAnother();
  return StatusFromErrno(error, HostSide::kLookup, "openat");
}

DosStatus NoRegularFile() {
  return Refused("it is no regular file (a folder, FIFO, socket or device)");
}

// DOS has files and folders only: a FIFO, a socket or a device is refused
// before it is opened, since opening one could wait for ever. The open does
// not wait either; O_NONBLOCK changes nothing for the regular file it is
// then checked to be.
DosResult<OpenHostFile> OpenAt(const HostDrive& drive, const RealPlace& place) {
  const DosResult<EntryStatus> facts = drive.FactsAt(place);
  if (!facts.ok()) return {{}, facts.status};
  if (!S_ISREG(facts.value.st.st_mode)) return {{}, NoRegularFile()};
  const DosResult<FolderToLook> folder = drive.At(place.folder);
  if (!folder.ok()) return {{}, folder.status};
  OpenHostFile file;
  file.fd = HostFd(OpenPastLeases(folder.value.get(), place.name.c_str(),
                                  O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.fd.valid()) return {{}, OpenFailure(errno)};
  if (::fstat(file.fd.get(), &file.identity) != 0)
    return {{}, StatusFromErrno(errno, HostSide::kLookup, "fstat")};
  if (!S_ISREG(file.identity.st_mode)) return {{}, NoRegularFile()};
  file.read_ahead = StartReadAhead(std::uint64_t(file.identity.st_size));
  file.source = ReadSource{&drive, place};
  return {std::move(file), DosStatus::Ok()};
}

// Not found: no entry of the name, or a link that leads out of the drive or
// nowhere.
DosStatus NoSuchFile(bool is_link) {
  return DosStatus::Error(DosError::kFileNotFound)
      .Because(is_link ? "a link that leads out of the drive, or to nothing" : "no such file");
}

DosResult<DosHandle> OpenNamed(State& state, std::string_view name) {
  const DosResult<FolderView> view = state.View(name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<HostEntry> entry = view.value.Named();
  const std::optional<RealPlace> real = entry ? ResolveEntry(view.value, *entry) : std::nullopt;
  if (!real) return {{}, NoSuchFile(entry.has_value())};
  DosResult<OpenHostFile> opened = OpenAt(*view.value.drive, *real);
  if (!opened.ok()) return {{}, opened.status};
  opened.value.dos_name = std::string(name);
  opened.value.where = opened.value.dos_name + " (" + view.value.drive->HostPathOf(*real) + ")";
  state.Claim(opened.value.identity, opened.value.dos_name);
  state.reads.insert_or_assign({view.value.drive, *real}, VersionOf(opened.value.identity));
  return AddOpenFile(state, opened.value);
}

// Where a replacement goes, and the file whose carried things it takes.
struct ReplacementTarget {
  RealPlace place;
  /// An entry stands at the place now.
  bool exists = false;
  /// The file it takes after: the one it replaces, else the model.
  std::optional<RealPlace> carried_from;
};

// The file at `place` as DOS sees it: only an ordinary file that may be
// written can be replaced.
DosResult<struct stat> ReplaceableFile(const HostDrive& drive, const RealPlace& place) {
  const DosResult<EntryStatus> facts = drive.FactsAt(place);
  if (!facts.ok()) return {{}, facts.status};
  const struct stat& st = facts.value.st;
  if (!S_ISREG(st.st_mode)) return {st, NoRegularFile()};
  const FileAttributes attributes = facts.value.attributes;
  if (HasAny(attributes, FileAttributes::kReadOnly)) {
    return {st, Refused("it is read-only (its DOS attribute, or no write permission)")};
  }
  if (HasAny(attributes, FileAttributes::kHidden | FileAttributes::kSystem)) {
    return {st, DosStatus::Error(DosError::kFileNotFound)
                    .Because("it is a hidden or system file, which DOS does not replace")};
  }
  return {st, DosStatus::Ok()};
}

// Whether a link may be followed to replace the file `st` it leads to: not
// when that is the model (the file the new one takes after), a file this run
// reached by another DOS name, or one another replacement is already going
// to. So writing one of the run's files never changes the other (a backup
// that is a link to the start-up file keeps none of its lines).
bool MayFollow(const State& state, const HostDrive& drive, const RealPlace& real,
               const struct stat& st, const std::string& name, const struct stat* model) {
  if (model != nullptr && IdOf(*model) == IdOf(st)) return false;
  return !state.ClaimedByAnother(st, name) && !state.BeingReplaced(drive, real);
}

// The ordinary file `model` names, if there is one.
std::optional<std::pair<RealPlace, struct stat>> ModelFile(State& state, std::string_view model) {
  if (model.empty()) return std::nullopt;
  const DosResult<FolderView> view = state.View(model);
  if (!view.ok()) return std::nullopt;
  const std::optional<HostEntry> entry = view.value.Named();
  const std::optional<RealPlace> real = entry ? ResolveEntry(view.value, *entry) : std::nullopt;
  if (!real) return std::nullopt;
  const DosResult<EntryStatus> facts = view.value.drive->FactsAt(*real);
  if (!facts.ok() || !S_ISREG(facts.value.st.st_mode)) return std::nullopt;
  return std::pair{*real, facts.value.st};
}

// A name with no entry is a new file of its DOS name. An entry is replaced
// where it stands; a link that stays inside the drive is followed, so that
// it stays a link and its target is replaced, where MayFollow allows. A link
// that leads out of the drive or nowhere is no file: it is itself replaced,
// and nothing it leads to is touched.
DosResult<ReplacementTarget> TargetOf(State& state, const FolderView& view,
                                      const std::string& dos_name, const std::string& name,
                                      const struct stat* model) {
  ReplacementTarget target{{view.folder, dos_name}, false, std::nullopt};
  const std::optional<HostEntry> entry = FindEntry(view.entries, dos_name);
  if (!entry) return {std::move(target), DosStatus::Ok()};
  target.place.name = entry->host_name;
  target.exists = true;
  const std::optional<RealPlace> real = ResolveEntry(view, *entry);
  if (!real) return {std::move(target), DosStatus::Ok()};
  const DosResult<struct stat> file = ReplaceableFile(*view.drive, *real);
  if (!file.ok()) return {{}, file.status};
  target.carried_from = *real;
  const bool is_link = *real != view.PlaceOf(*entry);
  if (is_link && MayFollow(state, *view.drive, *real, file.value, name, model)) {
    target.place = *real;
  }
  return {std::move(target), DosStatus::Ok()};
}

// Narrows the mode `file` was given to the bits it may keep.
DosStatus KeepPermittedBits(const OpenHostFile& file, const DosStatus& carried) {
  if (!carried.ok() || file.permitted_bits == 07777) return carried;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return StatusFromErrno(errno, HostSide::kWrite, "fstat");
  const mode_t narrowed = st.st_mode & 07777 & file.permitted_bits;
  if (narrowed != (st.st_mode & 07777) && ::fchmod(file.fd.get(), narrowed) != 0) {
    return StatusFromErrno(errno, HostSide::kWrite, "fchmod");
  }
  return carried;
}

// A carried_from the run holds is read through the handle it holds.
DosStatus GiveWhatItCarries(OpenHostFile& file, const HeldFiles* held) {
  if (const DosStatus flushed = FlushHostFile(file); !flushed.ok()) return flushed;
  file.carry_due = false;
  // What it is given must reach stable storage with its bytes.
  file.unsynced = true;
  if (!file.carried_from) return MarkNewFile(file.fd.get());
  const RealPlace* carried_from = &file.carried_from->place;
  if (const HeldFile* kept = held ? held->At(file.carried_from->drive, *carried_from) : nullptr) {
    return KeepPermittedBits(file, CarryOver(kept->file.get(), kept->st, file.fd.get()));
  }
  const DosResult<FolderToLook> folder = file.carried_from->drive->At(carried_from->folder);
  if (!folder.ok()) return folder.status;
  const HostFd from(OpenPastLeases(folder.value.get(), carried_from->name.c_str(),
                                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!from.valid() || ::fstat(from.get(), &st) != 0) return OpenFailure(errno);
  return KeepPermittedBits(file, CarryOver(from.get(), st, file.fd.get()));
}

// The entry a replacement for `place` must take out of it: the file the run
// read there, as it was when it was opened; else what the look under the
// lock saw there (kept until the commit); none where nothing stands.
DosResult<std::optional<FileVersion>> ReplacedAt(const State& state, const HostDrive& drive,
                                                 const RealPlace& place, bool exists) {
  if (!exists) return {std::nullopt, DosStatus::Ok()};
  if (const auto read = state.reads.find({&drive, place}); read != state.reads.end()) {
    return {read->second, DosStatus::Ok()};
  }
  const DosResult<EntryStatus> facts = drive.FactsAt(place);
  if (facts.ok()) return {VersionOf(facts.value.st), DosStatus::Ok()};
  if (facts.status.error == DosError::kFileNotFound) return {std::nullopt, DosStatus::Ok()};
  return {std::nullopt, facts.status};
}

// The access control lists a file carries (its POSIX ACL and Samba's
// Windows ACL), as their values; "?" where they cannot be read.
std::string AccessLists(const HostDrive& drive, const RealPlace& place) {
  const DosResult<FolderToLook> folder = drive.At(place.folder);
  if (!folder.ok()) return "?";
  const HostFd fd(::openat(folder.value.get(), place.name.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return "?";
  std::string lists;
  for (const char* name : {"system.posix_acl_access", "security.NTACL"}) {
    char value[4096];
    const ssize_t n = ::fgetxattr(fd.get(), name, value, sizeof value);
    if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) return "?";
    lists.append(name).append(1, '=');
    if (n > 0) lists.append(value, std::size_t(n));
    lists.append(1, '\0');
  }
  return lists;
}

// Whether the old backup at `old` may let someone read what the start-up
// file at `model` shuts out, as far as owners, groups, modes and access lists
// tell: where the start-up file is not for everyone to read, another owner,
// or a group or others the backup lets read and the start-up file does not;
// and always an access list unlike the start-up file's.
bool ShowsMoreThan(const HostDrive& drive, const RealPlace& old, const struct stat& old_st,
                   const RealPlace& model, const struct stat& model_st) {
  if ((model_st.st_mode & S_IROTH) == 0) {
    if (old_st.st_uid != model_st.st_uid || (old_st.st_mode & S_IROTH) != 0) return true;
    if ((old_st.st_mode & S_IRGRP) != 0 &&
        (old_st.st_gid != model_st.st_gid || (model_st.st_mode & S_IRGRP) == 0)) {
      return true;
    }
  }
  const std::string old_lists = AccessLists(drive, old);
  return old_lists == "?" || old_lists != AccessLists(drive, model);
}

DosResult<DosHandle> CreateReplacementNamed(State& state, std::string_view name,
                                            std::string_view model) {
  // Every file held is looked at before the first is made: a folder in
  // which the run could not take away what it makes refuses the run with
  // nothing made in any.
  if (state.held && !state.replacing_allowed) {
    if (const DosStatus may = state.held->MayReplaceAll(); !may.ok()) return {{}, may};
    state.replacing_allowed = true;
  }
  const DosResult<FolderView> view = state.View(name);
  if (!view.ok()) return {{}, view.status};
  const std::optional<std::string> dos_name = DosNameOfComponent(view.value.parts.last);
  // DOS answers a name it cannot hold (a wildcard in it, say) with path not found.
  if (!dos_name) {
    return {{}, DosStatus::Error(DosError::kPathNotFound).Because("no plain DOS name")};
  }
  const auto model_file = ModelFile(state, model);
  DosResult<ReplacementTarget> target = TargetOf(state, view.value, *dos_name, std::string(name),
                                                 model_file ? &model_file->second : nullptr);
  if (!target.ok()) return {{}, target.status};
  if (!target.value.carried_from && model_file) target.value.carried_from = model_file->first;
  const HostDrive& drive = *view.value.drive;
  // A file that takes after a model (the backup) takes the model's access
  // where its own would let someone read the model's lines whom the model
  // shuts out; it then keeps no group or other bit its own lacked, so that
  // no one may read or write it who could not before.
  mode_t permitted_bits = 07777;
  if (model_file && target.value.carried_from && *target.value.carried_from != model_file->first) {
    const DosResult<EntryStatus> old = drive.FactsAt(*target.value.carried_from);
    if (old.ok() && ShowsMoreThan(drive, *target.value.carried_from, old.value.st,
                                  model_file->first, model_file->second)) {
      target.value.carried_from = model_file->first;
      permitted_bits = 07777 & ~(0066 & ~old.value.st.st_mode);
    }
  }
  DosResult<HostFd> folder = drive.OpenFolder(target.value.place.folder, O_RDONLY);
  if (!folder.ok()) return {{}, FolderStatus(folder.status)};
  const DosResult<std::optional<FileVersion>> replaced =
      ReplacedAt(state, drive, target.value.place, target.value.exists);
  if (!replaced.ok()) return {{}, replaced.status};
  if (!state.held) {
    const std::string target_name[] = {target.value.place.name};
    if (const DosStatus may = MayReplaceIn(folder.value.get(), target_name); !may.ok()) {
      return {{}, may};
    }
  }
  DosResult<OpenHostFile> made =
      MakeReplacement(std::move(folder.value), state.run,
                      {.target_name = target.value.place.name, .replaced = replaced.value});
  if (!made.ok()) return {{}, made.status};
  // What the file carries is given once its bytes are written: a write
  // would strip its set-id bits and capabilities.
  made.value.carry_due = true;
  made.value.permitted_bits = permitted_bits;
  if (target.value.carried_from)
    made.value.carried_from = ReadSource{&drive, *target.value.carried_from};
  made.value.dos_name = std::string(name);
  made.value.where = made.value.dos_name + " (" + drive.HostPathOf(target.value.place) + ")";
  return AddOpenFile(state, made.value);
}

// The replacements `handles` (their handles free again, whatever the
// commit says) committed as one, in the order given; a carried_from the run holds
// is read through the handle it holds.
DosStatus CommitHandles(State& state, std::span<const DosHandle> handles) {
  std::vector<OpenHostFile> files;
  DosStatus status = DosStatus::Ok();
  for (const DosHandle handle : handles) {
    std::optional<OpenHostFile> file = state.handles.Take(handle);
    if (!file || !file->replacing) {
      KeepFirstFailure(status, DosStatus::Error(DosError::kInvalidHandle));
    }
    if (file) files.push_back(std::move(*file));
  }
  if (!status.ok()) {
    for (OpenHostFile& file : files) CloseHostFile(file);
    return status;
  }
  for (const OpenHostFile& file : files) state.Claim(file.identity, file.dos_name);
  const HeldFiles* held = state.held ? &*state.held : nullptr;
  return CommitReplacementFiles(
      files, {.carry =
                  [held](OpenHostFile& file) {
                    return file.carry_due ? GiveWhatItCarries(file, held) : DosStatus::Ok();
                  },
              .still_allowed =
                  [held] { return held != nullptr ? held->StillUndisturbed() : DosStatus::Ok(); }});
}

// The bytes read so far go to the replacement, copied in the kernel.
DosStatus CopyBetween(State& state, DosHandle from, DosHandle to) {
  OpenHostFile* source = state.handles.Find(from);
  OpenHostFile* target = state.handles.Find(to);
  if (source == nullptr || target == nullptr || !source->read_ahead || !target->replacing) {
    return DosStatus::Error(DosError::kInvalidHandle);
  }
  return CopyHostFile(*source, source->read_ahead->handed_out, *target);
}

DosStatus LockNamedFiles(State& state, std::span<const std::string_view> names) {
  if (state.held) return DosStatus::Ok();
  std::vector<NameOnDrive> on_drives;
  for (const std::string_view name : names) {
    const DosResult<const HostDrive*> drive = state.Drive(SplitDosName(name).drive);
    if (!drive.ok()) return drive.status;
    on_drives.push_back({drive.value, std::string(name)});
  }
  DosResult<HeldFiles> held = HoldFiles(on_drives, state.run);
  if (!held.ok()) return held.status;
  state.held = std::move(held.value);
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

// Files left open are closed (replacements abandoned) before the files held
// are let go.
HostDos::~HostDos() {
  if (!state_) return;
  for (auto& [number, file] : state_->handles.entries()) CloseHostFile(file);
  state_->handles.entries().clear();
  state_->held.reset();
}

HostDos::HostDos(HostDos&&) noexcept = default;
HostDos& HostDos::operator=(HostDos&&) noexcept = default;

DosVersion HostDos::Version() {
  return kVersion;
}

char HostDos::CurrentDrive() {
  return kCurrentDrive;
}

// The test opens the drive's folder, which is then the drive for the run.
DosStatus HostDos::DriveExists(char drive) {
  return state_->Answer(state_->Drive(drive).status);
}

// The current directory is the root of every drive. DOS keeps it in
// memory, so a drive with no disk in it still gives it.
DosResult<std::string> HostDos::CurrentDirectory(char drive) {
  const DosStatus status = state_->Drive(drive).status;
  if (status.critical) return {"", DosStatus::Ok()};
  return state_->Answer(DosResult<std::string>{"", status});
}

DosResult<DosHandle> HostDos::Open(std::string_view name) {
  return state_->Answer(OpenNamed(*state_, name), name);
}

DosResult<std::size_t> HostDos::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  OpenHostFile* file = state_->handles.Find(handle);
  if (file == nullptr)
    return state_->Answer(DosResult<std::size_t>{0, DosStatus::Error(DosError::kInvalidHandle)});
  return state_->Answer(ReadHandle(*file, buffer), *file);
}

DosResult<std::size_t> HostDos::Write(DosHandle handle, std::span<const std::uint8_t> bytes) {
  OpenHostFile* file = state_->handles.Find(handle);
  if (file == nullptr)
    return state_->Answer(DosResult<std::size_t>{0, DosStatus::Error(DosError::kInvalidHandle)});
  return state_->Answer(WriteHostFile(*file, bytes), *file);
}

DosStatus HostDos::Close(DosHandle handle) {
  // The handle is given back whatever the close says.
  std::optional<OpenHostFile> file = state_->handles.Take(handle);
  if (!file) return state_->Answer(DosStatus::Error(DosError::kInvalidHandle));
  return state_->Answer(CloseHostFile(*file), *file);
}

DosResult<DosHandle> HostDos::CreateReplacement(std::string_view name, std::string_view model) {
  return state_->Answer(CreateReplacementNamed(*state_, name, model), name);
}

// A replacement is given what it carries, and the disk begins to write it
// all: its commit syncs it, with what it carries, before it takes its
// target's place, and finds it written already.
DosStatus HostDos::CommitFile(DosHandle handle) {
  OpenHostFile* file = state_->handles.Find(handle);
  if (file == nullptr) return state_->Answer(DosStatus::Error(DosError::kInvalidHandle));
  if (file->carry_due) {
    const DosStatus given = GiveWhatItCarries(*file, state_->held ? &*state_->held : nullptr);
    if (!given.ok()) return state_->Answer(given, *file);
  }
  if (file->replacing) return state_->Answer(StartSync(*file), *file);
  return state_->Answer(SyncHostFile(*file), *file);
}

DosStatus HostDos::CommitReplacements(std::span<const DosHandle> handles) {
  const DosStatus status = CommitHandles(*state_, handles);
  for (const auto& [letter, drive] : state_->drives) drive.ForgetListings();
  return state_->Answer(status);
}

DosStatus HostDos::CopyReadBytes(DosHandle from, DosHandle to) {
  const OpenHostFile* target = state_->handles.Find(to);
  const DosStatus status = CopyBetween(*state_, from, to);
  return target != nullptr ? state_->Answer(status, *target) : state_->Answer(status);
}

DosStatus HostDos::LockFiles(std::span<const std::string_view> names) {
  const DosStatus status = LockNamedFiles(*state_, names);
  return names.empty() ? state_->Answer(status) : state_->Answer(status, names.front());
}

// What the run read and wrote under the lock is forgotten with it: the next
// hold reads the files anew.
void HostDos::UnlockFiles() {
  state_->held.reset();
  state_->replacing_allowed = false;
  state_->reads.clear();
  state_->claims.clear();
  for (const auto& [letter, drive] : state_->drives) drive.ForgetListings();
}

void HostDos::SetTransferArea(FindArea& area) {
  state_->area = &area;
}

DosStatus HostDos::FindFirst(std::string_view pattern, FileAttributes mask) {
  return state_->Answer(FindFirstIn(*state_, pattern, mask), pattern);
}

DosStatus HostDos::FindNext() {
  return state_->Answer(ContinueSearch(state_->searches, *state_->area));
}

std::string HostDos::Whereabouts(std::string_view name) {
  return state_->Where(name);
}

ExtendedError HostDos::LastExtendedError() {
  return state_->last_error;
}

// Only the drives this process opened are synced, each its own file system.
void HostDos::DiskReset() {
  for (const auto& [letter, drive] : state_->drives) ::syncfs(drive.root());
}

}  // namespace bootline
