/*
 * Opens a disk through a libnbd loaded at run time and does bounded reads, writes and flushes on
 * it. Connect reaches a server by URI, while Serve first starts a qemu-nbd and talks over its
 * ready-made socket; both load the library first and finish in Connected, which asks the server
 * for the size and abilities that later calls check. One Connection owns library, handle and
 * server process, so dropping it on a failed path undoes whatever had been set up.
 */
#include "dos/disk/nbd_disk.h"

#include <dlfcn.h>
#include <libnbd.h>
#include <unistd.h>

#include <cerrno>

#include "dos/descriptor.h"
#include "dos/disk/disk_errors.h"
#include "dos/disk/qemu_server.h"

namespace bootline {

// libnbd's calls that a disk makes, from the library loaded for it; the
// connection is closed before the library goes.
struct NbdDisk::Connection {
  void* library = nullptr;
  // Set only after every call below was found, so a handle that is not null tells the destructor
  // that shutdown and close can be called.
  nbd_handle* handle = nullptr;
  // The pointer types come from libnbd's header through decltype, which evaluates nothing, so
  // naming the functions here does not make the program link to the library.
  decltype(&nbd_create) create = nullptr;
  decltype(&nbd_close) close = nullptr;
  decltype(&nbd_get_errno) get_errno = nullptr;
  decltype(&nbd_set_uri_allow_transports) set_uri_allow_transports = nullptr;
  decltype(&nbd_set_uri_allow_local_file) set_uri_allow_local_file = nullptr;
  decltype(&nbd_connect_uri) connect_uri = nullptr;
  decltype(&nbd_connect_socket) connect_socket = nullptr;
  decltype(&nbd_get_size) get_size = nullptr;
  decltype(&nbd_is_read_only) is_read_only = nullptr;
  decltype(&nbd_can_flush) can_flush = nullptr;
  decltype(&nbd_pread) pread = nullptr;
  decltype(&nbd_pwrite) pwrite = nullptr;
  decltype(&nbd_flush) flush = nullptr;
  decltype(&nbd_shutdown) shutdown = nullptr;

  /// The qemu-nbd of the run's own, where it serves the disk.
  pid_t server = -1;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (handle != nullptr) {
      // A server of the run's own writes back what it holds and ends once
      // the connection goes; it is gone, with its locks, before the run's
      // turn at the image ends.
      shutdown(handle, 0);
      close(handle);
    }
    // For a disk reached by URI this is still -1, on which EndQemuServer returns at once.
    EndQemuServer(server);
    if (library != nullptr) ::dlclose(library);
  }
};

namespace {

using Connection = NbdDisk::Connection;

// Call is deduced from the member passed in, so the symbol is cast to the type its header
// declares; a name the library lacks leaves null and gives false.
template <typename Call>
bool Find(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(::dlsym(library, name));
  return call != nullptr;
}

// The library and a handle from it; nullptr where libnbd is not installed.
std::unique_ptr<Connection> Load() {
  auto connection = std::make_unique<Connection>();
  Connection& c = *connection;
  // RTLD_NOW resolves the library's symbols here, so one that cannot be resolved fails the load
  // rather than a call made later.
  c.library = ::dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (c.library == nullptr) return nullptr;
  const bool found =
      Find(c.library, "nbd_create", c.create) && Find(c.library, "nbd_close", c.close) &&
      Find(c.library, "nbd_get_errno", c.get_errno) &&
      Find(c.library, "nbd_set_uri_allow_transports", c.set_uri_allow_transports) &&
      Find(c.library, "nbd_set_uri_allow_local_file", c.set_uri_allow_local_file) &&
      Find(c.library, "nbd_connect_uri", c.connect_uri) &&
      Find(c.library, "nbd_connect_socket", c.connect_socket) &&
      Find(c.library, "nbd_get_size", c.get_size) &&
      Find(c.library, "nbd_is_read_only", c.is_read_only) &&
      Find(c.library, "nbd_can_flush", c.can_flush) && Find(c.library, "nbd_pread", c.pread) &&
      Find(c.library, "nbd_pwrite", c.pwrite) && Find(c.library, "nbd_flush", c.flush) &&
      Find(c.library, "nbd_shutdown", c.shutdown);
  // Returning drops the Connection, which closes the library; the handle is still null, so no
  // missing call is used.
  if (!found) return nullptr;
  c.handle = c.create();
  if (c.handle == nullptr) return nullptr;
  return connection;
}

}  // namespace

// Defaulted here rather than in the header because unique_ptr needs the complete Connection to
// delete it.
NbdDisk::NbdDisk() = default;
NbdDisk::~NbdDisk() = default;
NbdDisk::NbdDisk(NbdDisk&&) noexcept = default;
NbdDisk& NbdDisk::operator=(NbdDisk&&) noexcept = default;

DosResult<NbdDisk> NbdDisk::Connect(const std::string& uri) {
  std::unique_ptr<Connection> connection = Load();
  if (!connection) return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  Connection& c = *connection;
  // Only a socket: no URI may make the run start a command or read a file.
  if (c.set_uri_allow_transports(c.handle,
                                 LIBNBD_ALLOW_TRANSPORT_TCP | LIBNBD_ALLOW_TRANSPORT_UNIX) != 0 ||
      c.set_uri_allow_local_file(c.handle, false) != 0 ||
      c.connect_uri(c.handle, uri.c_str()) != 0) {
    return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  }
  // Passing true asks for writing; Connected still turns it off for an export the server calls
  // read-only.
  return Connected(std::move(connection), true);
}

DosResult<NbdDisk> NbdDisk::Serve(const std::string& path, std::string_view format, bool writable,
                                  int turn) {
  std::unique_ptr<Connection> connection = Load();
  if (!connection) return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  Connection& c = *connection;
  // Success means only that the fork worked. A qemu-nbd that is not installed or cannot open the
  // image shows up as a failed connect_socket below.
  DosResult<QemuServer> server = StartQemuServer(path, format, writable, turn);
  if (!server.ok()) return {{}, server.status};
  // Recorded before connecting, so that a failed handshake also ends the process and waits for it.
  c.server = server.value.pid;
  // Release gives up the descriptor because libnbd takes the socket over and closes it with the
  // handle.
  if (c.connect_socket(c.handle, server.value.connection.Release()) != 0) {
    return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  }
  return Connected(std::move(connection), writable);
}

DosResult<NbdDisk> NbdDisk::Connected(std::unique_ptr<Connection> connection, bool writable) {
  Connection& c = *connection;
  const std::int64_t size = c.get_size(c.handle);
  if (size < 0) return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  NbdDisk disk;
  disk.size_ = std::uint64_t(size);
  // libnbd answers -1 on error, so comparing with 0 here and with 1 below treats an unknown answer
  // as read-only and as no flush.
  disk.writable_ = writable && c.is_read_only(c.handle) == 0;
  disk.flushes_ = c.can_flush(c.handle) == 1;
  disk.connection_ = std::move(connection);
  return {std::move(disk), DosStatus::Ok()};
}

DosStatus NbdDisk::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  // Subtracting after the first test avoids the overflow that offset + size could have. With size_
  // 1024 and offset 1000, 24 bytes pass and 25 are refused.
  if (offset > size_ || bytes.size() > size_ - offset) {
    return DosStatus::Critical(CriticalCondition::kSectorNotFound);
  }
  Connection& c = *connection_;
  if (c.pread(c.handle, bytes.data(), bytes.size(), offset, 0) != 0) {
    return DosStatus::Critical(CriticalCondition::kReadFault);
  }
  return DosStatus::Ok();
}

DosStatus NbdDisk::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Tested before the range, so a read-only disk answers write-protected even for an offset past
  // its end.
  if (!writable_) return DosStatus::Critical(CriticalCondition::kWriteProtected);
  if (offset > size_ || bytes.size() > size_ - offset) {
    return DosStatus::Critical(CriticalCondition::kSectorNotFound);
  }
  Connection& c = *connection_;
  if (c.pwrite(c.handle, bytes.data(), bytes.size(), offset, 0) != 0) {
    // Read straight after the failed call, as libnbd keeps only the thread's latest error.
    return DiskWriteFailure(c.get_errno());
  }
  return DosStatus::Ok();
}

DosStatus NbdDisk::Flush() {
  // Nothing is sent for a read-only disk or a server that does not offer flush, and the caller
  // sees success.
  if (!writable_ || !flushes_) return DosStatus::Ok();
  Connection& c = *connection_;
  if (c.flush(c.handle, 0) != 0) return DiskWriteFailure(c.get_errno());
  return DosStatus::Ok();
}

}  // namespace bootline
