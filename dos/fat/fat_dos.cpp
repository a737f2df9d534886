#include "dos/fat/fat_dos.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "dos/dos_case.h"
#include "dos/fat/fat_directory.h"
#include "dos/fat/fat_journal.h"
#include "dos/fat/fat_replace.h"
#include "dos/fat/fat_volume.h"
#include "dos/fat/image_search.h"
#include "dos/handle_table.h"
#include "dos/waits.h"

namespace bootline {
namespace {

constexpr DosVersion kVersion{5};
constexpr const char* kVolumeFull = "the volume has no free cluster left";

/// An open file of the image: one being read, or a replacement.
struct ImageHandle {
  /// Where its file is, as a cause tells it.
  std::string where;
  bool replacing = false;
  std::uint32_t size = 0;
  std::uint64_t position = 0;
  std::vector<Cluster> chain;
  FatReplacement replacement;
};

std::uint64_t ClustersFor(std::uint64_t bytes, std::uint32_t cluster_bytes) {
  return (bytes + cluster_bytes - 1) / cluster_bytes;
}

// A file's chain, checked against its size: damaged when it is shorter or
// longer than the size needs, loops or leaves the data area.
DosResult<std::vector<Cluster>> FileChain(FatVolume& volume, const EntryFields& fields) {
  const std::uint64_t needed = ClustersFor(fields.size, volume.geometry().cluster_bytes());
  if (needed == 0) return {{}, DosStatus::Ok()};
  const std::string name = DosNameOfFcb(fields.name);
  // One cluster more than needed is followed, so that a chain that goes on
  // past the size is told from a loop.
  DosResult<std::vector<Cluster>> chain = volume.Chain(fields.first_cluster, needed + 1, name);
  if (!chain.ok() || chain.value.size() == needed) return chain;
  const std::string size = "the file's size of " + std::to_string(fields.size) + " bytes needs " +
                           std::to_string(needed) + (needed == 1 ? " cluster" : " clusters");
  return {{},
          Damaged("the FAT chain of " + name + " is damaged: " +
                  (chain.value.size() < needed
                       ? "it ends after " + std::to_string(chain.value.size()) +
                             (chain.value.size() == 1 ? " cluster" : " clusters") + ", but " + size
                       : "it goes on past the end of its file: " + size))};
}

// Reads `buffer.size()` bytes of a file at `offset`, cluster by cluster.
DosStatus ReadFileBytes(FatVolume& volume, const std::vector<Cluster>& chain, std::uint64_t offset,
                        std::span<std::uint8_t> buffer) {
  const std::uint32_t cluster_bytes = volume.geometry().cluster_bytes();
  std::vector<std::uint8_t> cluster(cluster_bytes);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::uint64_t at = offset + done;
    const std::size_t index = std::size_t(at / cluster_bytes);
    if (index >= chain.size()) return Damaged("the file's data end before its size");
    if (const DosStatus read = volume.ReadSectors(volume.ClusterSector(chain[index]), cluster);
        !read.ok()) {
      return read;
    }
    const std::size_t within = std::size_t(at % cluster_bytes);
    const std::size_t count = std::min(buffer.size() - done, cluster_bytes - within);
    std::copy_n(cluster.begin() + std::ptrdiff_t(within), count, buffer.begin() + done);
    done += count;
  }
  return DosStatus::Ok();
}

// The folder that a prepared name's last component is in, and that
// component as an 8.3 name (none where it is no DOS name).
struct NameInFolder {
  Cluster folder_cluster = 0;
  FatFolder folder;
  std::optional<std::string> dos_name;
};

DosResult<NameInFolder> ReadFolderOf(FatVolume& volume, std::string_view name) {
  const SplitName split = SplitPreparedName(name);
  const DosResult<Cluster> folder_cluster = FolderCluster(volume, split.folders);
  if (!folder_cluster.ok()) return {{}, folder_cluster.status};
  DosResult<FatFolder> folder = FatFolder::Read(volume, folder_cluster.value);
  if (!folder.ok()) return {{}, folder.status};
  return {{folder_cluster.value, std::move(folder.value), DosNameOfComponent(split.last)},
          DosStatus::Ok()};
}

}  // namespace

struct FatDos::State {
  char drive = 'C';
  std::string path;
  Waits waits;
  /// The drive's disk, open only while the run holds the files, or a call
  /// or a handle needs it; let go once neither does.
  std::optional<FatVolume> volume;
  HandleTable<ImageHandle> handles;
  /// Clusters set aside by open replacements.
  std::set<Cluster> reserved;
  bool held = false;
  FindArea default_area;
  FindArea* area = &default_area;
  ImageSearches searches;

  /// What the last failure to reach the disk, or a commit's file changed
  /// under it, was to DOS's call 59h.
  ExtendedError extended = ExtendedError::kNone;

  /// Where the prepared name `name` is, as a cause tells it: the name and
  /// the disk ("C:\AUTOEXEC.BAT (/home/u/dos.img)").
  std::string Where(std::string_view name) const { return std::string(name) + " (" + path + ")"; }
  /// The drive itself, as a cause tells it ("C: (/home/u/dos.img)"): where
  /// a failure of the whole disk is.
  std::string DriveWhere() const { return Where(std::string{drive, ':'}); }

  DosResult<FatVolume*> Volume() {
    if (volume) return {&*volume, DosStatus::Ok()};
    extended = ExtendedError::kNone;
    DosResult<Disk> image = Disk::Open(path, waits);
    // A disk that another holds (a running machine) is met by whatever
    // call reaches the drive first: as DOS meets a sharing violation on a
    // drive, through the critical error, whose extended error tells it.
    if (image.status.error == DosError::kSharingViolation) {
      extended = ExtendedError::kSharingViolation;
      DosStatus held = PlacedAt(std::move(image.status), DriveWhere());
      held.error = DosError::kNone;
      held.critical = CriticalCondition::kGeneralFailure;
      return {nullptr, held};
    }
    if (!image.ok()) return {nullptr, PlacedAt(std::move(image.status), DriveWhere())};
    DosResult<FatVolume> mounted = FatVolume::Mount(std::move(image.value));
    if (!mounted.ok()) return {nullptr, PlacedAt(std::move(mounted.status), DriveWhere())};
    volume.emplace(std::move(mounted.value));
    return {&*volume, DosStatus::Ok()};
  }
  /// Lets the disk go (its server ended, its file closed, its turn over)
  /// where the run does not hold the files and no handle is open: nothing
  /// of the drive is kept between calls made outside the run's turn.
  void LetGoUnlessHeld() {
    if (!held && handles.entries().empty()) volume.reset();
  }
  /// Gives back the clusters that the replacement of `handle` set aside.
  void Release(const ImageHandle& handle) {
    for (const Cluster c : handle.replacement.clusters) reserved.erase(c);
  }
  bool BeingReplaced(Cluster folder, const FcbName& name) const {
    for (const auto& [number, handle] : handles.entries()) {
      if (handle.replacing && handle.replacement.folder == folder &&
          handle.replacement.name == name) {
        return true;
      }
    }
    return false;
  }
};

namespace {

using State = FatDos::State;

DosResult<DosHandle> OpenNamed(State& state, std::string_view name) {
  const DosResult<FatVolume*> volume = state.Volume();
  if (!volume.ok()) return {{}, volume.status};
  const DosResult<NameInFolder> in_folder = ReadFolderOf(*volume.value, name);
  if (!in_folder.ok()) return {{}, in_folder.status};
  if (!in_folder.value.dos_name) {
    return {{}, DosStatus::Error(DosError::kFileNotFound).Because("no plain DOS name")};
  }
  const std::optional<std::size_t> index =
      in_folder.value.folder.Find(FcbOfDosName(*in_folder.value.dos_name));
  if (!index) return {{}, DosStatus::Error(DosError::kFileNotFound).Because("no such file")};
  const EntryFields fields =
      FieldsOf(in_folder.value.folder.at(*index), volume.value->geometry().type);
  if (HasAny(fields.attributes, FileAttributes::kDirectory)) {
    return {{}, DosStatus::Error(DosError::kAccessDenied).Because("it is a folder")};
  }
  DosResult<std::vector<Cluster>> chain = FileChain(*volume.value, fields);
  if (!chain.ok()) return {{}, chain.status};
  ImageHandle handle;
  handle.where = state.Where(name);
  handle.size = fields.size;
  handle.chain = std::move(chain.value);
  return state.handles.Add(handle);
}

// The replacement of an existing entry keeps its attributes (and gets the
// archive bit); only an ordinary file that may be written is replaced. Its
// chain, which is freed once the replacement stands, must be whole: a
// chain that cannot be followed is not replaced.
DosResult<std::vector<Cluster>> ReplaceableChain(FatVolume& volume, const EntryFields& fields) {
  if (HasAny(fields.attributes, FileAttributes::kDirectory)) {
    return {{}, DosStatus::Error(DosError::kAccessDenied).Because("it is a folder")};
  }
  if (HasAny(fields.attributes, FileAttributes::kReadOnly)) {
    return {
        {},
        DosStatus::Error(DosError::kAccessDenied).Because("it is read-only (its DOS attribute)")};
  }
  if (HasAny(fields.attributes, FileAttributes::kHidden | FileAttributes::kSystem)) {
    return {{},
            DosStatus::Error(DosError::kFileNotFound)
                .Because("it is a hidden or system file, which DOS does not replace")};
  }
  return FileChain(volume, fields);
}

DosResult<DosHandle> CreateNamed(State& state, std::string_view name) {
  const DosResult<FatVolume*> volume = state.Volume();
  if (!volume.ok()) return {{}, volume.status};
  FatVolume& v = *volume.value;
  if (!v.disk().writable()) {
    return {
        {},
        DosStatus::Critical(CriticalCondition::kWriteProtected).Because(v.disk().WhyReadOnly())};
  }
  const DosResult<NameInFolder> in_folder = ReadFolderOf(v, name);
  if (!in_folder.ok()) return {{}, in_folder.status};
  if (!in_folder.value.dos_name) {
    return {{}, DosStatus::Error(DosError::kPathNotFound).Because("no plain DOS name")};
  }
  ImageHandle handle;
  handle.replacing = true;
  handle.where = state.Where(name);
  FatReplacement& replacement = handle.replacement;
  replacement.where = handle.where;
  replacement.folder = in_folder.value.folder_cluster;
  replacement.name = FcbOfDosName(*in_folder.value.dos_name);
  const FatFolder& folder = in_folder.value.folder;
  replacement.entry_index = folder.Find(replacement.name);
  if (replacement.entry_index) {
    replacement.old_entry = folder.at(*replacement.entry_index);
    const EntryFields fields = FieldsOf(replacement.old_entry, v.geometry().type);
    DosResult<std::vector<Cluster>> chain = ReplaceableChain(v, fields);
    if (!chain.ok()) return {{}, chain.status};
    replacement.old_chain = std::move(chain.value);
    replacement.attributes = fields.attributes | FileAttributes::kArchive;
  }
  if (state.BeingReplaced(replacement.folder, replacement.name)) {
    return {
        {},
        DosStatus::Error(DosError::kAccessDenied).Because("a replacement of it is open already")};
  }
  if (folder.FreeSlots(SlotsNeeded(replacement), RecordSlots(folder)).size() <
      SlotsNeeded(replacement)) {
    return {{},
            DosStatus::Error(DosError::kDiskFull)
                .Because("its folder has no free slot left for the replacement")};
  }
  return state.handles.Add(handle);
}

// Bytes go to memory, in clusters set aside for them: a full volume gives
// a short count, and nothing reaches the image before the commit.
DosResult<std::size_t> AppendBytes(State& state, ImageHandle& handle,
                                   std::span<const std::uint8_t> bytes) {
  FatVolume& volume = *state.volume;
  const std::uint32_t cluster_bytes = volume.geometry().cluster_bytes();
  FatReplacement& replacement = handle.replacement;
  const std::uint64_t wanted = std::uint64_t(replacement.data.size()) + bytes.size();
  if (wanted > 0xFFFFFFFFu) {
    return {0, DosStatus::Error(DosError::kDiskFull).Because("a FAT file holds less than 4 GiB")};
  }
  const std::uint64_t clusters = ClustersFor(wanted, cluster_bytes);
  if (clusters > replacement.clusters.size()) {
    const DosResult<std::vector<Cluster>> found =
        volume.FindFree(std::size_t(clusters - replacement.clusters.size()), state.reserved);
    if (!found.ok()) return {0, found.status};
    for (const Cluster c : found.value) {
      replacement.clusters.push_back(c);
      state.reserved.insert(c);
    }
  }
  const std::uint64_t room = std::uint64_t(replacement.clusters.size()) * cluster_bytes;
  const std::size_t count =
      std::size_t(std::min<std::uint64_t>(bytes.size(), room - replacement.data.size()));
  replacement.data.insert(replacement.data.end(), bytes.begin(),
                          bytes.begin() + std::ptrdiff_t(count));
  if (count < bytes.size()) return {count, DosStatus::Ok().Because(kVolumeFull)};
  return {count, DosStatus::Ok()};
}

}  // namespace

FatDos::FatDos(char drive, std::string path) : state_(std::make_unique<State>()) {
  state_->drive = DosUpperCase(drive);
  state_->path = std::move(path);
  state_->waits = WaitsFromEnvironment();
}

FatDos::~FatDos() {
  if (state_) UnlockFiles();
}

FatDos::FatDos(FatDos&&) noexcept = default;
FatDos& FatDos::operator=(FatDos&&) noexcept = default;

DosVersion FatDos::Version() {
  return kVersion;
}

char FatDos::CurrentDrive() {
  return state_->drive;
}

DosStatus FatDos::DriveExists(char) {
  const DosStatus status = state_->Volume().status;
  state_->LetGoUnlessHeld();
  return PlacedIfCaused(status, state_->DriveWhere());
}

// DOS keeps the current directory in memory: a drive that cannot be read
// still gives it.
DosResult<std::string> FatDos::CurrentDirectory(char) {
  return {"", DosStatus::Ok()};
}

DosResult<DosHandle> FatDos::Open(std::string_view name) {
  DosResult<DosHandle> handle = OpenNamed(*state_, name);
  state_->LetGoUnlessHeld();
  handle.status = PlacedIfCaused(std::move(handle.status), state_->Where(name));
  return handle;
}

DosResult<std::size_t> FatDos::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  ImageHandle* file = state_->handles.Find(handle);
  if (file == nullptr || file->replacing) return {0, DosStatus::Error(DosError::kInvalidHandle)};
  const std::uint64_t left = file->size - std::min<std::uint64_t>(file->position, file->size);
  const std::size_t count = std::size_t(std::min<std::uint64_t>(left, buffer.size()));
  const DosStatus read =
      ReadFileBytes(*state_->volume, file->chain, file->position, buffer.first(count));
  if (!read.ok()) return {0, PlacedAt(read, file->where)};
  file->position += count;
  return {count, DosStatus::Ok()};
}

DosResult<std::size_t> FatDos::Write(DosHandle handle, std::span<const std::uint8_t> bytes) {
  ImageHandle* file = state_->handles.Find(handle);
  if (file == nullptr || !file->replacing) return {0, DosStatus::Error(DosError::kInvalidHandle)};
  DosResult<std::size_t> written = AppendBytes(*state_, *file, bytes);
  written.status = PlacedIfCaused(std::move(written.status), file->where);
  return written;
}

DosStatus FatDos::Close(DosHandle handle) {
  const std::optional<ImageHandle> closed = state_->handles.Take(handle);
  if (!closed) return DosStatus::Error(DosError::kInvalidHandle);
  state_->Release(*closed);
  state_->LetGoUnlessHeld();
  return DosStatus::Ok();
}

DosResult<DosHandle> FatDos::CreateReplacement(std::string_view name, std::string_view) {
  DosResult<DosHandle> handle = CreateNamed(*state_, name);
  state_->LetGoUnlessHeld();
  handle.status = PlacedIfCaused(std::move(handle.status), state_->Where(name));
  return handle;
}

// The bytes of a replacement reach the image only when it is committed,
// data first: there is nothing to put on stable storage before.
DosStatus FatDos::CommitFile(DosHandle handle) {
  return state_->handles.Find(handle) == nullptr ? DosStatus::Error(DosError::kInvalidHandle)
                                                 : DosStatus::Ok();
}

DosStatus FatDos::CopyReadBytes(DosHandle from, DosHandle to) {
  ImageHandle* source = state_->handles.Find(from);
  ImageHandle* target = state_->handles.Find(to);
  if (source == nullptr || target == nullptr || source->replacing || !target->replacing) {
    return DosStatus::Error(DosError::kInvalidHandle);
  }
  std::vector<std::uint8_t> bytes(std::size_t(source->position));
  if (const DosStatus read = ReadFileBytes(*state_->volume, source->chain, 0, bytes); !read.ok()) {
    return PlacedAt(read, source->where);
  }
  const DosResult<std::size_t> wrote = AppendBytes(*state_, *target, bytes);
  if (!wrote.ok()) return PlacedAt(wrote.status, target->where);
  if (wrote.value == bytes.size()) return DosStatus::Ok();
  return PlacedAt(AnsweredAs(wrote.status, DosError::kDiskFull), target->where);
}

void FatDos::SetTransferArea(FindArea& area) {
  state_->area = &area;
}

// A search keeps what it found: find next needs no disk.
DosStatus FatDos::FindFirst(std::string_view pattern, FileAttributes mask) {
  State& state = *state_;
  const DosResult<FatVolume*> volume = state.Volume();
  if (!volume.ok()) return volume.status;
  const DosResult<NameInFolder> in_folder = ReadFolderOf(*volume.value, pattern);
  const FatType type = volume.value->geometry().type;
  state.LetGoUnlessHeld();
  if (!in_folder.ok()) return PlacedAt(in_folder.status, state.Where(pattern));
  const SplitName split = SplitPreparedName(pattern);
  return StartImageSearch(state.searches, *state.area, state.drive, in_folder.value.folder, type,
                          split.last, mask);
}

DosStatus FatDos::FindNext() {
  return ContinueImageSearch(state_->searches, *state_->area);
}

ExtendedError FatDos::LastExtendedError() {
  return state_->extended;
}

// A file on an image is told by its DOS name and the disk that holds it.
std::string FatDos::Whereabouts(std::string_view name) {
  return state_->Where(name);
}

void FatDos::DiskReset() {
  if (state_->volume) (void)state_->volume->disk().Sync();
}

DosStatus FatDos::LockFiles(std::span<const std::string_view> names) {
  State& state = *state_;
  if (state.held) return DosStatus::Ok();
  const DosResult<FatVolume*> volume = state.Volume();
  if (!volume.ok()) return volume.status;
  FatVolume& v = *volume.value;
  if (const DosStatus locked = v.disk().Lock(); !locked.ok()) {
    state.LetGoUnlessHeld();
    return PlacedAt(locked, state.DriveWhere());
  }
  v.ForgetCache();
  std::set<Cluster> folders;
  for (const std::string_view name : names) {
    const DosResult<Cluster> folder = FolderCluster(v, SplitPreparedName(name).folders);
    if (folder.ok()) folders.insert(folder.value);
  }
  bool mended = false;
  DosStatus status = DosStatus::Ok();
  for (const Cluster first : folders) {
    if (!status.ok()) break;
    DosResult<FatFolder> folder = FatFolder::Read(v, first);
    if (!folder.ok()) continue;
    const DosResult<bool> done = MendFolder(v, folder.value);
    KeepFirstFailure(status, done.status);
    mended = mended || done.value;
  }
  // A count that a mending marked unknown and could not put back (it was
  // killed in turn) is counted again here.
  if (status.ok() && !mended) {
    const DosResult<bool> unknown = v.FreeCountUnknown();
    status = unknown.status;
    mended = unknown.value;
  }
  if (status.ok() && mended) status = v.RecountFsInfo();
  if (status.ok() && mended) status = v.disk().Sync();
  if (!status.ok()) {
    v.disk().Unlock();
    state.LetGoUnlessHeld();
    return PlacedAt(status, state.DriveWhere());
  }
  state.held = true;
  return DosStatus::Ok();
}

void FatDos::UnlockFiles() {
  State& state = *state_;
  if (!state.volume) return;
  state.held = false;
  state.volume->disk().Unlock();
  state.LetGoUnlessHeld();
}

namespace {

// Takes the replacements `handles` out of the table, in their order, each
// closed: kInvalidHandle when one is no replacement (closed as well, a
// handle open for reading among them).
DosResult<std::vector<FatReplacement>> TakeReplacements(State& state,
                                                        std::span<const DosHandle> handles) {
  std::vector<FatReplacement> replacements;
  DosStatus status = DosStatus::Ok();
  // Every handle named is closed, whatever the commit says: one that is no
  // replacement as well.
  for (const DosHandle handle : handles) {
    std::optional<ImageHandle> taken = state.handles.Take(handle);
    if (taken) state.Release(*taken);
    if (!taken || !taken->replacing) {
      KeepFirstFailure(status, DosStatus::Error(DosError::kInvalidHandle));
      continue;
    }
    replacements.push_back(std::move(taken->replacement));
  }
  return {std::move(replacements), status};
}

}  // namespace

DosStatus FatDos::CommitReplacements(std::span<const DosHandle> handles) {
  State& state = *state_;
  DosResult<std::vector<FatReplacement>> replacements = TakeReplacements(state, handles);
  if (!replacements.ok() || replacements.value.empty()) {
    state.LetGoUnlessHeld();
    return replacements.status;
  }
  FatVolume& volume = *state.volume;
  const bool lock_here = !state.held;
  if (lock_here) {
    if (const DosStatus locked = volume.disk().Lock(); !locked.ok()) {
      state.LetGoUnlessHeld();
      return PlacedAt(locked, state.DriveWhere());
    }
  }
  // A failure in the steps of one replacement is placed at its file; one
  // of the steps they share (a sync, the FAT) at the drive.
  const DosStatus status =
      PlacedIfCaused(CommitFatReplacements(volume, replacements.value), state.DriveWhere());
  // A file another program changed since the run read it is a sharing
  // violation to DOS, as on a host folder.
  if (status.error == DosError::kFileChanged) state.extended = ExtendedError::kSharingViolation;
  if (lock_here) volume.disk().Unlock();
  state.LetGoUnlessHeld();
  return status;
}

}  // namespace bootline
