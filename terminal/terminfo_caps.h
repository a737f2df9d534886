// What the terminal can do, read once from its terminfo entry: the strings
// for drawing and the strings its keys send. This is the program's only
// terminfo reader; everything else works from the plain copy made here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bootline {

/// How a terminal takes colours by their red, green and blue.
enum class DirectColour {
  kNone,
  /// The entry declares RGB: setaf and setab take 0xRRGGBB.
  kTerminfo,
  /// COLORTERM says truecolor or 24bit: ISO 8613-6 colours (SGR 38;2;r;g;b).
  kSgr,
};

/// The answer to a cursor report request that the program reads: CSI row ;
/// column R, both 1-based (terminfo's u6).
inline constexpr std::string_view kCursorReportFormat = "\x1b[%i%d;%dR";

/// One terminal's capabilities. Strings are as terminfo holds them with their
/// padding removed, "" when the terminal lacks the capability; parameterised
/// ones are expanded with ExpandCapability.
struct TerminalCaps {
  std::string cursor_address;        // cup
  std::string cursor_invisible;      // civis
  std::string cursor_normal;         // cnorm
  std::string exit_attributes;       // sgr0
  std::string enter_bold;            // bold
  std::string enter_blink;           // blink
  std::string set_ansi_foreground;   // setaf
  std::string set_ansi_background;   // setab
  std::string set_foreground;        // setf
  std::string set_background;        // setb
  std::string change_scroll_region;  // csr
  std::string save_cursor;           // sc
  std::string restore_cursor;        // rc
  std::string bell;                  // bel
  std::string clear_screen;          // clear
  std::string clr_eol;               // el
  std::string clr_eos;               // ed
  std::string erase_chars;           // ech
  std::string scroll_forward;        // ind
  std::string carriage_return;       // cr
  std::string cursor_down;           // cud1
  std::string parm_down_cursor;      // cud
  std::string cursor_up;             // cuu1
  std::string parm_up_cursor;        // cuu
  std::string cursor_right;          // cuf1
  std::string parm_right_cursor;     // cuf
  std::string cursor_left;           // cub1
  std::string parm_left_cursor;      // cub
  std::string column_address;        // hpa
  std::string row_address;           // vpa
  std::string enter_alt_charset;     // smacs
  std::string exit_alt_charset;      // rmacs
  std::string enable_alt_charset;    // enacs
  std::string alt_charset_pairs;     // acsc
  /// Asks for the cursor's place (u7), where the terminal answers it in the
  /// ECMA-48 form, kCursorReportFormat (u6); else "".
  std::string cursor_report_request;                 // u7
  int colours = 0;                                   // colors; 0 when absent
  int lines = 0;                                     // lines; 0 when absent
  int columns = 0;                                   // cols; 0 when absent
  bool auto_margins = false;                         // am
  bool eat_newline_glitch = false;                   // xenl
  bool back_colour_erase = false;                    // bce
  DirectColour direct_colour = DirectColour::kNone;  // RGB, or set from COLORTERM
  /// The key strings by capability name, for the names of kKeyCapabilities
  /// (key_decoder.h); absent ones left out.
  std::map<std::string, std::string> keys;
};

/// Reads the terminfo entry `name`; nullopt when there is none (an unknown
/// TERM) or the database cannot be read. Never exits the process and leaves
/// no terminal loaded in the library afterwards.
std::optional<TerminalCaps> LoadTerminalCaps(const std::string& name);

/// The terminal can place its cursor anywhere (has cup).
bool HasCursorAddressing(const TerminalCaps& caps);

/// `capability` with its terminfo delay specifications ("$<5>", "$<2*/>")
/// removed; other text, a lone "$" included, kept.
std::string StripPadding(std::string_view capability);

/// `capability` expanded with the parameters (tiparm), padding removed; ""
/// when the capability is absent or cannot be expanded.
std::string ExpandCapability(const std::string& capability, int first, int second = 0);

}  // namespace bootline
