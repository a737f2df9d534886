// The terminal settings of the run and the net that puts them back.
//
// For the run the keyboard's terminal is raw (Ctrl-C is the key 3, not a
// signal; no line editing, no echo, no flow control; output unprocessed),
// SIGINT is ignored, and so is SIGPIPE: output to a reader that has gone
// away fails quietly instead of ending the run. If SIGTERM, SIGHUP or SIGQUIT
// end the process, their handlers put the terminal's modes back, write the
// display's restore bytes and let the signal end the process as it would
// have.
#pragma once

#include <termios.h>

#include <string_view>

namespace bootline {

class TerminalModes {
 public:
  /// Raw mode on `keyboard_fd` when it is a terminal (pass -1 for none);
  /// SIGINT and SIGPIPE ignored; the net armed for the ending signals that are not
  /// ignored already. Only one may exist at a time: throws std::logic_error
  /// for a second.
  explicit TerminalModes(int keyboard_fd);
  ~TerminalModes();
  TerminalModes(const TerminalModes&) = delete;
  TerminalModes& operator=(const TerminalModes&) = delete;

  /// The bytes the net writes to standard output should a signal end the
  /// run (at most 511; longer ones are not written). "" writes nothing.
  void SetDisplayRestore(std::string_view bytes);

  /// Puts the terminal modes and the signal dispositions back. Idempotent.
  void Restore();

 private:
  bool active_ = false;
};

}  // namespace bootline
