// The PC display and keyboard as the console operations use them: an
// interface, so that the screen model and the ends of a run can be tested
// over a recording double as well as over the real terminal (PcConsole).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "terminal/pc_screen.h"

namespace bootline {

/// What a key poll found.
struct KeyPoll {
  /// "" when no key is waiting; one character for an ordinary key; "\0" and
  /// the PC scan code for an extended key.
  std::string key;
  /// Redirected input has no more bytes, or the terminal has hung up.
  bool input_ended = false;
};

class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;

  /// Standard output is not a terminal (a file, a pipe or another device).
  virtual bool output_redirected() const = 0;
  /// Standard input is not a terminal.
  virtual bool input_redirected() const = 0;
  /// The display's column count C: 80 on a terminal, 80 when output is
  /// redirected.
  virtual int columns() const = 0;
  /// Standard output is a terminal without cursor addressing: lines are
  /// written plainly (PlainLine) instead of drawn (Present).
  virtual bool plain_display() const = 0;

  /// Shows `grid` with the hidden cursor at `cursor`, drawing only what
  /// changed. Does nothing when output is redirected.
  virtual void Present(const TextGrid& grid, CursorPosition cursor) = 0;
  /// On a plain display: the line's bytes as a terminal without cursor
  /// addressing can show them, then CR LF.
  virtual void PlainLine(std::string_view text) = 0;
  /// Sounds the bell.
  virtual void Bell() = 0;
  /// DOS console output: the bytes go to standard output as they are.
  virtual void ConsoleOutput(std::string_view bytes) = 0;

  /// Never waits on a terminal; with redirected input reads one byte,
  /// waiting for it if need be.
  virtual KeyPoll PollKey() = 0;
  /// Waits, without using the processor, until input can be read (or the
  /// display must be drawn again: a resize, a continue after a stop).
  virtual void WaitForInput() = 0;
  /// Empties the keyboard buffer.
  virtual void FlushKeyboard() = 0;
  /// Sleeps for a short fixed pause.
  virtual void Pause(std::chrono::milliseconds length) = 0;

  /// The end of the run: the cursor shown, the terminal given back. Safe to
  /// call more than once.
  virtual void End() = 0;
  /// After the end: why the run failed, as one line on standard error,
  /// "bootline: " in front of it.
  virtual void WriteCause(std::string_view cause) = 0;
};

}  // namespace bootline
