// A disk reached over NBD, through libnbd: one that a server serves (an
// nbd:// or nbd+unix:// URI: nbdkit, qemu-nbd, a hypervisor), or an image of
// one of QEMU's formats that a qemu-nbd of the run's own serves on a private
// socket, started for the disk and ended with it. libnbd is loaded when the
// first such disk is opened, so a run on a folder or a raw image never pays
// for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "dos/dos_services.h"
#include "dos/waits.h"

namespace bootline {

class NbdDisk {
 public:
  NbdDisk();
  ~NbdDisk();
  NbdDisk(NbdDisk&&) noexcept;
  NbdDisk& operator=(NbdDisk&&) noexcept;

  /// The disk `uri` names (nbd://, nbds://, nbd+unix://, nbds+unix://; no
  /// other transport, no command run; the TLS of an nbds URI as its
  /// tls-certificates=, tls-psk-file= and tls-verify-peer= say). A server
  /// that cannot be reached, or refuses the export, is a drive not ready;
  /// one that is there but refuses the TLS asked for, asks for TLS the URI
  /// does not, or whose certificate or key is not accepted, an unknown unit.
  static DosResult<NbdDisk> Connect(const std::string& uri, const Waits& waits);
  /// The image at `path`, of QEMU's format `format`, served by qemu-nbd for
  /// reading and writing or, unless `writable`, for reading only; the
  /// server holds `turn`, the run's turn at the image, until it ends. Its
  /// messages are read as the run waits for it, and the last one is the
  /// cause of its failure. Unknown media where libnbd or qemu-nbd is
  /// missing, or qemu-nbd cannot open the image; a drive not ready where it
  /// does not answer in time.
  static DosResult<NbdDisk> Serve(const std::string& path, std::string_view format, bool writable,
                                  int turn, const Waits& waits);

  /// As ImageFile's: a disk that ends before the bytes is a sector not
  /// found, a failing read a read fault, a failing write what its errno
  /// says (a full disk, a write-protected one, or a write fault); each
  /// cause libnbd's text, or the bound that passed.
  DosStatus ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes);
  DosStatus WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// Asks the server to put what was written on stable storage (the NBD
  /// flush); a server that keeps no cache of writes has nothing to flush.
  DosStatus Flush();

  std::uint64_t size() const { return size_; }
  bool writable() const { return writable_; }

  /// The loaded library and the connection (nbd_disk.cpp).
  struct Connection;

 private:
  static DosResult<NbdDisk> Connected(std::unique_ptr<Connection> connection, bool writable);

  std::unique_ptr<Connection> connection_;
  std::uint64_t size_ = 0;
  bool writable_ = false;
  bool flushes_ = false;
};

}  // namespace bootline
