#include "dos/disk/qemu_server.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bootline {
namespace {

// A listening socket with the run's connection queued, and that connection.
// The socket's name is abstract (it goes with the socket, whatever ends the
// run) and random, and the socket queues one connection: the run's connect
// succeeds only where nobody's came first, and none can come after it.
bool ListenAndConnect(HostFd& listening, HostFd& connection) {
  std::uint8_t random[16];
  if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = std::string(1, '\0') + "bootline-qemu-nbd-";
  for (const std::uint8_t byte : random) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 15];
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
  listening = HostFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  connection = HostFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return listening.valid() && connection.valid() && ::bind(listening.get(), raw, size) == 0 &&
         ::listen(listening.get(), 0) == 0 && ::connect(connection.get(), raw, size) == 0 &&
         ::fcntl(connection.get(), F_SETFL, 0) == 0;
}

// In the child: the server's descriptors, signals and environment, then
// the server. Never returns.
[[noreturn]] void BecomeServer(int listening, int turn, pid_t parent, std::vector<char*>& argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(signal, SIG_DFL);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  // The listening socket where socket activation passes it, and the turn
  // beside it, each first moved out of the other's way; neither closes at
  // the exec.
  constexpr int kListening = 3;
  constexpr int kTurn = 4;
  constexpr int kAbove = 10;
  const int listening_above = ::fcntl(listening, F_DUPFD, kAbove);
  const int turn_above = ::fcntl(turn, F_DUPFD, kAbove);
  if (listening_above < 0 || turn_above < 0 || ::dup2(listening_above, kListening) < 0 ||
      ::dup2(turn_above, kTurn) < 0) {
    ::_exit(127);
  }
  ::close(listening_above);
  ::close(turn_above);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::unsetenv("LISTEN_FDNAMES");
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

DosResult<QemuServer> StartQemuServer(const std::string& path, std::string_view format,
                                      bool writable, int turn) {
  std::vector<std::string> words = {"qemu-nbd", "--format=" + std::string(format),
                                    "--cache=writeback", "--discard=ignore"};
  if (!writable) words.push_back("--read-only");
  words.push_back("--");
  words.push_back(path);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  HostFd listening;
  QemuServer server;
  if (!ListenAndConnect(listening, server.connection)) {
    return {{}, DosStatus::Critical(CriticalCondition::kGeneralFailure)};
  }
  const pid_t parent = ::getpid();
  server.pid = ::fork();
  if (server.pid < 0) return {{}, DosStatus::Critical(CriticalCondition::kGeneralFailure)};
  if (server.pid == 0) BecomeServer(listening.get(), turn, parent, argv);
  return {std::move(server), DosStatus::Ok()};
}

void EndQemuServer(pid_t server) {
  if (server <= 0) return;
  ::kill(server, SIGTERM);
  while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace bootline
