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
#include <optional>
#include <string_view>
#include <vector>

#include "terminal/console_device.h"
#include "terminal/glyph_set.h"
#include "terminal/presenter.h"

namespace bootline {

class PcConsole final : public ConsoleDevice {
 public:
  /// Takes stock of the standard handles and of the terminal (TERM through
  /// terminfo) and switches break checking off.
  PcConsole();
  ~PcConsole() override;
  PcConsole(const PcConsole&) = delete;
  PcConsole& operator=(const PcConsole&) = delete;

  bool output_redirected() const override;
  bool input_redirected() const override;
  /// 80 on a terminal of any width: the window is a view onto the screen.
  int columns() const override;
  /// A dumb terminal, TERM unset or unknown.
  bool plain_display() const override;

  /// Draws what changed in `grid` since the last call in one write, and
  /// leaves the hidden terminal cursor at `cursor`. Does nothing when output
  /// is redirected.
  void Present(const TextGrid& grid, CursorPosition cursor) override;
  /// The line's bytes as their code page 437 glyphs in the locale's
  /// character set (never a control character; the bell rings, tabs and line
  /// ends act), then CR LF.
  void PlainLine(std::string_view text) override;
  void Bell() override;
  void ConsoleOutput(std::string_view bytes) override;

  KeyPoll PollKey() override;
  void WaitForInput() override;
  void FlushKeyboard() override;
  void Pause(std::chrono::milliseconds length) override;

  /// The cursor shown (at the console's cursor when the screen was drawn and
  /// nothing was written past it since), the scrolling region set back to
  /// the whole screen, the terminal modes and SIGINT put back. The
  /// destructor calls it.
  void End() override;
  void WriteCause(std::string_view cause) override;

 private:
  // Draws the grid last presented at the window's present size.
  void Draw();
  // Where the terminal says its cursor is, asked with a bounded wait;
  // nullopt when it cannot be asked or does not answer in time. Keys typed
  // meanwhile stay pending.
  std::optional<CursorPosition> AskCursorPosition();
  // The terminal can be asked where its cursor is, and no answer is due.
  bool CanAskCursorPosition() const;
  // Writes `bytes`, which ask for `reports` cursor reports, and returns the
  // answers that came within the bounded wait, in order.
  std::vector<CursorPosition> AskCursorPositions(std::string_view bytes, int reports);
  // Whether the terminal draws the locale's East Asian ambiguous glyphs two
  // columns wide: a probe glyph written between two cursor reports, then
  // taken away (the cursor put back, the rest of its line erased). Where it
  // is asked and does not answer in time, taken as wide; where it cannot be
  // asked, or no glyph needs asking about, as narrow.
  bool AmbiguousGlyphsDrawnWide(const Charset& charset);
  // In a window grown taller than the last draw: the lines the terminal
  // brought back from its scrollback above the picture sent back there.
  void ReturnPulledLines(TerminalSize size);
  // Answers what the job-control signals asked for: a stop (the terminal
  // given back, then taken again and drawn anew) or a redraw.
  void AnswerSignals();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bootline
