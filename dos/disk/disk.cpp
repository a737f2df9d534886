#include "dos/disk/disk.h"

#include <algorithm>
#include <vector>

#include "dos/disk/image_format.h"

namespace bootline {

bool IsNbdUri(std::string_view name) {
  constexpr std::string_view kSchemes[] = {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"};
  return std::any_of(std::begin(kSchemes), std::end(kSchemes),
                     [&](std::string_view scheme) { return name.starts_with(scheme); });
}

DosResult<Disk> Disk::Open(const std::string& name) {
  Disk disk;
  if (IsNbdUri(name)) {
    DosResult<NbdDisk> served = NbdDisk::Connect(name);
    if (!served.ok()) return {{}, served.status};
    disk.served_.emplace(std::move(served.value));
    return {std::move(disk), DosStatus::Ok()};
  }
  DosResult<ImageFile> file = ImageFile::Open(name);
  if (!file.ok()) return {{}, file.status};
  disk.file_ = std::move(file.value);
  std::vector<std::uint8_t> first(
      std::size_t(std::min<std::uint64_t>(kFormatProbeBytes, disk.file_.size())));
  if (const DosStatus read = disk.file_.ReadAt(0, first); !read.ok()) return {{}, read};
  const ImageFormat format = FormatOf(first);
  if (format == ImageFormat::kRaw) return {std::move(disk), DosStatus::Ok()};
  if (format == ImageFormat::kRefused) {
    return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  }
  // The run's turn first: the server of a run before this one has let the
  // image go once the turn comes. Then a machine that holds the image is
  // met here, before a server is started that would fail on its locks.
  if (const DosStatus turn = disk.file_.WaitTurn(); !turn.ok()) return {{}, turn};
  const std::optional<bool> held_before = disk.file_.HeldByQemu();
  if (held_before.value_or(false)) return {{}, DosStatus::Error(DosError::kSharingViolation)};
  DosResult<NbdDisk> served =
      NbdDisk::Serve(name, QemuFormatName(format), disk.file_.writable(), disk.file_.descriptor());
  const bool held_after = disk.file_.HeldByQemu().value_or(false);
  // A server that failed met a machine that took the image in the meantime,
  // or the image is not what its header says.
  if (!served.ok()) {
    return {{}, held_after ? DosStatus::Error(DosError::kSharingViolation) : served.status};
  }
  // The server opened the image by its name; it must be the file the run
  // opened, which its locks now show (where the file system keeps them).
  if (held_before && !held_after) {
    return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  }
  disk.served_.emplace(std::move(served.value));
  return {std::move(disk), DosStatus::Ok()};
}

DosStatus Disk::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  return served_ ? served_->ReadAt(offset, bytes) : file_.ReadAt(offset, bytes);
}

DosStatus Disk::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return served_ ? served_->WriteAt(offset, bytes) : file_.WriteAt(offset, bytes);
}

DosStatus Disk::Sync() {
  return served_ ? served_->Flush() : file_.Sync();
}

DosStatus Disk::Lock() {
  return served_ ? DosStatus::Ok() : file_.Lock();
}

void Disk::Unlock() {
  if (!served_) file_.Unlock();
}

std::uint64_t Disk::size() const {
  return served_ ? served_->size() : file_.size();
}

bool Disk::writable() const {
  return served_ ? served_->writable() : file_.writable();
}

}  // namespace bootline
