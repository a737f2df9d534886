#include "dos/disk/qemu_server.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Everything the child needs, made before the fork: after it the child
// only calls what is safe between fork and exec (no allocation, no lock).
struct Prepared {
  std::string program;
  std::vector<std::string> words;
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  /// The entry of `environment` whose digits the child writes: its own pid.
  std::size_t listen_pid = 0;
  HostFd null;
};

constexpr std::string_view kListenPid = "LISTEN_PID=";
constexpr std::size_t kPidDigits = 20;

// The qemu-nbd that PATH finds, as execvp would; empty where there is none.
std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = folders.find(':');
    std::string candidate(colon == 0 ? std::string_view(".") : folders.substr(0, colon));
    candidate.push_back('/');
    candidate.append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    folders.remove_prefix(colon + 1);
  }
}

bool Prepare(Prepared& p, const std::string& path, std::string_view format, bool writable) {
  p.program = FindProgram("qemu-nbd");
  if (p.program.empty()) return false;
  p.words = {"qemu-nbd", "--format=" + std::string(format), "--cache=writeback",
             "--discard=ignore"};
  if (!writable) p.words.push_back("--read-only");
  p.words.push_back("--");
  p.words.push_back(path);
  for (std::string& word : p.words) p.argv.push_back(word.data());
  p.argv.push_back(nullptr);
  // The run's environment but for socket activation's own variables, which
  // say what the server is given.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("LISTEN_PID=") || variable.starts_with("LISTEN_FDS=") ||
        variable.starts_with("LISTEN_FDNAMES=")) {
      continue;
    }
    p.environment.emplace_back(variable);
  }
  p.environment.emplace_back("LISTEN_FDS=1");
  p.listen_pid = p.environment.size();
  p.environment.push_back(std::string(kListenPid) + std::string(kPidDigits, '\0'));
  for (std::string& variable : p.environment) p.envp.push_back(variable.data());
  p.envp.push_back(nullptr);
  p.null = HostFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  return p.null.valid();
}

// `value` in decimal at `out`, ended by a zero byte, with no allocation.
void WriteDecimal(char* out, pid_t value) {
  char digits[kPidDigits];
  std::size_t count = 0;
  auto rest = std::uint64_t(value);
  do {
    digits[count++] = char('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 && count < kPidDigits - 1);
  for (std::size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = '\0';
}

// In the child: the server's descriptors, signals and environment, then
// the server. Never returns.
[[noreturn]] void BecomeServer(Prepared& p, int listening, int turn, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP}) {
    ::sigaction(signal, &default_action, nullptr);
  }
  if (::dup2(p.null.get(), STDIN_FILENO) < 0 || ::dup2(p.null.get(), STDOUT_FILENO) < 0 ||
      ::dup2(p.null.get(), STDERR_FILENO) < 0) {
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
  WriteDecimal(p.environment[p.listen_pid].data() + kListenPid.size(), ::getpid());
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  ::_exit(127);
}

}  // namespace

DosResult<QemuServer> StartQemuServer(const std::string& path, std::string_view format,
                                      bool writable, int turn) {
  Prepared prepared;
  if (!Prepare(prepared, path, format, writable)) {
    return {{}, DosStatus::Critical(CriticalCondition::kUnknownMedia)};
  }
  HostFd listening;
  QemuServer server;
  if (!ListenAndConnect(listening, server.connection)) {
    return {{}, DosStatus::Critical(CriticalCondition::kGeneralFailure)};
  }
  const pid_t parent = ::getpid();
  server.pid = ::fork();
  if (server.pid < 0) return {{}, DosStatus::Critical(CriticalCondition::kGeneralFailure)};
  if (server.pid == 0) BecomeServer(prepared, listening.get(), turn, parent);
  return {std::move(server), DosStatus::Ok()};
}

namespace {

// Whether `server` ended within `bound`, reaped then.
bool Reaped(pid_t server, int pidfd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    const pid_t done = ::waitpid(server, nullptr, WNOHANG);
    if (done == server || (done < 0 && errno == ECHILD)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd ready{pidfd, POLLIN, 0};
      ::poll(&ready, 1, int(left.count()) + 1);
    } else {
      ::usleep(2000);
    }
  }
}

}  // namespace

void EndQemuServer(pid_t server, std::chrono::milliseconds bound) {
  if (server <= 0) return;
  // The server's descriptor tells when it ends, without a pause between looks.
  const HostFd pidfd(int(::syscall(SYS_pidfd_open, server, 0)));
  ::kill(server, SIGTERM);
  if (Reaped(server, pidfd.get(), bound)) return;
  ::kill(server, SIGKILL);
  (void)Reaped(server, pidfd.get(), bound);
}

}  // namespace bootline
