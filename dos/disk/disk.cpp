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

DosResult<Disk> Disk::Open(const std::string& name, const Waits& waits) {
  Disk disk;
  disk.waits_ = waits;
  if (IsNbdUri(name)) {
    DosResult<NbdDisk> served = NbdDisk::Connect(name, waits);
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
  const ImageFile& image = disk.file_;
  const FormatFinding found =
      FormatBeyondFirstBytes(FormatOf(first), [&image](std::uint64_t offset, std::size_t size) {
        if (offset >= image.size()) return std::vector<std::uint8_t>();
        std::vector<std::uint8_t> bytes(
            std::size_t(std::min<std::uint64_t>(size, image.size() - offset)));
        if (!image.ReadAt(offset, bytes).ok()) bytes.clear();
        return bytes;
      });
  const ImageFormat format = found.format;
  if (format == ImageFormat::kRaw) return {std::move(disk), DosStatus::Ok()};
  if (format == ImageFormat::kRefused) {
    return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia).Because(found.refusal)};
  }
  // The run's turn first: the server of a run before this one has let the
  // image go once the turn comes. Then a machine that holds the image is
  // met here, before a server is started that would fail on its locks.
  if (const DosStatus turn = disk.file_.WaitTurn(waits.turn); !turn.ok()) return {{}, turn};
  const std::optional<bool> held_before = disk.file_.HeldByQemu();
  if (held_before.value_or(false)) return {{}, disk.file_.InUseByQemu()};
  DosResult<NbdDisk> served = NbdDisk::Serve(name, QemuFormatName(format), disk.file_.writable(),
                                             disk.file_.descriptor(), waits);
  const bool held_after = disk.file_.HeldByQemu().value_or(false);
  // A server that failed met a machine that took the image in the meantime,
  // or the image is not what its header says.
  if (!served.ok()) return {{}, held_after ? disk.file_.InUseByQemu() : served.status};
  // The server opened the image by its name; it must be the file the run
  // opened, which its locks now show (where the file system keeps them).
  if (held_before && !held_after) {
    return {{},
            DosStatus::Critical(CriticalCondition::kDriveNotReady)
                .Because("qemu-nbd holds no lock on the file the run opened: the name "
                         "leads to another file now")};
  }
  disk.served_.emplace(std::move(served.value));
  return {std::move(disk), DosStatus::Ok()};
}

DosStatus Disk::ReadThrough(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  return served_ ? served_->ReadAt(offset, bytes) : file_.ReadAt(offset, bytes);
}

// Whole pieces are kept; each run of pieces not yet read is read in one
// request. Bytes that do not begin and end at pieces' bounds are read as
// they are asked for, and not kept.
DosStatus Disk::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  if (offset % kCachedBytes != 0 || bytes.size() % kCachedBytes != 0) {
    return ReadThrough(offset, bytes);
  }
  const std::uint64_t first = offset / kCachedBytes;
  const std::size_t count = bytes.size() / kCachedBytes;
  std::size_t i = 0;
  while (i < count) {
    if (const auto kept = cache_.find(first + i); kept != cache_.end()) {
      std::copy(kept->second.begin(), kept->second.end(), bytes.begin() + i * kCachedBytes);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < count && !cache_.contains(first + end)) ++end;
    const std::span<std::uint8_t> missing =
        bytes.subspan(i * kCachedBytes, (end - i) * kCachedBytes);
    if (const DosStatus read = ReadThrough((first + i) * kCachedBytes, missing); !read.ok()) {
      return read;
    }
    for (std::size_t n = i; n < end; ++n) {
      CachedSector& sector = cache_[first + n];
      std::copy_n(bytes.begin() + n * kCachedBytes, kCachedBytes, sector.begin());
    }
    i = end;
  }
  return DosStatus::Ok();
}

// Written through; the pieces kept take the bytes written (a piece written
// only in part is read again when next asked for).
DosStatus Disk::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!writable()) {
    return DosStatus::Critical(CriticalCondition::kWriteProtected).Because(WhyReadOnly());
  }
  const DosStatus written =
      served_ ? served_->WriteAt(offset, bytes) : file_.WriteAt(offset, bytes);
  const std::uint64_t first = offset / kCachedBytes;
  const std::uint64_t end = (offset + bytes.size() + kCachedBytes - 1) / kCachedBytes;
  for (std::uint64_t n = first; n < end; ++n) {
    const std::uint64_t at = n * kCachedBytes;
    if (!written.ok() || at < offset || at + kCachedBytes > offset + bytes.size()) {
      cache_.erase(n);
      continue;
    }
    CachedSector& sector = cache_[n];
    std::copy_n(bytes.begin() + std::ptrdiff_t(at - offset), kCachedBytes, sector.begin());
  }
  return written;
}

DosStatus Disk::Sync() {
  return served_ ? served_->Flush() : file_.Sync();
}

DosStatus Disk::Lock() {
  if (locked_) return DosStatus::Ok();
  cache_.clear();
  if (!served_) {
    if (const DosStatus locked = file_.Lock(waits_.turn); !locked.ok()) return locked;
  }
  locked_ = true;
  return DosStatus::Ok();
}

void Disk::Unlock() {
  if (!served_) file_.Unlock();
  locked_ = false;
}

std::uint64_t Disk::size() const {
  return served_ ? served_->size() : file_.size();
}

bool Disk::writable() const {
  return served_ ? served_->writable() : file_.writable();
}

std::string Disk::WhyReadOnly() const {
  if (writable()) return {};
  if (!file_.writable() && !file_.why_read_only().empty()) return file_.why_read_only();
  return "the NBD server serves the disk for reading only";
}

}  // namespace bootline
