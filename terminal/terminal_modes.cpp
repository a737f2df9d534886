#include "terminal/terminal_modes.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace bootline {
namespace {

constexpr std::array kEndingSignals = {SIGTERM, SIGHUP, SIGQUIT};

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
  bool armed = false;
};

SignalNet net;

extern "C" void OnEndingSignal(int signal_number) {
  if (net.has_saved_modes) tcsetattr(net.keyboard_fd, TCSANOW, &net.saved_modes);
  const auto length = static_cast<std::size_t>(net.display_restore_length);
  if (length > 0) {
    [[maybe_unused]] const ssize_t written =
        write(STDOUT_FILENO, net.display_restore.data(), length);
  }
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

sigset_t EndingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  return set;
}

// `modes` made raw for the run: as cfmakeraw, reads return at least one
// byte with no timer.
termios RawModeOf(termios modes) {
  cfmakeraw(&modes);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  return modes;
}

void EnterRawMode(int keyboard_fd) {
  net.keyboard_fd = keyboard_fd;
  net.has_saved_modes = keyboard_fd >= 0 && tcgetattr(keyboard_fd, &net.saved_modes) == 0;
  if (!net.has_saved_modes) return;
  const termios raw = RawModeOf(net.saved_modes);
  tcsetattr(keyboard_fd, TCSADRAIN, &raw);
}

void CatchEndingSignals() {
  struct sigaction handler {};
  handler.sa_handler = OnEndingSignal;
  handler.sa_mask = EndingSignalSet();
  for (std::size_t index = 0; index < kEndingSignals.size(); ++index) {
    sigaction(kEndingSignals[index], nullptr, &net.saved_ending[index]);
    // A signal ignored when the run began (nohup) stays ignored.
    net.caught[index] = net.saved_ending[index].sa_handler != SIG_IGN;
    if (net.caught[index]) sigaction(kEndingSignals[index], &handler, nullptr);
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

TerminalModes::TerminalModes(int keyboard_fd) {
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
  sigprocmask(SIG_SETMASK, &previous, nullptr);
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
  if (net.has_saved_modes) tcsetattr(net.keyboard_fd, TCSADRAIN, &net.saved_modes);
  for (std::size_t index = 0; index < kEndingSignals.size(); ++index) {
    if (net.caught[index]) sigaction(kEndingSignals[index], &net.saved_ending[index], nullptr);
  }
  sigaction(SIGINT, &net.saved_interrupt, nullptr);
  sigaction(SIGPIPE, &net.saved_broken_pipe, nullptr);
  net = SignalNet{};
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace bootline
