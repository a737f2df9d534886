#include "dos/disk/qemu_server.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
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
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "dos/disk/disk_errors.h"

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
  /// The server's standard error, and the run's end of it.
  HostFd messages_write;
  HostFd messages_read;
  /// Where the child tells why it could not become the server: a pipe that
  /// closes at the exec.
  HostFd start_write;
  HostFd start_read;
  /// The run's life, as the keeper sees it: the run holds the writing end,
  /// which goes when the run does.
  HostFd alive_write;
  HostFd alive_read;
};

// What the child writes on the start pipe when a step fails: the step, as
// an index of kSteps, and its errno.
struct StartFailure {
  int step = 0;
  int error = 0;
};

constexpr const char* kSteps[] = {"dup2", "fcntl F_DUPFD", "execve", "fork"};
constexpr int kDupStep = 0;
constexpr int kMoveStep = 1;
constexpr int kExecStep = 2;
constexpr int kForkStep = 3;
constexpr int kLastStep = kForkStep;

// How often the keeper asks a server that is to end to end.
constexpr std::chrono::milliseconds kEndAgain{100};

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

// Everything the child needs; a refusal where something cannot be made.
DosStatus Prepare(Prepared& p, const std::string& path, std::string_view format, bool writable) {
  p.program = FindProgram("qemu-nbd");
  if (p.program.empty()) {
    return DosStatus::Critical(CriticalCondition::kUnknownMedia)
        .Because("qemu-nbd is not installed (Debian package qemu-utils)");
  }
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
  if (!p.null.valid()) {
    return DosStatus::Critical(CriticalCondition::kGeneralFailure)
        .Because(FailedCall("open /dev/null", errno));
  }
  for (auto [read, write] :
       {std::pair{&p.messages_read, &p.messages_write}, std::pair{&p.start_read, &p.start_write},
        std::pair{&p.alive_read, &p.alive_write}}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return DosStatus::Critical(CriticalCondition::kGeneralFailure)
          .Because(FailedCall("pipe2", errno));
    }
    *read = HostFd(ends[0]);
    *write = HostFd(ends[1]);
  }
  return DosStatus::Ok();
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

// In the child: tells the run which step failed, and ends.
[[noreturn]] void FailStart(int start, int step) {
  const StartFailure failure{step, errno};
  (void)!::write(start, &failure, sizeof failure);
  ::_exit(127);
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
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP}) {
    ::sigaction(signal, &default_action, nullptr);
  }
  // A message written after the run has gone meets a pipe no one reads:
  // a failed write, not the end of a server that is writing back what it
  // holds.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  const int start = p.start_write.get();
  if (::dup2(p.null.get(), STDIN_FILENO) < 0 || ::dup2(p.null.get(), STDOUT_FILENO) < 0 ||
      ::dup2(p.messages_write.get(), STDERR_FILENO) < 0) {
    FailStart(start, kDupStep);
  }
  // The listening socket where socket activation passes it, and the turn
  // beside it, each first moved out of the other's way; neither closes at
  // the exec.
  constexpr int kListening = 3;
  constexpr int kTurn = 4;
  constexpr int kAbove = 10;
  const int listening_above = ::fcntl(listening, F_DUPFD, kAbove);
  const int turn_above = ::fcntl(turn, F_DUPFD, kAbove);
  if (listening_above < 0 || turn_above < 0) FailStart(start, kMoveStep);
  if (::dup2(listening_above, kListening) < 0 || ::dup2(turn_above, kTurn) < 0) {
    FailStart(start, kDupStep);
  }
  ::close(listening_above);
  ::close(turn_above);
  WriteDecimal(p.environment[p.listen_pid].data() + kListenPid.size(), ::getpid());
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  FailStart(start, kExecStep);
}

// Milliseconds on the monotonic clock, as the keeper may read it.
std::int64_t NowMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Ends the keeper as the server ended: with its exit status, or by its
// signal.
[[noreturn]] void EndAsServerDid(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// In the first child, the keeper: starts the server as its own child and
// outlives the run only as long as the server. When the run goes (its end
// of the alive pipe closes) or asks the server to end (SIGTERM to the
// keeper), the keeper asks the server to end every tenth of a second, since
// qemu-nbd loses a SIGTERM that comes while it starts, and kills it once
// `bound` has passed; then ends as the server did. Only calls that are safe
// between fork and exec: no allocation, no lock. Never returns.
[[noreturn]] void KeepServer(Prepared& p, int listening, int turn, pid_t run,
                             std::chrono::milliseconds bound) {
  // The signals that would end or stop the keeper are taken when it looks.
  sigset_t asked;
  sigemptyset(&asked);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&asked, signal);
  }
  ::sigprocmask(SIG_BLOCK, &asked, nullptr);
  p.alive_write = HostFd();
  const pid_t keeper = ::getpid();
  const pid_t server = ::fork();
  if (server < 0) FailStart(p.start_write.get(), kForkStep);
  if (server == 0) BecomeServer(p, listening, turn, keeper);
  // The keeper holds nothing of the run's or the server's but the alive
  // pipe: the server alone answers the connection, holds the turn and
  // writes the messages, and the run sees each close when the server goes.
  (void)::dup2(p.null.get(), STDIN_FILENO);
  (void)::dup2(p.null.get(), STDOUT_FILENO);
  (void)::dup2(p.null.get(), STDERR_FILENO);
  const int alive = p.alive_read.get();
  ::close_range(3, unsigned(alive) - 1, 0);
  ::close_range(unsigned(alive) + 1, ~0U, 0);
  const HostFd signals(::signalfd(-1, &asked, SFD_CLOEXEC));
  const HostFd server_end(int(::syscall(SYS_pidfd_open, server, 0)));
  std::int64_t ending_since = -1;
  if (::getppid() != run) ending_since = NowMilliseconds();
  for (;;) {
    int status = 0;
    if (::waitpid(server, &status, WNOHANG) == server) EndAsServerDid(status);
    if (ending_since >= 0) {
      const bool past = NowMilliseconds() - ending_since >= bound.count();
      ::kill(server, past ? SIGKILL : SIGTERM);
    }
    pollfd ready[3] = {{server_end.get(), POLLIN, 0},
                       {signals.get(), POLLIN, 0},
                       {ending_since < 0 ? alive : -1, POLLIN, 0}};
    const bool can_wait = server_end.valid() && signals.valid();
    const int timeout = ending_since >= 0 || !can_wait ? int(kEndAgain.count()) : -1;
    if (::poll(ready, 3, timeout) <= 0) continue;
    if ((ready[1].revents & POLLIN) != 0) {
      signalfd_siginfo taken{};
      (void)!::read(signals.get(), &taken, sizeof taken);
      if (ending_since < 0 && taken.ssi_signo != unsigned(SIGTSTP) &&
          taken.ssi_signo != unsigned(SIGTTIN) && taken.ssi_signo != unsigned(SIGTTOU)) {
        ending_since = NowMilliseconds();
      }
    }
    if (ending_since < 0 && (ready[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ending_since = NowMilliseconds();
    }
  }
}

// How a child ended, from its wait status.
std::string EndOf(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// What the child said on the start pipe, once it has run the server (the
// pipe closed at the exec) or failed, for `bound` at most: nullopt for a
// server that runs.
std::optional<StartFailure> StartOutcome(int start, std::chrono::milliseconds bound) {
  pollfd ready{start, POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, int(std::min<std::int64_t>(bound.count(), 60'000)));
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return std::nullopt;
  StartFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(start, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got != ssize_t(sizeof failure)) return std::nullopt;
  return failure;
}

}  // namespace

DosResult<QemuServer> StartQemuServer(const std::string& path, std::string_view format,
                                      bool writable, int turn, std::chrono::milliseconds bound,
                                      std::chrono::milliseconds end_bound) {
  Prepared prepared;
  if (const DosStatus prepared_status = Prepare(prepared, path, format, writable);
      !prepared_status.ok()) {
    return {{}, prepared_status};
  }
  HostFd listening;
  QemuServer server;
  if (!ListenAndConnect(listening, server.connection)) {
    return {{},
            DosStatus::Critical(CriticalCondition::kGeneralFailure)
                .Because(FailedCall("the server's socket", errno))};
  }
  const pid_t parent = ::getpid();
  server.pid = ::fork();
  if (server.pid < 0) {
    return {
        {},
        DosStatus::Critical(CriticalCondition::kGeneralFailure).Because(FailedCall("fork", errno))};
  }
  // The keeper kills a server that will not end well inside the bound the
  // run gives the keeper's own end.
  if (server.pid == 0) KeepServer(prepared, listening.get(), turn, parent, end_bound / 2);
  // The children's ends go with them; the run keeps its own.
  prepared.messages_write = HostFd();
  prepared.start_write = HostFd();
  prepared.alive_read = HostFd();
  server.alive = std::move(prepared.alive_write);
  server.messages = MessageTail(std::move(prepared.messages_read));
  const std::optional<StartFailure> failed = StartOutcome(prepared.start_read.get(), bound);
  if (!failed) return {std::move(server), DosStatus::Ok()};
  int status = 0;
  while (::waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int step = failed->step >= 0 && failed->step <= kLastStep ? failed->step : kExecStep;
  std::string call = kSteps[step];
  if (step == kExecStep) call += " " + prepared.program;
  return {{},
          DosStatus::Critical(CriticalCondition::kUnknownMedia)
              .Because("qemu-nbd cannot be started: " + FailedCall(call, failed->error))};
}

namespace {

// Whether `server` ended within `bound`, reaped then, with its wait status
// in `status` (none where another reaped it); its messages are read
// meanwhile, so that it never waits on a full pipe while it ends.
bool Reaped(pid_t server, int pidfd, MessageTail& messages, std::chrono::milliseconds bound,
            std::optional<int>& status) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    messages.Drain();
    int wait_status = 0;
    const pid_t done = ::waitpid(server, &wait_status, WNOHANG);
    if (done == server) status = wait_status;
    if (done == server || (done < 0 && errno == ECHILD)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int timeout = int(std::min<std::int64_t>(left.count() + 1, 60'000));
    pollfd ready[2] = {{pidfd, POLLIN, 0}, {messages.fd(), POLLIN, 0}};
    if (pidfd >= 0) {
      ::poll(ready, messages.fd() >= 0 ? 2 : 1, timeout);
    } else if (messages.fd() >= 0) {
      // No pidfd (an older kernel): the pipe's end, once the server has
      // closed it, and short pauses after that.
      ::poll(&ready[1], 1, std::min(timeout, 2));
    } else {
      ::usleep(2000);
    }
  }
}

// The server's descriptor tells when it ends, without a pause between looks.
HostFd PidFd(pid_t server) {
  return HostFd(int(::syscall(SYS_pidfd_open, server, 0)));
}

}  // namespace

std::string AwaitQemuServerEnd(pid_t& server, MessageTail& messages,
                               std::chrono::milliseconds bound) {
  if (server <= 0) return {};
  const HostFd pidfd = PidFd(server);
  std::optional<int> status;
  if (!Reaped(server, pidfd.get(), messages, bound, status)) return {};
  server = -1;
  // What it wrote before it ended, all of it by now, unless a child of its
  // own keeps the pipe.
  messages.Drain();
  return status ? EndOf(*status) : "";
}

void EndQemuServer(pid_t server, MessageTail& messages, std::chrono::milliseconds bound) {
  if (server <= 0) return;
  const HostFd pidfd = PidFd(server);
  std::optional<int> status;
  ::kill(server, SIGTERM);
  if (Reaped(server, pidfd.get(), messages, bound, status)) return;
  ::kill(server, SIGKILL);
  (void)Reaped(server, pidfd.get(), messages, bound, status);
}

}  // namespace bootline
