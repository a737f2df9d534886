// The PC display and keyboard, and the standard handles, on the terminal that
// the program runs in.
//
// PcConsole is made once at the start of the run and ends it: its constructor
// takes stock of standard input and output, switches break checking off
// (Ctrl-C becomes the key 3, SIGINT is ignored; SIGPIPE too, so that output to
// a reader that has gone away is a failed write) and puts a terminal keyboard
// in raw mode; End() and the destructor give every setting back. A net of
// signal handlers does the same if SIGTERM, SIGHUP or SIGQUIT end the process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "terminal/pc_screen.h"

namespace bootline {

/// What a key poll found.
struct KeyPoll {
  /// "" when no key is waiting; one character for an ordinary key; "\0" and
  /// the PC scan code for an extended key.
  std::string key;
  /// Redirected input has no more bytes.
  bool input_ended = false;
};

class PcConsole {
 public:
  /// Takes stock of the standard handles and of the terminal (TERM through
  /// terminfo) and switches break checking off.
  PcConsole();
  ~PcConsole();
  PcConsole(const PcConsole&) = delete;
  PcConsole& operator=(const PcConsole&) = delete;

  /// Standard output is not a terminal (a file, a pipe or another device).
  bool output_redirected() const;
  /// Standard input is not a terminal.
  bool input_redirected() const;
  /// The display's column count C: 80 on a terminal at least 80 wide, else
  /// its width; 80 when output is redirected.
  int columns() const;

  /// Standard output is a terminal without cursor addressing (a dumb
  /// terminal, TERM unset or unknown): lines are written plainly.
  bool plain_display() const;

  /// Draws what changed in `grid` since the last call in one write, and
  /// leaves the hidden terminal cursor at `cursor`. Does nothing when output
  /// is redirected.
  void Present(const TextGrid& grid, CursorPosition cursor);
  /// On a plain display: the line's bytes as their code page 437 glyphs in
  /// UTF-8 (never a control character), then CR LF.
  void PlainLine(std::string_view text);
  /// Sounds the bell.
  void Bell();
  /// DOS console output: the bytes go to standard output as they are.
  void ConsoleOutput(std::string_view bytes);

  /// Never waits on a terminal; with redirected input reads one byte,
  /// waiting for it if need be.
  KeyPoll PollKey();
  /// Waits, without using the processor, until input can be read.
  void WaitForInput();
  /// Empties the keyboard buffer.
  void FlushKeyboard();
  /// Sleeps for a short fixed pause.
  void Pause(std::chrono::milliseconds length);

  /// The end of the run: the cursor shown (at the console's cursor when the
  /// screen was drawn and nothing was written past it since), the scrolling
  /// region set back to the whole screen, the terminal modes and SIGINT put
  /// back. Safe to call more than once; the destructor calls it.
  void End();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bootline
