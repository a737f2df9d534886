#include "terminal/pc_console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/cursor_report.h"
#include "terminal/glyph_set.h"
#include "terminal/key_decoder.h"
#include "terminal/paste_marks.h"
#include "terminal/presenter.h"
#include "terminal/standard_output.h"
#include "terminal/terminal_modes.h"
#include "terminal/terminfo_caps.h"

namespace bootline {
namespace {

constexpr int kStandardColumns = 80;
// How long the rest of an escape sequence may take to arrive after its ESC.
constexpr int kSequenceWaitMilliseconds = 50;
// How long the terminal may take to answer a cursor report request.
constexpr int kReportWaitMilliseconds = 300;
// The bytes that come with the key that ends a wait: a paste (or a held key's
// repeats) follows it with gaps shorter than this, as no one types.
constexpr int kBurstGapMilliseconds = 50;
// The most that is waited for them in all, and for the end mark of a
// bracketed paste, which may come in slower pieces.
constexpr int kBurstMilliseconds = 1000;
constexpr int kBracketedPasteMilliseconds = 3000;

TerminalSize SizeOfOutput(const std::optional<TerminalCaps>& caps) {
  winsize window{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_row > 0 && window.ws_col > 0) {
    return {window.ws_row, window.ws_col};
  }
  TerminalSize size;
  if (caps && caps->lines > 0) size.rows = caps->lines;
  if (caps && caps->columns > 0) size.columns = caps->columns;
  return size;
}

// COLORTERM names direct colour for a colour terminal whose entry does not.
bool DirectColourDeclared(const TerminalCaps& caps) {
  const char* colorterm = std::getenv("COLORTERM");
  if (colorterm == nullptr || caps.direct_colour != DirectColour::kNone || caps.colours < 8) {
    return false;
  }
  const std::string_view name = colorterm;
  return name == "truecolor" || name == "24bit";
}

std::optional<TerminalCaps> CapsOfTerm() {
  const char* term = std::getenv("TERM");
  if (term == nullptr) return std::nullopt;
  return LoadTerminalCaps(term);
}

enum class ReadOutcome { kBytes, kNothing, kEnded };

// Reads what the keyboard has within `timeout_ms` into `pending`. A terminal
// that has hung up reads as ended, so that a key wait does not spin.
ReadOutcome ReadKeyboard(std::string& pending, int timeout_ms) {
  pollfd ready{STDIN_FILENO, POLLIN, 0};
  if (poll(&ready, 1, timeout_ms) <= 0) return ReadOutcome::kNothing;
  char buffer[256];
  const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
  if (count > 0) {
    pending.append(buffer, std::size_t(count));
    return ReadOutcome::kBytes;
  }
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return ReadOutcome::kNothing;
  return ReadOutcome::kEnded;
}

int MillisecondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000);
}

// Reads and drops what came with the key that ended a wait and what still
// follows it closely, so that none of it reaches the shell: the rest of a
// paste, bracketed (up to its end mark) or not, typed by no one. `seen` holds
// what was read and not yet decoded.
void SwallowBurst(std::string_view seen, PasteMarks marks) {
  marks = ScanPasteMarks(std::move(marks), seen);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const int limit = marks.open ? kBracketedPasteMilliseconds : kBurstMilliseconds;
    const int left = limit - MillisecondsSince(start);
    if (left <= 0) break;
    std::string bytes;
    const ReadOutcome outcome =
        ReadKeyboard(bytes, marks.open ? left : std::min(left, kBurstGapMilliseconds));
    if (outcome != ReadOutcome::kBytes) break;
    marks = ScanPasteMarks(std::move(marks), bytes);
  }
  tcflush(STDIN_FILENO, TCIFLUSH);
}

KeyPoll ReadRedirectedByte() {
  for (;;) {
    char byte = 0;
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count == 1) return {.key = std::string(1, byte), .input_ended = false};
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      poll(&ready, 1, -1);
      continue;
    }
    // The end of the input, or input that cannot be read.
    return {.key = "", .input_ended = true};
  }
}

// A line as a terminal without cursor addressing can show it: the bell rings
// instead of standing in the line, a tab moves to the next of columns 9, 17,
// 25 and so on, CR and LF end a line; every other byte is its glyph.
std::string PlainText(std::string_view text, const GlyphSet& glyphs) {
  std::string out;
  int column = 1;
  for (const char c : text) {
    if (c == '\a') continue;
    if (c == '\t') {
      const int stop = NextTabStop(column);
      out.append(std::size_t(stop - column), ' ');
      column = stop;
    } else if (c == '\r' || c == '\n') {
      out += "\r\n";
      column = 1;
    } else {
      out += glyphs.of(std::uint8_t(c)).bytes;
      ++column;
    }
  }
  return out + "\r\n";
}

}  // namespace

struct PcConsole::State {
  bool output_redirected = false;
  bool input_redirected = false;
  std::optional<TerminalCaps> caps;
  bool plain = true;
  // The glyphs in the locale's character set, with the terminal's line
  // drawing where it is drawn.
  GlyphSet glyphs;
  KeyTable keys;
  PresenterState presenter;
  bool display_touched = false;
  // The grid and cursor last presented, drawn again after a resize or a stop.
  std::optional<TextGrid> shown;
  CursorPosition shown_cursor;
  std::string pending;
  // What the keyboard's bytes told of bracketed pastes, up to those in
  // `pending`.
  PasteMarks paste_marks;
  // A key was taken from the keyboard: the run's end swallows what came
  // with it.
  bool key_taken = false;
  // Cursor report requests whose answers have not come: one that comes late
  // is taken out of the keys (it would read as F3).
  int reports_awaited = 0;
  bool keyboard_ended = false;
  std::optional<TerminalModes> modes;
  bool ended = false;
};

PcConsole::PcConsole() : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.output_redirected = isatty(STDOUT_FILENO) == 0;
  state.input_redirected = isatty(STDIN_FILENO) == 0;
  if (!state.output_redirected) {
    state.caps = CapsOfTerm();
    state.plain = !state.caps || !HasCursorAddressing(*state.caps);
    if (state.caps) {
      state.keys = KeyTableFrom(state.caps->keys);
      if (DirectColourDeclared(*state.caps)) state.caps->direct_colour = DirectColour::kSgr;
    }
  }
  const std::optional<int> keyboard =
      state.input_redirected ? std::nullopt : std::optional<int>(STDIN_FILENO);
  // Before the glyphs: the probe's answers are read from the raw keyboard.
  state.modes.emplace(keyboard);
  if (!state.output_redirected) {
    const std::string acs = state.caps && !state.plain ? state.caps->alt_charset_pairs : "";
    const Charset charset = LocaleCharset();
    const bool ambiguous_wide = !state.plain && AmbiguousGlyphsDrawnWide(charset);
    state.glyphs = GlyphSet::For(charset, acs, ambiguous_wide);
  }
}

PcConsole::~PcConsole() {
  End();
}

bool PcConsole::output_redirected() const {
  return state_->output_redirected;
}
bool PcConsole::input_redirected() const {
  return state_->input_redirected;
}
int PcConsole::columns() const {
  return kStandardColumns;
}
bool PcConsole::plain_display() const {
  return !state_->output_redirected && state_->plain;
}

void PcConsole::Present(const TextGrid& grid, CursorPosition cursor) {
  State& state = *state_;
  if (state.output_redirected || state.plain || state.ended) return;
  state.shown = grid;
  state.shown_cursor = cursor;
  Draw();
}

namespace {

// Takes the first answer to a cursor report request out of the pending
// bytes, when one is due.
std::optional<CursorPosition> TakeCursorReport(std::string& pending, int& reports_awaited) {
  if (reports_awaited == 0) return std::nullopt;
  const std::optional<CursorReport> report = FindCursorReport(pending);
  if (!report) return std::nullopt;
  pending.erase(report->start, report->length);
  --reports_awaited;
  return report->position;
}

}  // namespace

bool PcConsole::CanAskCursorPosition() const {
  const State& state = *state_;
  // An answer still due from an earlier request would be taken for a new one.
  return !state.input_redirected && !state.keyboard_ended && state.caps &&
         !state.caps->cursor_report_request.empty() && state.reports_awaited == 0;
}

std::vector<CursorPosition> PcConsole::AskCursorPositions(std::string_view bytes, int reports) {
  State& state = *state_;
  std::vector<CursorPosition> answers;
  if (!CanAskCursorPosition() || !WriteStandardOutput(bytes)) return answers;
  state.reports_awaited += reports;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (int(answers.size()) < reports) {
    if (const auto position = TakeCursorReport(state.pending, state.reports_awaited)) {
      answers.push_back(*position);
      continue;
    }
    const int left = kReportWaitMilliseconds - MillisecondsSince(start);
    if (left <= 0) break;
    if (ReadKeyboard(state.pending, left) == ReadOutcome::kEnded) {
      state.keyboard_ended = true;
      break;
    }
  }
  return answers;
}

std::optional<CursorPosition> PcConsole::AskCursorPosition() {
  if (!CanAskCursorPosition()) return std::nullopt;
  const std::vector<CursorPosition> answers =
      AskCursorPositions(state_->caps->cursor_report_request, 1);
  if (answers.empty()) return std::nullopt;
  return answers.front();
}

bool PcConsole::AmbiguousGlyphsDrawnWide(const Charset& charset) {
  const std::optional<std::string> probe = AmbiguousWidthProbe(charset);
  if (!probe || !CanAskCursorPosition()) return false;
  const TerminalCaps& caps = *state_->caps;
  if (caps.save_cursor.empty() || caps.restore_cursor.empty() || caps.clr_eol.empty()) return false;
  const std::string& ask = caps.cursor_report_request;
  const std::vector<CursorPosition> answers = AskCursorPositions(
      caps.save_cursor + ask + *probe + ask + caps.restore_cursor + caps.clr_eol, 2);
  return answers.size() != 2 || answers[1].row != answers[0].row ||
         answers[1].column - answers[0].column != 1;
}

void PcConsole::ReturnPulledLines(TerminalSize size) {
  State& state = *state_;
  const PresenterState& presenter = state.presenter;
  const int grown = size.rows - presenter.drawn_size.rows;
  if (presenter.shown.empty() || grown <= 0 || !presenter.terminal_cursor) return;
  const CursorPosition left_at = *presenter.terminal_cursor;
  const std::optional<CursorPosition> now = AskCursorPosition();
  if (!now) return;
  // The terminal moved the picture down by as many lines as it brought back.
  const int pulled = now->row - left_at.row;
  if (pulled <= 0 || pulled > grown) return;
  WriteStandardOutput(RenderReturnPulledLines(*state.caps, state.presenter, size, pulled));
}

void PcConsole::Draw() {
  State& state = *state_;
  const TextGrid& grid = *state.shown;
  const CursorPosition cursor = state.shown_cursor;
  const TerminalSize size = SizeOfOutput(state.caps);
  ReturnPulledLines(size);
  state.modes->SetDisplayRestore(
      RenderSignalRestore(*state.caps, size, state.glyphs.uses_line_drawing()));
  state.display_touched = true;
  WriteStandardOutput(
      RenderPresent(*state.caps, state.presenter, grid, cursor, size, state.glyphs));
}

void PcConsole::PlainLine(std::string_view text) {
  WriteStandardOutput(PlainText(text, state_->glyphs));
}

void PcConsole::Bell() {
  const State& state = *state_;
  if (state.output_redirected) return;
  // A terminal with no entry (TERM unset or unknown) is still a terminal, and
  // BEL is the bell every one of them rings.
  WriteStandardOutput(state.caps ? std::string_view(state.caps->bell) : "\a");
}

void PcConsole::ConsoleOutput(std::string_view bytes) {
  WriteStandardOutput(bytes);
  ForgetCursor(state_->presenter);
}

KeyPoll PcConsole::PollKey() {
  State& state = *state_;
  if (state.input_redirected) return ReadRedirectedByte();
  if (ReadKeyboard(state.pending, 0) == ReadOutcome::kEnded) state.keyboard_ended = true;
  while (TakeCursorReport(state.pending, state.reports_awaited)) {
  }
  while (!state.pending.empty()) {
    // The marks are counted as bytes are decoded, so that those still
    // pending are counted once, at the end.
    DecodedKey decoded = DecodeKey(state.pending, state.keys, MoreBytes::kMayFollow);
    while (decoded.status == DecodeStatus::kIncomplete) {
      const MoreBytes more =
          ReadKeyboard(state.pending, kSequenceWaitMilliseconds) == ReadOutcome::kBytes
              ? MoreBytes::kMayFollow
              : MoreBytes::kNoMore;
      decoded = DecodeKey(state.pending, state.keys, more);
    }
    state.paste_marks = ScanPasteMarks(std::move(state.paste_marks),
                                       std::string_view(state.pending).substr(0, decoded.consumed));
    state.pending.erase(0, decoded.consumed);
    if (!decoded.key.empty()) {
      state.key_taken = true;
      return {.key = decoded.key, .input_ended = false};
    }
  }
  return {.key = "", .input_ended = state.keyboard_ended};
}

void PcConsole::WaitForInput() {
  State& state = *state_;
  if (state.input_redirected || !state.pending.empty() || state.keyboard_ended) return;
  pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {state.modes->wake_fd(), POLLIN, 0}};
  while (poll(ready, 2, -1) < 0 && errno == EINTR) {
  }
  AnswerSignals();
}

void PcConsole::AnswerSignals() {
  State& state = *state_;
  const SignalRequests requests = state.modes->TakeSignalRequests();
  const bool drawn = state.display_touched && state.shown && !state.ended;
  if (requests.stop) {
    const std::string give_back =
        drawn ? RenderEnd(*state.caps, state.presenter, SizeOfOutput(state.caps)) : "";
    state.modes->StopForJobControl(give_back);
    // Whatever ran meanwhile may have changed the whole terminal.
    DrawAgain(state.presenter);
  }
  if ((requests.stop || requests.redraw) && drawn) Draw();
}

void PcConsole::FlushKeyboard() {
  State& state = *state_;
  state.paste_marks = ScanPasteMarks(std::move(state.paste_marks), state.pending);
  state.pending.clear();
  if (!state.input_redirected) tcflush(STDIN_FILENO, TCIFLUSH);
}

void PcConsole::Pause(std::chrono::milliseconds length) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  timespec remaining{static_cast<time_t>(seconds.count()),
                     static_cast<long>(std::chrono::nanoseconds(length - seconds).count())};
  while (nanosleep(&remaining, &remaining) < 0 && errno == EINTR) {
  }
}

void PcConsole::WriteCause(std::string_view cause) {
  std::string line = "bootline: ";
  line.append(cause).append(1, '\n');
  WriteStandardError(line);
}

void PcConsole::End() {
  State& state = *state_;
  if (state.ended) return;
  // A stop asked for during the file work is answered before the end.
  if (state.modes->SignalRequestsWaiting()) AnswerSignals();
  state.ended = true;
  if (state.key_taken && !state.keyboard_ended) {
    SwallowBurst(state.pending, std::move(state.paste_marks));
    state.pending.clear();
  }
  if (state.display_touched) {
    WriteStandardOutput(RenderEnd(*state.caps, state.presenter, SizeOfOutput(state.caps)));
  }
  state.modes->Restore();
}

}  // namespace bootline
