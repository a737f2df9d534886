// The disk a FAT volume lies on, as the volume reads and writes it: bytes
// from its first sector on. It is one of
// - an image file of raw sectors, or a block device (a card, a stick,
//   /dev/loopN), read and written here (image_file.h);
// - an image file of one of QEMU's formats (qcow2, VDI, VMDK, VHDX, dynamic
//   VHD; image_format.h), which a qemu-nbd of the run's own reads and writes
//   for it (nbd_disk.h);
// - a disk that an NBD server serves, named by its URI.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dos/disk/image_file.h"
#include "dos/disk/nbd_disk.h"
#include "dos/dos_services.h"

namespace bootline {

/// Whether `name` is an NBD URI rather than a host path.
bool IsNbdUri(std::string_view name);

class Disk {
 public:
  Disk() = default;
  /// The disk `name` names: an NBD URI, or the path of an image file or a
  /// block device. A missing file is a drive with no disk in it; a file of
  /// a refused format unknown media. An image of QEMU's formats is waited
  /// for first, in turn with the other runs that reach it, and held until
  /// the disk goes; one that a running machine holds is a sharing
  /// violation.
  static DosResult<Disk> Open(const std::string& name);

  DosStatus ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes);
  DosStatus WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// Puts what was written on stable storage: the file synced, or the
  /// server's flush.
  DosStatus Sync();
  /// Holds the disk for this process as its only writer (ImageFile::Lock),
  /// until Unlock. A disk served over NBD is held by its server: an image
  /// served for the run was held when it was opened, and one a server
  /// serves is what that server makes of several clients.
  DosStatus Lock();
  void Unlock();

  std::uint64_t size() const;
  bool writable() const;

 private:
  /// The file opened by name; for a disk served over NBD only where the run
  /// serves it (then the lock of its turn).
  ImageFile file_;
  std::optional<NbdDisk> served_;
};

}  // namespace bootline
