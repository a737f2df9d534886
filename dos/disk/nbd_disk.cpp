#include "dos/disk/nbd_disk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libnbd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "dos/descriptor.h"
#include "dos/disk/disk_errors.h"

namespace bootline {

// libnbd's calls that a disk makes, from the library loaded for it; the
// connection is closed before the library goes.
struct NbdDisk::Connection {
  void* library = nullptr;
  nbd_handle* handle = nullptr;
  decltype(&nbd_create) create = nullptr;
  decltype(&nbd_close) close = nullptr;
  decltype(&nbd_get_errno) get_errno = nullptr;
  decltype(&nbd_set_uri_allow_transports) set_uri_allow_transports = nullptr;
  decltype(&nbd_set_uri_allow_local_file) set_uri_allow_local_file = nullptr;
  decltype(&nbd_connect_uri) connect_uri = nullptr;
  decltype(&nbd_connect_systemd_socket_activation) connect_socket_activation = nullptr;
  decltype(&nbd_get_size) get_size = nullptr;
  decltype(&nbd_is_read_only) is_read_only = nullptr;
  decltype(&nbd_can_flush) can_flush = nullptr;
  decltype(&nbd_pread) pread = nullptr;
  decltype(&nbd_pwrite) pwrite = nullptr;
  decltype(&nbd_flush) flush = nullptr;
  decltype(&nbd_shutdown) shutdown = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (handle != nullptr) {
      // A server of the run's own writes back what it holds and ends; the
      // close then reaps it.
      shutdown(handle, 0);
      close(handle);
    }
    if (library != nullptr) ::dlclose(library);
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
std::unique_ptr<Connection> Load() {
  auto connection = std::make_unique<Connection>();
  Connection& c = *connection;
  c.library = ::dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (c.library == nullptr) return nullptr;
  const bool found =
      Find(c.library, "nbd_create", c.create) && Find(c.library, "nbd_close", c.close) &&
      Find(c.library, "nbd_get_errno", c.get_errno) &&
      Find(c.library, "nbd_set_uri_allow_transports", c.set_uri_allow_transports) &&
      Find(c.library, "nbd_set_uri_allow_local_file", c.set_uri_allow_local_file) &&
      Find(c.library, "nbd_connect_uri", c.connect_uri) &&
      Find(c.library, "nbd_connect_systemd_socket_activation", c.connect_socket_activation) &&
      Find(c.library, "nbd_get_size", c.get_size) &&
      Find(c.library, "nbd_is_read_only", c.is_read_only) &&
      Find(c.library, "nbd_can_flush", c.can_flush) && Find(c.library, "nbd_pread", c.pread) &&
      Find(c.library, "nbd_pwrite", c.pwrite) && Find(c.library, "nbd_flush", c.flush) &&
      Find(c.library, "nbd_shutdown", c.shutdown);
  if (!found) return nullptr;
  c.handle = c.create();
  if (c.handle == nullptr) return nullptr;
  return connection;
}

// Standard error, pointed at /dev/null while it lives, so that a server
// started now keeps that: its messages never reach the screen, and where the
// run's standard error was closed, no file the server opens takes its number.
class QuietErrors {
 public:
  QuietErrors() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
    const HostFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.valid()) ::dup2(null.get(), STDERR_FILENO);
  }
  ~QuietErrors() {
    if (saved_.valid()) {
      ::dup2(saved_.get(), STDERR_FILENO);
    } else {
      ::close(STDERR_FILENO);
    }
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  HostFd saved_;
};

}  // namespace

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
  return Connected(std::move(connection), true);
}

DosResult<NbdDisk> NbdDisk::Serve(const std::string& path, std::string_view format, bool writable) {
  std::unique_ptr<Connection> connection = Load();
  if (!connection) return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  Connection& c = *connection;
  // The format named, never probed; the writes through QEMU's cache,
  // written back at each flush.
  std::vector<std::string> words = {"qemu-nbd", "--format=" + std::string(format),
                                    "--cache=writeback", "--discard=ignore"};
  if (!writable) words.push_back("--read-only");
  words.push_back("--");
  words.push_back(path);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int connected = 0;
  {
    const QuietErrors quiet;
    connected = c.connect_socket_activation(c.handle, argv.data());
  }
  if (connected != 0) return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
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
  if (c.pread(c.handle, bytes.data(), bytes.size(), offset, 0) != 0) {
    return DosStatus::Critical(CriticalCondition::kReadFault);
  }
  return DosStatus::Ok();
}

DosStatus NbdDisk::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!writable_) return DosStatus::Critical(CriticalCondition::kWriteProtected);
  if (offset > size_ || bytes.size() > size_ - offset) {
    return DosStatus::Critical(CriticalCondition::kSectorNotFound);
  }
  Connection& c = *connection_;
  if (c.pwrite(c.handle, bytes.data(), bytes.size(), offset, 0) != 0) {
    return DiskWriteFailure(c.get_errno());
  }
  return DosStatus::Ok();
}

DosStatus NbdDisk::Flush() {
  if (!writable_ || !flushes_) return DosStatus::Ok();
  Connection& c = *connection_;
  if (c.flush(c.handle, 0) != 0) return DiskWriteFailure(c.get_errno());
  return DosStatus::Ok();
}

}  // namespace bootline
