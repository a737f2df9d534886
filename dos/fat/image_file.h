// The image file that holds a drive: one object owns its descriptor and does
// every read, write, sync and lock on it.
#pragma once

#include <cstdint>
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
  /// write-protected). A missing file is a drive with no disk in it.
  static DosResult<ImageFile> Open(const std::string& path);

  /// Reads `bytes.size()` bytes at `offset`; an image that ends before them
  /// is a sector not found, a failing read a read fault.
  DosStatus ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
  /// Writes `bytes` at `offset`, never past the image's end.
  DosStatus WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// Puts what was written on stable storage.
  DosStatus Sync();
  /// Waits for an exclusive lock on the image file, held until Unlock or
  /// the end of the process.
  DosStatus Lock();
  void Unlock();

  std::uint64_t size() const { return size_; }
  bool writable() const { return writable_; }
  bool locked() const { return locked_; }

 private:
  HostFd fd_;
  std::uint64_t size_ = 0;
  bool writable_ = false;
  bool locked_ = false;
  /// A block device (a card, a stick, /dev/loopN) rather than an image file.
  bool device_ = false;
  /// While locked, the device opened exclusively: the kernel refuses that
  /// where the device is mounted or another program holds it so.
  HostFd exclusive_;
};

}  // namespace bootline
