#include "dos/disk/nbd_disk.h"

#include <dlfcn.h>
#include <libnbd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dos/descriptor.h"
#include "dos/disk/disk_errors.h"
#include "dos/disk/qemu_server.h"

namespace bootline {

// libnbd's calls that a disk makes, from the library loaded for it; the
// connection is closed before the library goes. Every call is made through
// libnbd's asynchronous interface, so that no wait for the server outlasts
// its bound.
struct NbdDisk::Connection {
  void* library = nullptr;
  nbd_handle* handle = nullptr;
  decltype(&nbd_create) create = nullptr;
  decltype(&nbd_close) close = nullptr;
  decltype(&nbd_get_errno) get_errno = nullptr;
  decltype(&nbd_set_uri_allow_transports) set_uri_allow_transports = nullptr;
  decltype(&nbd_set_uri_allow_local_file) set_uri_allow_local_file = nullptr;
  decltype(&nbd_aio_connect_uri) connect_uri = nullptr;
  decltype(&nbd_aio_connect_socket) connect_socket = nullptr;
  decltype(&nbd_aio_is_connecting) is_connecting = nullptr;
  decltype(&nbd_aio_is_ready) is_ready = nullptr;
  decltype(&nbd_poll) poll = nullptr;
  decltype(&nbd_get_size) get_size = nullptr;
  decltype(&nbd_is_read_only) is_read_only = nullptr;
  decltype(&nbd_can_flush) can_flush = nullptr;
  decltype(&nbd_aio_pread) pread = nullptr;
  decltype(&nbd_aio_pwrite) pwrite = nullptr;
  decltype(&nbd_aio_flush) flush = nullptr;
  decltype(&nbd_aio_command_completed) command_completed = nullptr;
  decltype(&nbd_aio_disconnect) disconnect = nullptr;
  decltype(&nbd_aio_is_closed) is_closed = nullptr;
  decltype(&nbd_aio_is_dead) is_dead = nullptr;

  Waits waits;
  /// The qemu-nbd of the run's own, where it serves the disk.
  pid_t server = -1;
  /// A request or the handshake outlasted its bound: the connection is of
  /// no more use, and is not asked to end in order.
  bool stuck = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (handle != nullptr) {
      // A server of the run's own writes back what it holds and ends once
      // the connection goes; it is gone, with its locks, before the run's
      // turn at the image ends.
      if (!stuck && is_ready(handle) == 1 && disconnect(handle, 0) == 0) {
        (void)Until([this] { return is_closed(handle) == 1 || is_dead(handle) == 1; },
                    waits.request);
      }
      close(handle);
    }
    EndQemuServer(server, waits.server_end);
    if (library != nullptr) ::dlclose(library);
  }

  /// Lets libnbd work until `done()` holds: false where the connection
  /// failed, or `bound` passed first (the connection is stuck then).
  template <typename Done>
  bool Until(Done done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (is_dead(handle) == 1 || is_closed(handle) == 1) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stuck = true;
        return false;
      }
      if (poll(handle, int(std::min<std::int64_t>(left.count() + 1, 60'000))) < 0) return false;
    }
    return true;
  }

  /// The command `cookie` answered within the request bound: 0, or its
  /// errno (ETIMEDOUT once the bound passed, or the connection is stuck).
  int Await(std::int64_t cookie) {
    if (stuck) return ETIMEDOUT;
    if (cookie < 0) return get_errno() != 0 ? get_errno() : EIO;
    int answer = 0;
    const bool completed = Until(
        [&] {
          answer = command_completed(handle, std::uint64_t(cookie));
          return answer != 0;
        },
        waits.request);
    if (!completed) return stuck ? ETIMEDOUT : EIO;
    if (answer < 0) return get_errno() != 0 ? get_errno() : EIO;
    return 0;
  }
};

namespace {

using Connection = NbdDisk::Connection;

template <typename Call>
bool Find(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(::dlsym(library, name));
  return call != nullptr;
}

// The library and a handle from it; nullptr where libnbd is not installed.
std::unique_ptr<Connection> Load(const Waits& waits) {
  auto connection = std::make_unique<Connection>();
  Connection& c = *connection;
  c.waits = waits;
  // Loaded once for the process: the disk is opened again for each piece
  // of work, and a library with thread-local state of its own (GnuTLS's)
  // is never unloaded under the threads that may still hold it.
  c.library = ::dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (c.library == nullptr) return nullptr;
  const bool found =
      Find(c.library, "nbd_create", c.create) && Find(c.library, "nbd_close", c.close) &&
      Find(c.library, "nbd_get_errno", c.get_errno) &&
      Find(c.library, "nbd_set_uri_allow_transports", c.set_uri_allow_transports) &&
      Find(c.library, "nbd_set_uri_allow_local_file", c.set_uri_allow_local_file) &&
      Find(c.library, "nbd_aio_connect_uri", c.connect_uri) &&
      Find(c.library, "nbd_aio_connect_socket", c.connect_socket) &&
      Find(c.library, "nbd_aio_is_connecting", c.is_connecting) &&
      Find(c.library, "nbd_aio_is_ready", c.is_ready) && Find(c.library, "nbd_poll", c.poll) &&
      Find(c.library, "nbd_get_size", c.get_size) &&
      Find(c.library, "nbd_is_read_only", c.is_read_only) &&
      Find(c.library, "nbd_can_flush", c.can_flush) && Find(c.library, "nbd_aio_pread", c.pread) &&
      Find(c.library, "nbd_aio_pwrite", c.pwrite) && Find(c.library, "nbd_aio_flush", c.flush) &&
      Find(c.library, "nbd_aio_command_completed", c.command_completed) &&
      Find(c.library, "nbd_aio_disconnect", c.disconnect) &&
      Find(c.library, "nbd_aio_is_closed", c.is_closed) &&
      Find(c.library, "nbd_aio_is_dead", c.is_dead);
  if (!found) return nullptr;
  c.handle = c.create();
  if (c.handle == nullptr) return nullptr;
  return connection;
}

// The handshake done within the connect bound.
bool Handshake(Connection& c) {
  return c.Until([&c] { return c.is_connecting(c.handle) != 1; }, c.waits.connect) &&
         c.is_ready(c.handle) == 1;
}

// What a failed connection says of its server: not there (no socket, no
// listener, no route, or no answer in time), or there but refusing the
// secure connection the URI asks for, or asking for one the URI does not
// (TLS refused either way, a certificate or key not accepted).
DosStatus ConnectFailure(Connection& c, bool tls) {
  if (c.stuck) return DosStatus::Critical(CriticalCondition::kDriveNotReady);
  switch (c.get_errno()) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case ETIMEDOUT:
      return DosStatus::Critical(CriticalCondition::kDriveNotReady);
    case ENOTSUP:
      return DosStatus::Critical(CriticalCondition::kUnknownUnit);
    default:
      return DosStatus::Critical(tls ? CriticalCondition::kUnknownUnit
                                     : CriticalCondition::kDriveNotReady);
  }
}

}  // namespace

NbdDisk::NbdDisk() = default;
NbdDisk::~NbdDisk() = default;
NbdDisk::NbdDisk(NbdDisk&&) noexcept = default;
NbdDisk& NbdDisk::operator=(NbdDisk&&) noexcept = default;

DosResult<NbdDisk> NbdDisk::Connect(const std::string& uri, const Waits& waits) {
  std::unique_ptr<Connection> connection = Load(waits);
  if (!connection) return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  Connection& c = *connection;
  // Only a socket: no URI may make the run start a command. A URI names a
  // file only for its TLS (the folder of its certificates, tls-certificates=,
  // or its PSK file, tls-psk-file=, whose user is the URI's), which the user
  // wrote there; a URI without TLS may make libnbd read none.
  const bool tls = uri.starts_with("nbds://") || uri.starts_with("nbds+unix://");
  if (c.set_uri_allow_transports(c.handle,
                                 LIBNBD_ALLOW_TRANSPORT_TCP | LIBNBD_ALLOW_TRANSPORT_UNIX) != 0 ||
      c.set_uri_allow_local_file(c.handle, tls) != 0) {
    return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  }
  if (c.connect_uri(c.handle, uri.c_str()) != 0 || !Handshake(c)) {
    return {{}, ConnectFailure(c, tls)};
  }
  return Connected(std::move(connection), true);
}

DosResult<NbdDisk> NbdDisk::Serve(const std::string& path, std::string_view format, bool writable,
                                  int turn, const Waits& waits) {
  std::unique_ptr<Connection> connection = Load(waits);
  if (!connection) return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  Connection& c = *connection;
  DosResult<QemuServer> server = StartQemuServer(path, format, writable, turn);
  if (!server.ok()) return {{}, server.status};
  c.server = server.value.pid;
  if (c.connect_socket(c.handle, server.value.connection.Release()) != 0) {
    return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  }
  // A server that hangs is not ready; one that closed the connection could
  // not open the image.
  if (!Handshake(c)) {
    return {{},
            DosStatus::Critical(c.stuck ? CriticalCondition::kDriveNotReady
                                        : CriticalCondition::kUnknownMedia)};
  }
  return Connected(std::move(connection), writable);
}

DosResult<NbdDisk> NbdDisk::Connected(std::unique_ptr<Connection> connection, bool writable) {
  Connection& c = *connection;
  const std::int64_t size = c.get_size(c.handle);
  if (size < 0) return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady)};
  NbdDisk disk;
  disk.size_ = std::uint64_t(size);
  disk.writable_ = writable && c.is_read_only(c.handle) == 0;
  disk.flushes_ = c.can_flush(c.handle) == 1;
  disk.connection_ = std::move(connection);
  return {std::move(disk), DosStatus::Ok()};
}

DosStatus NbdDisk::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset) {
    return DosStatus::Critical(CriticalCondition::kSectorNotFound);
  }
  Connection& c = *connection_;
  const int error = c.Await(
      c.stuck ? -1 : c.pread(c.handle, bytes.data(), bytes.size(), offset, NBD_NULL_COMPLETION, 0));
  if (error == ETIMEDOUT) return DosStatus::Critical(CriticalCondition::kDriveNotReady);
  if (error != 0) return DosStatus::Critical(CriticalCondition::kReadFault);
  return DosStatus::Ok();
}

DosStatus NbdDisk::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!writable_) return DosStatus::Critical(CriticalCondition::kWriteProtected);
  if (offset > size_ || bytes.size() > size_ - offset) {
    return DosStatus::Critical(CriticalCondition::kSectorNotFound);
  }
  Connection& c = *connection_;
  const int error = c.Await(
      c.stuck ? -1
              : c.pwrite(c.handle, bytes.data(), bytes.size(), offset, NBD_NULL_COMPLETION, 0));
  if (error == ETIMEDOUT) return DosStatus::Critical(CriticalCondition::kDriveNotReady);
  if (error != 0) return DiskWriteFailure(error);
  return DosStatus::Ok();
}

DosStatus NbdDisk::Flush() {
  if (!writable_ || !flushes_) return DosStatus::Ok();
  Connection& c = *connection_;
  const int error = c.Await(c.stuck ? -1 : c.flush(c.handle, NBD_NULL_COMPLETION, 0));
  if (error == ETIMEDOUT) return DosStatus::Critical(CriticalCondition::kDriveNotReady);
  if (error != 0) return DiskWriteFailure(error);
  return DosStatus::Ok();
}

}  // namespace bootline
