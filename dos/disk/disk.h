// The disk a FAT volume lies on, as the volume reads and writes it: bytes
// from its first sector on. It is one of
// - an image file of raw sectors, or a block device (a card, a stick,
//   /dev/loopN), read and written here (image_file.h);
// - an image file of one of QEMU's formats (qcow2, VDI, VMDK, VHDX, dynamic
//   VHD; image_format.h), which a qemu-nbd of the run's own reads and writes
//   for it (nbd_disk.h);
// - a disk that an NBD server serves, named by its URI.
// A disk is opened for one piece of work (a look at the drive, or the
// run's turn at its files) and goes with it: its server ended, its file
// closed, its locks let go. What was read of it stays read until it goes or
// is locked (a cache of sectors, so that each is read once a turn).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "dos/disk/image_file.h"
#include "dos/disk/nbd_disk.h"
#include "dos/dos_services.h"
#include "dos/waits.h"

namespace bootline {

/// Whether `name` is an NBD URI rather than a host path.
bool IsNbdUri(std::string_view name);

class Disk {
 public:
  Disk() = default;
  /// The disk `name` names: an NBD URI, or the path of an image file or a
  /// block device. A missing file is a drive with no disk in it; a file of
  /// a refused format (image_format.h) unknown media, with nothing started.
  /// An image of QEMU's formats is waited for first, in turn with the other
  /// runs that reach it, and held until the disk goes; one that a running
  /// machine holds, or another run keeps past the bound of `waits`, is a
  /// sharing violation. Every failure carries its cause: the failing call
  /// and the system's (or libnbd's, or qemu-nbd's) text, or what the run
  /// found (the format refused and why, the process that holds the image).
  static DosResult<Disk> Open(const std::string& name, const Waits& waits);

  DosStatus ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes);
  DosStatus WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// Puts what was written on stable storage: the file synced, or the
  /// server's flush.
  DosStatus Sync();
  /// Holds the disk for this process as its only writer (ImageFile::Lock,
  /// the turn waited for within its bound), until Unlock or the disk goes;
  /// what was read before is read again. A disk served over NBD is held by
  /// its server: an image served for the run was held when it was opened,
  /// and a disk that another server serves is what that server makes of
  /// several clients, never locked by the run.
  DosStatus Lock();
  void Unlock();

  std::uint64_t size() const;
  bool writable() const;
  /// Why the disk may not be written, for a cause ("" where it may).
  std::string WhyReadOnly() const;

 private:
  static constexpr std::size_t kCachedBytes = 512;
  using CachedSector = std::array<std::uint8_t, kCachedBytes>;

  DosStatus ReadThrough(std::uint64_t offset, std::span<std::uint8_t> bytes);

  /// The file opened by name; for a disk served over NBD only where the run
  /// serves it (then the lock of its turn).
  ImageFile file_;
  std::optional<NbdDisk> served_;
  Waits waits_;
  /// Whether Lock holds the disk (a served one included): what is read
  /// before it is read again.
  bool locked_ = false;
  /// The 512-byte pieces read or written, by their number from the start.
  std::unordered_map<std::uint64_t, CachedSector> cache_;
};

}  // namespace bootline
