#include "dos/disk/nbd_disk.h"

#include <dlfcn.h>
#include <libnbd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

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
  decltype(&nbd_get_error) get_error = nullptr;
  decltype(&nbd_set_uri_allow_transports) set_uri_allow_transports = nullptr;
  decltype(&nbd_set_uri_allow_local_file) set_uri_allow_local_file = nullptr;
  decltype(&nbd_aio_connect_uri) connect_uri = nullptr;
  decltype(&nbd_aio_connect_socket) connect_socket = nullptr;
  decltype(&nbd_aio_is_connecting) is_connecting = nullptr;
  decltype(&nbd_aio_is_ready) is_ready = nullptr;
  decltype(&nbd_poll) poll = nullptr;
  decltype(&nbd_aio_get_fd) get_fd = nullptr;
  decltype(&nbd_aio_get_direction) get_direction = nullptr;
  decltype(&nbd_aio_notify_read) notify_read = nullptr;
  decltype(&nbd_aio_notify_write) notify_write = nullptr;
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
  /// The qemu-nbd of the run's own, where it serves the disk, and what it
  /// writes on its standard error, read whenever the run waits for it.
  pid_t server = -1;
  MessageTail server_messages;
  /// Kept while the server is to live (QemuServer::alive).
  HostFd server_alive;
  /// A request or the handshake outlasted its bound: the connection is of
  /// no more use, and is not asked to end in order.
  bool stuck = false;
  /// Why the connection failed where libnbd does not say it.
  std::string failure;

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
    EndQemuServer(server, server_messages, waits.server_end);
    if (library != nullptr) ::dlclose(library);
  }

  /// libnbd's text for the last call that failed ("nbd_aio_pwrite: ..."),
  /// or what the run found where libnbd said nothing.
  std::string Error() const {
    if (!failure.empty()) return failure;
    const char* text = get_error();
    return text != nullptr && *text != '\0' ? text : "the NBD connection failed";
  }

  /// The last message of the run's own server: "qemu-nbd: ...", or "".
  std::string ServerSaid() {
    server_messages.Drain();
    const std::string message = server_messages.LastMessage("qemu-nbd: ");
    return message.empty() ? "" : "qemu-nbd: " + message;
  }

  /// One wait, of `timeout` ms at most, for the connection's socket to be
  /// ready as libnbd wants it, then libnbd told so; the server's messages
  /// read meanwhile, where it is the run's own. False where the connection
  /// failed.
  bool Wait(int timeout) {
    if (server_messages.fd() < 0) return poll(handle, timeout) >= 0;
    const int socket = get_fd(handle);
    if (socket < 0) return false;
    const unsigned direction = get_direction(handle);
    pollfd ready[2] = {{socket,
                        short(((direction & LIBNBD_AIO_DIRECTION_READ) != 0 ? POLLIN : 0) |
                              ((direction & LIBNBD_AIO_DIRECTION_WRITE) != 0 ? POLLOUT : 0)),
                        0},
                       {server_messages.fd(), POLLIN, 0}};
    const int polled = ::poll(ready, 2, timeout);
    if (polled < 0) {
      if (errno == EINTR) return true;
      failure = FailedCall("poll", errno);
      return false;
    }
    if ((ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) server_messages.Drain();
    // As libnbd's own nbd_poll: a socket hung up may still have an answer
    // to read.
    if ((ready[0].revents & (POLLIN | POLLHUP)) != 0) return notify_read(handle) != -1;
    if ((ready[0].revents & POLLOUT) != 0) return notify_write(handle) != -1;
    if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
      failure = "the NBD server closed the connection";
      return false;
    }
    return true;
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
      if (!Wait(int(std::min<std::int64_t>(left.count() + 1, 60'000)))) return false;
    }
    return true;
  }

  /// How a request came back: 0, or its errno (ETIMEDOUT once its bound
  /// passed, or the connection is stuck), with the cause.
  struct Answer {
    int error = 0;
    std::string cause;
  };

  /// A failed request's answer: libnbd's text, or the last message of the
  /// run's own server where the connection died with it.
  Answer Failed(int error) {
    if (is_dead(handle) == 1 || is_closed(handle) == 1) {
      if (std::string said = ServerSaid(); !said.empty()) return {error, std::move(said)};
    }
    return {error, Error()};
  }

  /// The command `cookie` (a `request`: "read", "write", "flush") answered
  /// within the request bound.
  Answer Await(std::int64_t cookie, std::string_view request) {
    if (stuck) {
      return {ETIMEDOUT, "the NBD connection was given up once a request got no answer within " +
                             BoundText(waits.request)};
    }
    if (cookie < 0) return Failed(get_errno() != 0 ? get_errno() : EIO);
    int answer = 0;
    const bool completed = Until(
        [&] {
          answer = command_completed(handle, std::uint64_t(cookie));
          return answer != 0;
        },
        waits.request);
    if (!completed && stuck) {
      return {ETIMEDOUT, "the NBD server did not answer a " + std::string(request) + " within " +
                             BoundText(waits.request)};
    }
    if (!completed) return Failed(EIO);
    if (answer < 0) return Failed(get_errno() != 0 ? get_errno() : EIO);
    return {};
  }
};

namespace {

using Connection = NbdDisk::Connection;

template <typename Call>
bool Find(void* library, const char* name, Call& call, std::string& missing) {
  call = reinterpret_cast<Call>(::dlsym(library, name));
  if (call == nullptr && missing.empty()) missing = name;
  return call != nullptr;
}

// The library and a handle from it; nullptr where libnbd is not installed,
// with why in `error`.
std::unique_ptr<Connection> Load(const Waits& waits, std::string& error) {
  auto connection = std::make_unique<Connection>();
  Connection& c = *connection;
  c.waits = waits;
  // Loaded once for the process: the disk is opened again for each piece
  // of work, and a library with thread-local state of its own (GnuTLS's)
  // is never unloaded under the threads that may still hold it.
  c.library = ::dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (c.library == nullptr) {
    const char* why = ::dlerror();
    error = "libnbd is not installed (Debian package libnbd0)";
    if (why != nullptr) error += ": " + std::string(why);
    return nullptr;
  }
  std::string missing;
  const bool found =
      Find(c.library, "nbd_create", c.create, missing) &&
      Find(c.library, "nbd_close", c.close, missing) &&
      Find(c.library, "nbd_get_errno", c.get_errno, missing) &&
      Find(c.library, "nbd_get_error", c.get_error, missing) &&
      Find(c.library, "nbd_set_uri_allow_transports", c.set_uri_allow_transports, missing) &&
      Find(c.library, "nbd_set_uri_allow_local_file", c.set_uri_allow_local_file, missing) &&
      Find(c.library, "nbd_aio_connect_uri", c.connect_uri, missing) &&
      Find(c.library, "nbd_aio_connect_socket", c.connect_socket, missing) &&
      Find(c.library, "nbd_aio_is_connecting", c.is_connecting, missing) &&
      Find(c.library, "nbd_aio_is_ready", c.is_ready, missing) &&
      Find(c.library, "nbd_poll", c.poll, missing) &&
      Find(c.library, "nbd_aio_get_fd", c.get_fd, missing) &&
      Find(c.library, "nbd_aio_get_direction", c.get_direction, missing) &&
      Find(c.library, "nbd_aio_notify_read", c.notify_read, missing) &&
      Find(c.library, "nbd_aio_notify_write", c.notify_write, missing) &&
      Find(c.library, "nbd_get_size", c.get_size, missing) &&
      Find(c.library, "nbd_is_read_only", c.is_read_only, missing) &&
      Find(c.library, "nbd_can_flush", c.can_flush, missing) &&
      Find(c.library, "nbd_aio_pread", c.pread, missing) &&
      Find(c.library, "nbd_aio_pwrite", c.pwrite, missing) &&
      Find(c.library, "nbd_aio_flush", c.flush, missing) &&
      Find(c.library, "nbd_aio_command_completed", c.command_completed, missing) &&
      Find(c.library, "nbd_aio_disconnect", c.disconnect, missing) &&
      Find(c.library, "nbd_aio_is_closed", c.is_closed, missing) &&
      Find(c.library, "nbd_aio_is_dead", c.is_dead, missing);
  if (!found) {
    error = "the libnbd installed is too old: it has no " + missing;
    return nullptr;
  }
  c.handle = c.create();
  if (c.handle == nullptr) {
    error = c.Error();
    return nullptr;
  }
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
// (TLS refused either way, a certificate or key not accepted). Its cause is
// libnbd's own text, or the bound that passed.
DosStatus ConnectFailure(Connection& c, bool tls) {
  if (c.stuck) {
    return DosStatus::Critical(CriticalCondition::kDriveNotReady)
        .Because("the NBD server did not answer within " + BoundText(c.waits.connect));
  }
  DosStatus status;
  switch (c.get_errno()) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case ETIMEDOUT:
      status = DosStatus::Critical(CriticalCondition::kDriveNotReady);
      break;
    case ENOTSUP:
      status = DosStatus::Critical(CriticalCondition::kUnknownUnit);
      break;
    default:
      status = DosStatus::Critical(tls ? CriticalCondition::kUnknownUnit
                                       : CriticalCondition::kDriveNotReady);
      break;
  }
  return status.Because(c.Error());
}

// Why the run's own server did not answer: its last message once it has
// ended, else how it ended, else libnbd's text.
std::string ServerFailure(Connection& c) {
  if (c.stuck) {
    std::string cause = "qemu-nbd did not answer within " + BoundText(c.waits.connect);
    if (const std::string said = c.ServerSaid(); !said.empty()) cause += " (" + said + ")";
    return cause;
  }
  const std::string end = AwaitQemuServerEnd(c.server, c.server_messages, c.waits.server_end);
  if (std::string said = c.ServerSaid(); !said.empty()) return said;
  if (!end.empty()) return "qemu-nbd ended before it answered (" + end + ")";
  return c.Error();
}

}  // namespace

// Defaulted here rather than in the header because unique_ptr needs the complete Connection to
// delete it.
NbdDisk::NbdDisk() = default;
NbdDisk::~NbdDisk() = default;
NbdDisk::NbdDisk(NbdDisk&&) noexcept = default;
NbdDisk& NbdDisk::operator=(NbdDisk&&) noexcept = default;

DosResult<NbdDisk> NbdDisk::Connect(const std::string& uri, const Waits& waits) {
  std::string unloaded;
  std::unique_ptr<Connection> connection = Load(waits, unloaded);
  if (!connection) {
    return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia).Because(unloaded)};
  }
  Connection& c = *connection;
  // Only a socket: no URI may make the run start a command. A URI names a
  // file only for its TLS (the folder of its certificates, tls-certificates=,
  // or its PSK file, tls-psk-file=, whose user is the URI's), which the user
  // wrote there; a URI without TLS may make libnbd read none.
  const bool tls = uri.starts_with("nbds://") || uri.starts_with("nbds+unix://");
  if (c.set_uri_allow_transports(c.handle,
                                 LIBNBD_ALLOW_TRANSPORT_TCP | LIBNBD_ALLOW_TRANSPORT_UNIX) != 0 ||
      c.set_uri_allow_local_file(c.handle, tls) != 0) {
    return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady).Because(c.Error())};
  }
  if (c.connect_uri(c.handle, uri.c_str()) != 0 || !Handshake(c)) {
    return {{}, ConnectFailure(c, tls)};
  }
  return Connected(std::move(connection), true);
}

DosResult<NbdDisk> NbdDisk::Serve(const std::string& path, std::string_view format, bool writable,
                                  int turn, const Waits& waits) {
  std::string unloaded;
  std::unique_ptr<Connection> connection = Load(waits, unloaded);
  if (!connection) {
    return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia).Because(unloaded)};
  }
  Connection& c = *connection;
  DosResult<QemuServer> server =
      StartQemuServer(path, format, writable, turn, waits.connect, waits.server_end);
  if (!server.ok()) return {{}, server.status};
  c.server = server.value.pid;
  c.server_alive = std::move(server.value.alive);
  c.server_messages = std::move(server.value.messages);
  // A server that hangs is not ready; one that closed the connection (as
  // soon as the connection is handed to libnbd, or later in the handshake)
  // could not open the image, and says why.
  if (c.connect_socket(c.handle, server.value.connection.Release()) != 0 || !Handshake(c)) {
    return {{},
            DosStatus::Critical(c.stuck ? CriticalCondition::kDriveNotReady
                                        : CriticalCondition::kUnknownMedia)
                .Because(ServerFailure(c))};
  }
  return Connected(std::move(connection), writable);
}

DosResult<NbdDisk> NbdDisk::Connected(std::unique_ptr<Connection> connection, bool writable) {
  Connection& c = *connection;
  const std::int64_t size = c.get_size(c.handle);
  if (size < 0) {
    return {{}, DosStatus::Critical(CriticalCondition::kDriveNotReady).Because(c.Error())};
  }
  NbdDisk disk;
  disk.size_ = std::uint64_t(size);
  disk.writable_ = writable && c.is_read_only(c.handle) == 0;
  disk.flushes_ = c.can_flush(c.handle) == 1;
  disk.connection_ = std::move(connection);
  return {std::move(disk), DosStatus::Ok()};
}

namespace {

// A write or a flush as it came back.
DosStatus Answered(Connection::Answer answer) {
  if (answer.error == 0) return DosStatus::Ok();
  if (answer.error == ETIMEDOUT) {
    return DosStatus::Critical(CriticalCondition::kDriveNotReady).Because(std::move(answer.cause));
  }
  return WriteFailureOf(answer.error).Because(std::move(answer.cause));
}

// Bytes asked for beyond the served disk's end.
DosStatus PastTheEnd(std::uint64_t offset, std::size_t count, std::uint64_t size) {
  return DosStatus::Critical(CriticalCondition::kSectorNotFound)
      .Because(std::to_string(count) + " bytes at byte " + std::to_string(offset) +
               " lie past the disk's end at byte " + std::to_string(size));
}

}  // namespace

DosStatus NbdDisk::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset) {
    return PastTheEnd(offset, bytes.size(), size_);
  }
  Connection& c = *connection_;
  Connection::Answer answer = c.Await(
      c.stuck ? -1 : c.pread(c.handle, bytes.data(), bytes.size(), offset, NBD_NULL_COMPLETION, 0),
      "read");
  if (answer.error == ETIMEDOUT) {
    return DosStatus::Critical(CriticalCondition::kDriveNotReady).Because(std::move(answer.cause));
  }
  if (answer.error != 0) {
    return DosStatus::Critical(CriticalCondition::kReadFault).Because(std::move(answer.cause));
  }
  return DosStatus::Ok();
}

DosStatus NbdDisk::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!writable_) {
    return DosStatus::Critical(CriticalCondition::kWriteProtected)
        .Because("the NBD server serves the disk for reading only");
  }
  if (offset > size_ || bytes.size() > size_ - offset) {
    return PastTheEnd(offset, bytes.size(), size_);
  }
  Connection& c = *connection_;
  Connection::Answer answer = c.Await(
      c.stuck ? -1 : c.pwrite(c.handle, bytes.data(), bytes.size(), offset, NBD_NULL_COMPLETION, 0),
      "write");
  return Answered(std::move(answer));
}

DosStatus NbdDisk::Flush() {
  if (!writable_ || !flushes_) return DosStatus::Ok();
  Connection& c = *connection_;
  return Answered(c.Await(c.stuck ? -1 : c.flush(c.handle, NBD_NULL_COMPLETION, 0), "flush"));
}

}  // namespace bootline
