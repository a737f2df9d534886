// The image file or block device that holds a drive: one object owns its
// descriptor and does every read, write, sync and lock on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dos/descriptor.h"
#include "dos/dos_services.h"

namespace bootline {

class ImageFile {
 public:
  ImageFile() = default;
  /// Opens the image at `path` for reading and writing, or for reading only
  /// when the file or its file system may not be written (writes then answer
  /// write-protected, for the reason the open for writing gave). A missing
  /// file is a drive with no disk in it.
  static DosResult<ImageFile> Open(const std::string& path);

  /// Reads `bytes.size()` bytes at `offset`; an image that ends before them
  /// is a sector not found, a failing read a read fault.
  DosStatus ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
  /// Writes `bytes` at `offset`, never past the image's end.
  DosStatus WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// Puts what was written on stable storage.
  DosStatus Sync();
  /// Waits for this process's turn at the image (WaitTurn), then holds the
  /// image as its only writer: a block device opened exclusively, and
  /// QEMU's image locks of a user that reads, writes and shares nothing.
  /// Where a running machine, a mount or another program holds the image, a
  /// sharing violation, with nothing held; its cause names the processes
  /// that hold QEMU's locks on it, where they can be seen. Held until Unlock or the object
  /// goes.
  DosStatus Lock(std::chrono::milliseconds turn_bound);
  void Unlock();
  /// Waits, for `bound` at most, for this process's turn at the image (an
  /// exclusive lock of the file, which runs that reach it take in turn):
  /// a sharing violation where another keeps it longer (a run stopped while
  /// it holds it), its cause the bound and the process that holds the lock. Held until Unlock or
  /// the object goes; an image that another program (qemu-nbd) reads and writes for the run is held
  /// so.
  DosStatus WaitTurn(std::chrono::milliseconds bound);
  /// Whether a user of QEMU's block layer (a running machine, qemu-nbd,
  /// qemu-img) holds the image now; nullopt where its file system keeps no
  /// byte-range locks, and nobody can tell.
  std::optional<bool> HeldByQemu() const;
  /// A sharing violation for an image that QEMU's block layer holds, its
  /// cause the processes that hold it.
  DosStatus InUseByQemu() const;

  /// The descriptor, for a server of the image that is to hold the turn
  /// taken through it.
  int descriptor() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  bool writable() const { return writable_; }
  /// Why the image is open for reading only ("" where it is not).
  const std::string& why_read_only() const { return read_only_because_; }
  bool locked() const { return locked_; }

 private:
  HostFd fd_;
  std::uint64_t size_ = 0;
  bool writable_ = false;
  /// Why the image was opened for reading only: the open for writing's
  /// failure.
  std::string read_only_because_;
  /// The file's device and inode, which its lock holders are found by.
  dev_t device_number_ = 0;
  ino_t inode_ = 0;
  bool locked_ = false;
  /// The exclusive lock of the file taken: this process's turn.
  bool turn_ = false;
  /// A block device (a card, a stick, /dev/loopN) rather than an image file.
  bool device_ = false;
  /// While locked, the device opened exclusively: the kernel refuses that
  /// where the device is mounted or another program holds it so.
  HostFd exclusive_;
};

}  // namespace bootline
