// The terminal settings of the run and the net that puts them back.
//
// Job control is answered outside the signal handlers, which only note what
// was asked and wake the key wait through a pipe: SIGTSTP gives the terminal
// back and stops the process, SIGCONT takes it again, and SIGCONT and
// SIGWINCH make the screen be drawn again.
//
// For the run the keyboard's terminal is raw (Ctrl-C is the key 3, not a
// signal; no line editing, no echo, no flow control; output unprocessed),
// SIGINT is ignored, and so is SIGPIPE: output to a reader that has gone
// away fails quietly instead of ending the run. If SIGTERM, SIGHUP or SIGQUIT
// end the process, their handlers put the terminal's modes back, write as
// much of the display's restore bytes as the terminal takes within a quarter
// of a second (none where its output is stopped) and let the signal end the
// process as it would have, also from inside a write that was waiting.
#pragma once

#include <termios.h>

#include <optional>
#include <string_view>

namespace bootline {

/// What the job-control signals asked for since they were last looked at.
struct SignalRequests {
  /// SIGTSTP: give the terminal back and stop.
  bool stop = false;
  /// SIGWINCH (the window's size changed) or SIGCONT: draw the screen again.
  bool redraw = false;
};

class TerminalModes {
 public:
  /// Raw mode on `keyboard_fd` when it is a terminal (nullopt for no
  /// keyboard); SIGINT and SIGPIPE ignored; the net armed for the ending
  /// signals that are not ignored already. Only one may exist at a time:
  /// throws std::logic_error for a second.
  explicit TerminalModes(std::optional<int> keyboard_fd);
  ~TerminalModes();
  TerminalModes(const TerminalModes&) = delete;
  TerminalModes& operator=(const TerminalModes&) = delete;

  /// The bytes the net writes to standard output should a signal end the
  /// run (at most 511; longer ones are not written). "" writes nothing.
  void SetDisplayRestore(std::string_view bytes);

  /// The descriptor that turns readable when a job-control signal has asked
  /// for something (wait on it beside the keyboard); -1 once restored.
  int wake_fd() const;
  /// What SIGTSTP, SIGCONT and SIGWINCH asked for since the last call; the
  /// handlers only note it, the run answers it here.
  SignalRequests TakeSignalRequests();
  /// Whether a signal asked for something since the last TakeSignalRequests,
  /// looked at without a system call.
  bool SignalRequestsWaiting() const;
  /// Gives the terminal its modes back, writes `give_back` (the display's own
  /// restore bytes) and stops the process as SIGTSTP would; once continued,
  /// makes the keyboard raw again and returns.
  void StopForJobControl(std::string_view give_back);

  /// Puts the terminal modes and the signal dispositions back; a stop asked
  /// for meanwhile then stops the process. Idempotent.
  void Restore();

 private:
  /// The self-pipe a job signal writes a byte into, so that a wait wakes:
  /// both ends closed with the object. Both are -1 when no pipe could be
  /// made; the job signals are then still noted, only not woken for.
  class WakePipe {
   public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }

   private:
    int read_fd_ = -1;
    int write_fd_ = -1;
  };

  bool active_ = false;
  std::optional<WakePipe> wake_;
};

}  // namespace bootline
