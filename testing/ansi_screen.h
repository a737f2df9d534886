// For the tests of the display: a small model of an ANSI terminal (xterm,
// the Linux console, tmux, cons25) that takes the bytes the program sends and
// shows what the screen would hold. Erases fill in the pen's colours (as a
// terminal with bce does); a line feed on the bottom row scrolls the screen
// and keeps the line that leaves it (`history`), and a clear may keep the
// window's lines too, as some terminals do (Clears); SO/SI and ESC ( 0 switch
// to the vt100 line-drawing set. Anything it does not know, a control byte in
// the text above all, is recorded as a fault.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/pc_screen.h"
#include "terminal/presenter.h"

namespace bootline::test {

struct ShownCell {
  char32_t glyph = U' ';
  Pen pen;
  int writes = 0;
};

/// How the terminal wraps after its last column: when the next character
/// comes (xterm, the Linux console) or at once (an old vt100 clone).
enum class Wrap { kDelayed, kImmediate };

/// What an erase of the display does to the history: nothing (xterm, tmux
/// with a blank window); the whole window's rows are scrolled into it first
/// on an erase of the whole display, ESC [ 2 J (VTE); or on that and on an
/// erase to the end from the top left corner, ESC [ J at row 1, column 1
/// (GNU screen).
enum class Clears { kKeepNothing, kKeepTheWindow, kKeepTheWindowFromHome };

class AnsiScreen {
 public:
  AnsiScreen(int rows, int columns, Wrap wrap = Wrap::kDelayed,
             Clears clears = Clears::kKeepNothing)
      : rows_(rows),
        columns_(columns),
        delayed_wrap_(wrap == Wrap::kDelayed),
        clears_(clears),
        cells_(std::size_t(rows * columns)) {
    region_bottom = rows;
  }

  const ShownCell& at(int row, int column) const { return cells_[IndexOf(row, column)]; }

  void Feed(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) at = Step(bytes, at);
  }

  CursorPosition cursor;
  bool cursor_visible = true;
  Pen pen;
  int region_top = 1;
  int region_bottom = 0;
  int colour_changes = 0;  // SGR sequences that set a colour
  int bells = 0;
  int line_ends = 0;  // CR and LF seen
  int scrolls = 0;
  int erases = 0;  // el, ed and ech
  std::vector<std::string> faults;
  /// The rows scrolled off the top, oldest first.
  std::vector<std::vector<ShownCell>> history;

 private:
  // Cells are held row by row from 0; rows and columns count from 1.
  std::size_t IndexOf(int row, int column) const {
    return std::size_t((row - 1) * columns_ + (column - 1));
  }

  std::size_t Step(std::string_view bytes, std::size_t at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte == 0x1B) return Escape(bytes, at);
    if (byte == 0x0E || byte == 0x0F) return shifted_ = byte == 0x0E, at + 1;
    if (byte == 0x07) return ++bells, at + 1;
    if (byte == 0x08)
      return cursor.column = std::max(1, std::min(cursor.column, columns_) - 1), at + 1;
    if (byte == 0x0D) return ++line_ends, cursor.column = 1, at + 1;
    if (byte == 0x0A) return ++line_ends, LineFeed(), at + 1;
    if (byte < 0x20 || byte == 0x7F) return Fault("control byte", byte), at + 1;
    return Text(bytes, at);
  }

  std::size_t Escape(std::string_view bytes, std::size_t at) {
    if (at + 1 >= bytes.size()) return Fault("lone ESC", 0), at + 1;
    const char kind = bytes[at + 1];
    if (kind == '7') return saved_ = cursor, at + 2;
    if (kind == '8') return cursor = saved_, at + 2;
    if (kind == 'M') {  // reverse index: up a row (from the top it would scroll back)
      if (cursor.row == region_top) Fault("reverse scroll", 0);
      cursor.row = std::max(1, cursor.row - 1);
      return at + 2;
    }
    if ((kind == '(' || kind == ')') && at + 2 < bytes.size()) {
      (kind == '(' ? g0_drawing_ : g1_drawing_) = bytes[at + 2] == '0';
      return at + 3;
    }
    if (kind != '[') return Fault("escape", static_cast<unsigned char>(kind)), at + 2;
    std::size_t end = at + 2;
    while (end < bytes.size() && bytes[end] >= 0x30 && bytes[end] <= 0x3F) ++end;
    if (end >= bytes.size()) return Fault("cut CSI", 0), end;
    Csi(std::string(bytes.substr(at + 2, end - at - 2)), bytes[end]);
    return end + 1;
  }

  static std::vector<int> Numbers(const std::string& parameters) {
    std::vector<int> numbers{0};
    for (const char c : parameters) {
      if (c == ';') {
        numbers.push_back(0);
      } else if (c >= '0' && c <= '9') {
        numbers.back() = numbers.back() * 10 + (c - '0');
      }
    }
    return numbers;
  }

  void Csi(const std::string& parameters, char final_byte) {
    const std::vector<int> n = Numbers(parameters);
    if (!parameters.empty() && (parameters[0] == '?' || parameters[0] == '=')) {
      if (parameters == "?25" && final_byte == 'l') cursor_visible = false;
      if (parameters == "?25" && final_byte == 'h') cursor_visible = true;
      if (parameters == "=0" && final_byte == 'C') cursor_visible = true;
      return;
    }
    if (final_byte == 'H') {
      cursor = {std::max(1, n[0]), n.size() > 1 ? std::max(1, n[1]) : 1};
      if (cursor.row > rows_ || cursor.column > columns_) Fault("cursor off screen", 0);
    } else if (final_byte == 'A' || final_byte == 'B') {
      const int count = std::max(1, n[0]);
      cursor.row = std::clamp(cursor.row + (final_byte == 'B' ? count : -count), 1, rows_);
      cursor.column = std::min(cursor.column, columns_);
    } else if (final_byte == 'C' || final_byte == 'D') {
      const int count = std::max(1, n[0]);
      const int from = std::min(cursor.column, columns_);
      cursor.column = std::clamp(from + (final_byte == 'C' ? count : -count), 1, columns_);
    } else if (final_byte == 'G') {
      cursor.column = std::clamp(n[0], 1, columns_);
    } else if (final_byte == 'd') {
      cursor.row = std::clamp(n[0], 1, rows_);
    } else if (final_byte == 'K' && n[0] == 0) {
      Erase(cursor.row, std::min(cursor.column, columns_), columns_);
    } else if (final_byte == 'J' && (n[0] == 0 || n[0] == 2)) {
      const bool from_home = n[0] == 0 && cursor == CursorPosition{1, 1};
      if ((clears_ == Clears::kKeepTheWindow && n[0] == 2) ||
          (clears_ == Clears::kKeepTheWindowFromHome && (n[0] == 2 || from_home))) {
        KeepTheWindow();
      }
      if (n[0] == 0) Erase(cursor.row, std::min(cursor.column, columns_), columns_);
      for (int row = n[0] == 0 ? cursor.row + 1 : 1; row <= rows_; ++row) Erase(row, 1, columns_);
    } else if (final_byte == 'X') {
      const int from = std::min(cursor.column, columns_);
      Erase(cursor.row, from, std::min(columns_, from + std::max(1, n[0]) - 1));
    } else if (final_byte == 'r') {
      region_top = std::max(1, n[0]);
      region_bottom = n.size() > 1 && n[1] > 0 ? n[1] : rows_;
      cursor = {1, 1};
    } else if (final_byte == 'h' || final_byte == 'l') {
      // ANSI modes (screen's cnorm sets 34): nothing shown changes.
    } else if (final_byte == 'm') {
      Sgr(n);
    } else {
      Fault("CSI final", static_cast<unsigned char>(final_byte));
    }
  }

  void Sgr(const std::vector<int>& n) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      const int p = n[i];
      if (p == 0)
        pen = Pen{};
      else if (p == 1)
        pen.bold = true;
      else if (p == 5)
        pen.blink = true;
      else if (p >= 30 && p <= 37)
        pen.foreground = p - 30, ++colour_changes;
      else if (p >= 40 && p <= 47)
        pen.background = p - 40, ++colour_changes;
      else if (p >= 90 && p <= 97)
        pen.foreground = p - 90 + 8, ++colour_changes;
      else if (p >= 100 && p <= 107)
        pen.background = p - 100 + 8, ++colour_changes;
      else if ((p == 38 || p == 48) && i + 2 < n.size() && n[i + 1] == 5) {
        (p == 38 ? pen.foreground : pen.background) = n[i + 2];
        ++colour_changes;
        i += 2;
      } else {
        Fault("SGR", static_cast<unsigned char>(p));
      }
    }
  }

  std::size_t Text(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t glyph = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length && at + i < bytes.size(); ++i) {
      glyph = (glyph << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
    }
    if (glyph >= 0x80 && glyph <= 0x9F) Fault("C1 control", static_cast<unsigned char>(glyph));
    Place((shifted_ ? g1_drawing_ : g0_drawing_) ? LineDrawingGlyph(glyph) : glyph);
    return at + length;
  }

  void Place(char32_t glyph) {
    if (cursor.column > columns_) {
      cursor.column = 1;
      LineFeed();
    }
    ShownCell& cell = cells_[IndexOf(cursor.row, cursor.column)];
    cell.glyph = glyph;
    cell.pen = pen;
    ++cell.writes;
    ++cursor.column;
    if (!delayed_wrap_ && cursor.column > columns_) {
      cursor.column = 1;
      LineFeed();
    }
  }

  // The vt100 line-drawing set's glyphs for the characters the presenter
  // uses; others stand as they are.
  static char32_t LineDrawingGlyph(char32_t c) {
    constexpr std::string_view kFrom = "qxlkmjtuwvnha0fg~yz{},+-.`";
    constexpr char32_t kTo[] = {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C,
                                0x2524, 0x252C, 0x2534, 0x253C, 0x2591, 0x2592, 0x2588,
                                0x00B0, 0x00B1, 0x00B7, 0x2264, 0x2265, 0x03C0, 0x00A3,
                                0x2190, 0x2192, 0x2191, 0x2193, 0x25C6};
    const std::size_t at = c < 0x80 ? kFrom.find(static_cast<char>(c)) : std::string_view::npos;
    return at == std::string_view::npos ? c : kTo[at];
  }

  void Erase(int row, int first, int last) {
    ++erases;
    for (int column = first; column <= last; ++column) {
      ShownCell& cell = cells_[IndexOf(row, column)];
      cell.glyph = U' ';
      cell.pen = pen;
    }
  }

  void KeepTheWindow() {
    for (int row = 1; row <= rows_; ++row) {
      const auto first = cells_.begin() + std::ptrdiff_t(IndexOf(row, 1));
      history.emplace_back(first, first + columns_);
    }
  }

  void LineFeed() {
    if (cursor.row == region_bottom) {
      ++scrolls;
      const auto first = cells_.begin() + std::ptrdiff_t(IndexOf(region_top, 1));
      const auto end = cells_.begin() + std::ptrdiff_t(IndexOf(region_bottom, columns_) + 1);
      if (region_top == 1) history.emplace_back(first, first + columns_);
      std::move(first + columns_, end, first);
      std::fill(end - columns_, end, ShownCell{});
    } else if (cursor.row < rows_) {
      ++cursor.row;
    }
  }

  void Fault(const char* what, unsigned value) {
    faults.push_back(std::string(what) + " " + std::to_string(value));
  }

  int rows_;
  int columns_;
  bool delayed_wrap_;
  Clears clears_;
  std::vector<ShownCell> cells_;
  CursorPosition saved_;
  bool shifted_ = false;
  bool g0_drawing_ = false;
  bool g1_drawing_ = false;
};

}  // namespace bootline::test
