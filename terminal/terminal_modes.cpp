#include "terminal/terminal_modes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace bootline {
namespace {

constexpr std::array kEndingSignals = {SIGTERM, SIGHUP, SIGQUIT};
// Signals that ask the run for something and are answered outside the
// handler: a stop (SIGTSTP), a redraw (SIGCONT, SIGWINCH).
constexpr std::array kJobSignals = {SIGTSTP, SIGCONT, SIGWINCH};

// What a signal handler needs to put the terminal back. A handler can reach
// nothing but static data, so this is the program's one piece of it.
struct SignalNet {
  int keyboard_fd = -1;
  bool has_saved_modes = false;
  termios saved_modes{};
  struct sigaction saved_interrupt {};
  struct sigaction saved_broken_pipe {};
  std::array<struct sigaction, kEndingSignals.size()> saved_ending{};
  std::array<bool, kEndingSignals.size()> caught{};
  std::array<char, 512> display_restore{};
  volatile std::sig_atomic_t display_restore_length = 0;
  std::array<struct sigaction, kJobSignals.size()> saved_job{};
  std::array<bool, kJobSignals.size()> job_caught{};
  volatile std::sig_atomic_t stop_requested = 0;
  volatile std::sig_atomic_t redraw_requested = 0;
  // Copies of the self-pipe's ends, which TerminalModes owns: a job signal
  // writes a byte, so that a wait wakes.
  int wake_read = -1;
  int wake_write = -1;
  bool armed = false;
};

SignalNet net;

// How long an ending signal waits in all for a terminal whose output is
// stopped (XOFF, a reader that does not drain) to take the restore bytes.
constexpr long kGiveBackWaitNanoseconds = 250'000'000;

long NanosecondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
}

// Writes what standard output takes of `bytes` within the give-back wait,
// never blocking in a write: a write the signal interrupted may have been
// waiting for room that never comes. Only async-signal-safe calls; the
// descriptor's flags, which the shell shares, are put back.
void WriteWithinGiveBackWait(const char* bytes, std::size_t length) {
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) < 0) return;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (length > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, length);
    if (written > 0) {
      bytes += written;
      length -= std::size_t(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    const long left = kGiveBackWaitNanoseconds - NanosecondsSince(start);
    if (written == 0 || errno != EAGAIN || left <= 0) break;
    pollfd room{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&room, 1, int(left / 1'000'000) + 1) <= 0) break;
  }
  fcntl(STDOUT_FILENO, F_SETFL, flags);
}

// Gives the terminal back at once, whatever its output does: the modes are
// set without waiting for output to drain, and the restore bytes go out
// only as far as the terminal takes them within the give-back wait.
extern "C" void OnEndingSignal(int signal_number) {
  if (net.has_saved_modes) tcsetattr(net.keyboard_fd, TCSANOW, &net.saved_modes);
  const auto length = static_cast<std::size_t>(net.display_restore_length);
  if (length > 0) WriteWithinGiveBackWait(net.display_restore.data(), length);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

// Only notes what was asked and wakes the wait.
extern "C" void OnJobSignal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGTSTP) {
    net.stop_requested = 1;
  } else {
    net.redraw_requested = 1;
  }
  if (net.wake_write >= 0) {
    [[maybe_unused]] const ssize_t written = write(net.wake_write, "", 1);
  }
  errno = saved_errno;
}

// The ending and the job signals: blocked while the net is put up or down.
sigset_t EndingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  for (const int signal_number : kJobSignals) sigaddset(&set, signal_number);
  return set;
}

void CatchJobSignals(int wake_read, int wake_write) {
  net.wake_read = wake_read;
  net.wake_write = wake_write;
  struct sigaction handler {};
  handler.sa_handler = OnJobSignal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  for (std::size_t index = 0; index < kJobSignals.size(); ++index) {
    // A shell without job control has SIGTSTP ignored: it stays ignored (the
    // signals are blocked while the handlers are set, so none arrives here).
    sigaction(kJobSignals[index], &handler, &net.saved_job[index]);
    net.job_caught[index] = net.saved_job[index].sa_handler != SIG_IGN;
    if (!net.job_caught[index]) sigaction(kJobSignals[index], &net.saved_job[index], nullptr);
  }
}

// At once, never waiting for output to drain: the terminal processes bytes
// as they are written, so nothing already written changes, and a terminal
// whose output is stopped would hold the run here with the ending signals
// blocked.
void SetTerminalModes(const termios& modes) {
  if (net.has_saved_modes) tcsetattr(net.keyboard_fd, TCSANOW, &modes);
}

// `modes` made raw for the run: as cfmakeraw, reads return at least one
// byte with no timer.
termios RawModeOf(termios modes) {
  cfmakeraw(&modes);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  return modes;
}

void EnterRawMode(std::optional<int> keyboard_fd) {
  if (!keyboard_fd) return;
  net.keyboard_fd = *keyboard_fd;
  net.has_saved_modes = tcgetattr(*keyboard_fd, &net.saved_modes) == 0;
  if (!net.has_saved_modes) return;
  const termios raw = RawModeOf(net.saved_modes);
  SetTerminalModes(raw);
}

void CatchEndingSignals() {
  struct sigaction handler {};
  handler.sa_handler = OnEndingSignal;
  handler.sa_mask = EndingSignalSet();
  for (std::size_t index = 0; index < kEndingSignals.size(); ++index) {
    // A signal ignored when the run began (nohup) stays ignored.
    sigaction(kEndingSignals[index], &handler, &net.saved_ending[index]);
    net.caught[index] = net.saved_ending[index].sa_handler != SIG_IGN;
    if (!net.caught[index]) sigaction(kEndingSignals[index], &net.saved_ending[index], nullptr);
  }
}

// SIGINT: the break keys do nothing. SIGPIPE: a write to a reader that has
// gone away fails as a write and is ignored like any failed output; the
// signal would end the run before its files were written and closed.
void IgnoreInterruptAndBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &net.saved_interrupt);
  sigaction(SIGPIPE, &ignore, &net.saved_broken_pipe);
}

}  // namespace

TerminalModes::WakePipe::WakePipe() {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_fd_ = ends[0];
    write_fd_ = ends[1];
  }
}

TerminalModes::WakePipe::~WakePipe() {
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

TerminalModes::TerminalModes(std::optional<int> keyboard_fd) {
  if (net.armed) throw std::logic_error("the terminal modes are already taken");
  net.armed = true;
  active_ = true;
  net.display_restore_length = 0;
  const sigset_t ending = EndingSignalSet();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &ending, &previous);
  EnterRawMode(keyboard_fd);
  IgnoreInterruptAndBrokenPipe();
  CatchEndingSignals();
  wake_.emplace();
  CatchJobSignals(wake_->read_fd(), wake_->write_fd());
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

int TerminalModes::wake_fd() const {
  return active_ ? net.wake_read : -1;
}

bool TerminalModes::SignalRequestsWaiting() const {
  return active_ && (net.stop_requested != 0 || net.redraw_requested != 0);
}

SignalRequests TerminalModes::TakeSignalRequests() {
  if (!active_) return {};
  char drained[64];
  while (net.wake_read >= 0 && read(net.wake_read, drained, sizeof drained) > 0) {
  }
  SignalRequests requests;
  requests.stop = net.stop_requested != 0;
  requests.redraw = net.redraw_requested != 0;
  net.stop_requested = 0;
  net.redraw_requested = 0;
  return requests;
}

void TerminalModes::StopForJobControl(std::string_view give_back) {
  if (!active_) return;
  SetTerminalModes(net.saved_modes);
  if (!give_back.empty()) {
    [[maybe_unused]] const ssize_t written =
        write(STDOUT_FILENO, give_back.data(), give_back.size());
  }
  // Stopped the way SIGTSTP stops a process, so that the shell sees it so.
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  sigaction(SIGTSTP, &stop, &ours);
  raise(SIGTSTP);
  // Here once continued (SIGCONT has asked for a redraw).
  sigaction(SIGTSTP, &ours, nullptr);
  if (net.has_saved_modes) {
    const termios raw = RawModeOf(net.saved_modes);
    SetTerminalModes(raw);
  }
}

TerminalModes::~TerminalModes() {
  Restore();
}

void TerminalModes::SetDisplayRestore(std::string_view bytes) {
  if (!active_) return;
  net.display_restore_length = 0;
  if (bytes.size() >= net.display_restore.size()) return;
  std::memcpy(net.display_restore.data(), bytes.data(), bytes.size());
  net.display_restore_length = static_cast<std::sig_atomic_t>(bytes.size());
}

void TerminalModes::Restore() {
  if (!active_) return;
  active_ = false;
  // An ending signal that comes now waits until everything is back, then
  // ends the process the way it would have without the run.
  const sigset_t ending = EndingSignalSet();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &ending, &previous);
  SetTerminalModes(net.saved_modes);
  for (std::size_t index = 0; index < kEndingSignals.size(); ++index) {
    if (net.caught[index]) sigaction(kEndingSignals[index], &net.saved_ending[index], nullptr);
  }
  for (std::size_t index = 0; index < kJobSignals.size(); ++index) {
    if (net.job_caught[index]) sigaction(kJobSignals[index], &net.saved_job[index], nullptr);
  }
  sigaction(SIGINT, &net.saved_interrupt, nullptr);
  sigaction(SIGPIPE, &net.saved_broken_pipe, nullptr);
  // A stop asked for while the run was not waiting comes now, with the
  // terminal already given back.
  const bool stop_pending = net.stop_requested != 0 && net.job_caught[0];
  wake_.reset();
  net = SignalNet{};
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (stop_pending) raise(SIGTSTP);
}

}  // namespace bootline
