/*
 * Copies one terminal's terminfo entry into a TerminalCaps value that outlives the entry.
 * LoadTerminalCaps makes the entry current in curses' global state, ReadLoadedTerminal queries it
 * by capability name, and the entry is then freed, so the lookups work only between those two
 * steps. Strings lose their padding delays on the way in, and an absent capability becomes an
 * empty string, 0 or false. ExpandCapability later fills parameters into the stored strings.
 */
#include "terminal/terminfo_caps.h"

#include <curses.h>
#include <term.h>

// term.h names every capability as a macro; these would rewrite the fields of
// TerminalCaps.
#undef auto_margins
#undef bell
#undef carriage_return
#undef clear_screen
#undef clr_eol
#undef clr_eos
#undef column_address
#undef cursor_down
#undef cursor_left
#undef cursor_right
#undef cursor_up
#undef erase_chars
#undef parm_down_cursor
#undef parm_left_cursor
#undef parm_right_cursor
#undef parm_up_cursor
#undef row_address
#undef scroll_forward
#undef change_scroll_region
#undef columns
#undef cursor_address
#undef cursor_invisible
#undef cursor_normal
#undef eat_newline_glitch
#undef lines
#undef restore_cursor
#undef save_cursor
#undef set_background
#undef set_foreground

#include <cctype>

#include "terminal/key_decoder.h"

namespace bootline {
namespace {

// tigetstr answers (char*)-1 for a name that is not a string capability.
std::string StringCap(const char* name) {
  const char* value = tigetstr(name);
  // Null means the entry lacks the capability. Both failures become an empty string, which the
  // code below tests for.
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return StripPadding(value);
}

int NumberCap(const char* name) {
  const int value = tigetnum(name);
  // tigetnum reports absent or non-numeric names as negative numbers, so 0 stands for "not given".
  return value > 0 ? value : 0;
}

bool FlagCap(const char* name) {
  // tigetflag answers -1 for a name that is not a boolean, so a plain non-zero test would take
  // that as true.
  return tigetflag(name) > 0;
}

TerminalCaps ReadLoadedTerminal() {
  TerminalCaps caps;
  caps.cursor_address = StringCap("cup");
  caps.cursor_invisible = StringCap("civis");
  caps.cursor_normal = StringCap("cnorm");
  caps.exit_attributes = StringCap("sgr0");
  caps.enter_bold = StringCap("bold");
  caps.enter_blink = StringCap("blink");
  caps.set_ansi_foreground = StringCap("setaf");
  caps.set_ansi_background = StringCap("setab");
  caps.set_foreground = StringCap("setf");
  caps.set_background = StringCap("setb");
  caps.change_scroll_region = StringCap("csr");
  caps.save_cursor = StringCap("sc");
  caps.restore_cursor = StringCap("rc");
  caps.bell = StringCap("bel");
  caps.clear_screen = StringCap("clear");
  caps.clr_eol = StringCap("el");
  caps.clr_eos = StringCap("ed");
  caps.erase_chars = StringCap("ech");
  caps.scroll_forward = StringCap("ind");
  caps.carriage_return = StringCap("cr");
  caps.cursor_down = StringCap("cud1");
  caps.parm_down_cursor = StringCap("cud");
  caps.cursor_up = StringCap("cuu1");
  caps.parm_up_cursor = StringCap("cuu");
  caps.cursor_right = StringCap("cuf1");
  caps.parm_right_cursor = StringCap("cuf");
  caps.cursor_left = StringCap("cub1");
  caps.parm_left_cursor = StringCap("cub");
  caps.column_address = StringCap("hpa");
  caps.row_address = StringCap("vpa");
  caps.enter_alt_charset = StringCap("smacs");
  caps.exit_alt_charset = StringCap("rmacs");
  caps.enable_alt_charset = StringCap("enacs");
  caps.alt_charset_pairs = StringCap("acsc");
  // Only the ECMA-48 report (CSI row ; column R) is read back.
  if (StringCap("u6") == kCursorReportFormat) caps.cursor_report_request = StringCap("u7");
  caps.colours = NumberCap("colors");
  caps.lines = NumberCap("lines");
  caps.columns = NumberCap("cols");
  caps.auto_margins = FlagCap("am");
  caps.eat_newline_glitch = FlagCap("xenl");
  caps.back_colour_erase = FlagCap("bce");
  // The flag alone is not enough: without both colour-setting strings direct_colour keeps its
  // default.
  if (FlagCap("RGB") && !caps.set_ansi_foreground.empty() && !caps.set_ansi_background.empty()) {
    caps.direct_colour = DirectColour::kTerminfo;
  }
  for (const KeyCapability& capability : kKeyCapabilities) {
    const std::string name(capability.name);
    std::string sequence = StringCap(name.c_str());
    // Keys the entry lacks get no map element, so no empty sequence is ever stored.
    if (!sequence.empty()) caps.keys.emplace(name, std::move(sequence));
  }
  return caps;
}

// A delay specification: digits with an optional tenth, then '*' and '/'.
std::size_t DelayLength(std::string_view text) {
  if (text.substr(0, 2) != "$<") return 0;
  std::size_t at = 2;
  bool digit_seen = false;
  while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) != 0)) {
    digit_seen = true;
    ++at;
  }
  if (at < text.size() && text[at] == '.') ++at;
  while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) != 0)) ++at;
  while (at < text.size() && (text[at] == '*' || text[at] == '/')) ++at;
  // At least one digit must come before the point, so "$<>" and "$<.5>" are ordinary text, as is a
  // delay cut off before its '>'.
  if (!digit_seen || at >= text.size() || text[at] != '>') return 0;
  return at + 1;
}

}  // namespace

std::optional<TerminalCaps> LoadTerminalCaps(const std::string& name) {
  if (name.empty()) return std::nullopt;
  int status = 0;
  // With a status pointer setupterm reports a missing entry instead of
  // exiting; the descriptor is only used for the window size, which the
  // caller takes itself.
  if (setupterm(name.c_str(), -1, &status) != OK || status != 1) return std::nullopt;
  TerminalCaps caps = ReadLoadedTerminal();
  // Frees the entry setupterm allocated; `caps` holds its own copies by now.
  del_curterm(cur_term);
  return caps;
}

bool HasCursorAddressing(const TerminalCaps& caps) {
  return !caps.cursor_address.empty();
}

std::string StripPadding(std::string_view capability) {
  std::string out;
  out.reserve(capability.size());
  for (std::size_t at = 0; at < capability.size();) {
    // In "ab$<5>c" the delay at 2 is 4 long, so the scan resumes at 6 and the result is "abc".
    const std::size_t delay = DelayLength(capability.substr(at));
    if (delay > 0) {
      at += delay;
    } else {
      // A "$<" that opens no valid delay is kept, one character at a time.
      out.push_back(capability[at++]);
    }
  }
  return out;
}

std::string ExpandCapability(const std::string& capability, int first, int second) {
  if (capability.empty()) return {};
  // Parameters go in the capability's own order, row before column for cup: "\e[%i%p1%d;%p2%dH"
  // with 4 and 9 gives "\e[5;10H", as %i makes both count from 1.
  const char* expanded = tiparm(capability.c_str(), first, second);
  // The result is copied into a string because tiparm's buffer belongs to curses and is reused by
  // later calls.
  return expanded == nullptr ? std::string() : StripPadding(expanded);
}

}  // namespace bootline
