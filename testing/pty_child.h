// For the tests of the terminal side: runs a piece of code in a child process
// whose standard handles are a fresh pseudo-terminal (its controlling
// terminal), or a pipe where a test wants them redirected, and collects what
// it wrote, what it reported and how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bootline::test {

/// What the parent does each time the child asks for the next step.
struct PtyStep {
  std::string send;  // typed on the terminal
  int signal = 0;    // then sent to the child
  bool hang_up = false;
};

struct PtyOptions {
  int rows = 25;
  int columns = 80;
  std::optional<std::string> term = "xterm-256color";  // nullopt: TERM unset
  std::string locale = "C.UTF-8";                      // LC_ALL: the terminal's set
  std::optional<std::string> piped_input;              // stdin from a pipe
  bool output_to_pipe = false;                         // stdout to a pipe
  std::vector<PtyStep> steps;
};

/// The child's side: reports go back to the parent line by line.
class PtyChild {
 public:
  explicit PtyChild(int report_fd) : report_fd_(report_fd) {}
  void Say(const std::string& line) const {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = write(report_fd_, text.data(), text.size());
  }
  /// Asks the parent for its next step and waits until it is done.
  void Next() const {
    Say("\x01next");
    char ack = 0;
    [[maybe_unused]] const ssize_t got = read(ack_fd, &ack, 1);
  }
  int ack_fd = -1;

 private:
  int report_fd_;
};

struct PtyOutcome {
  std::string output;                // what the child wrote to standard output
  std::vector<std::string> reports;  // its Say lines
  int wait_status = 0;
  termios before{};
  termios after{};
  bool timed_out = false;
  bool exited_normally() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }
};

inline std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

inline bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

namespace pty_detail {

inline void RunChild(const std::function<void(PtyChild&)>& body, const PtyOptions& options,
                     int slave, int report_fd, int ack_fd, int input_fd, int output_fd) {
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  dup2(input_fd >= 0 ? input_fd : slave, STDIN_FILENO);
  dup2(output_fd >= 0 ? output_fd : slave, STDOUT_FILENO);
  dup2(slave, STDERR_FILENO);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  setenv("LC_ALL", options.locale.c_str(), 1);
  if (options.term) {
    setenv("TERM", options.term->c_str(), 1);
  } else {
    unsetenv("TERM");
  }
  PtyChild child(report_fd);
  child.ack_fd = ack_fd;
  try {
    body(child);
  } catch (...) {
    child.Say("exception");
    _exit(98);
  }
  _exit(0);
}

inline bool ReadInto(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t count = read(fd, buffer, sizeof buffer);
  if (count > 0) into.append(buffer, std::size_t(count));
  return count > 0;
}

}  // namespace pty_detail

/// Runs `body` in a child on a new terminal and waits (at most 20 s) for it.
inline PtyOutcome RunOnPty(const std::function<void(PtyChild&)>& body,
                           const PtyOptions& options = {}) {
  PtyOutcome outcome;
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) std::abort();
  tcgetattr(slave, &outcome.before);
  int report[2], ack[2], input[2] = {-1, -1}, output[2] = {-1, -1};
  if (pipe(report) != 0 || pipe(ack) != 0) std::abort();
  if (options.piped_input && pipe(input) != 0) std::abort();
  if (options.output_to_pipe && pipe(output) != 0) std::abort();
  // The child may die before it reads an acknowledgement: no SIGPIPE here.
  struct sigaction ignore_pipe {
  }, saved_pipe{};
  ignore_pipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore_pipe, &saved_pipe);
  const pid_t pid = fork();
  if (pid == 0) {
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    close(master);
    close(report[0]);
    close(ack[1]);
    if (input[1] >= 0) close(input[1]);
    if (output[0] >= 0) close(output[0]);
    pty_detail::RunChild(body, options, slave, report[1], ack[0], input[0], output[1]);
  }
  close(report[1]);
  close(ack[0]);
  if (input[0] >= 0) {
    close(input[0]);
    [[maybe_unused]] const ssize_t written =
        write(input[1], options.piped_input->data(), options.piped_input->size());
    close(input[1]);
  }
  if (output[1] >= 0) close(output[1]);
  const int output_fd = output[0] >= 0 ? output[0] : master;
  std::string reports;
  std::size_t step = 0;
  bool report_open = true;
  bool master_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (report_open) {
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{report[0], POLLIN, 0}, {master_open ? output_fd : -1, POLLIN, 0}};
    poll(fds, 2, 50);
    if ((fds[1].revents & POLLIN) != 0) pty_detail::ReadInto(output_fd, outcome.output);
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    if (!pty_detail::ReadInto(report[0], reports)) report_open = false;
    for (std::size_t end; (end = reports.find('\n')) != std::string::npos;) {
      const std::string line = reports.substr(0, end);
      reports.erase(0, end + 1);
      if (line != "\x01next") {
        outcome.reports.push_back(line);
        continue;
      }
      const PtyStep& action = step < options.steps.size() ? options.steps[step] : PtyStep{};
      ++step;
      if (!action.send.empty()) {
        [[maybe_unused]] const ssize_t written =
            write(master, action.send.data(), action.send.size());
      }
      if (action.signal != 0) kill(pid, action.signal);
      if (action.hang_up) {
        close(master);
        master_open = false;
      }
      [[maybe_unused]] const ssize_t acked = write(ack[1], "k", 1);
    }
  }
  waitpid(pid, &outcome.wait_status, 0);
  sigaction(SIGPIPE, &saved_pipe, nullptr);
  while (master_open) {
    pollfd fd{output_fd, POLLIN, 0};
    if (poll(&fd, 1, 50) <= 0 || !pty_detail::ReadInto(output_fd, outcome.output)) break;
  }
  tcgetattr(slave, &outcome.after);
  if (master_open) close(master);
  close(slave);
  close(report[0]);
  close(ack[1]);
  if (output[0] >= 0) close(output[0]);
  return outcome;
}

}  // namespace bootline::test
