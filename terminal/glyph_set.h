// The PC's glyphs in the terminal's character set: what bytes show the glyph
// of each code page 437 byte, so that none of them is ever a control.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bootline {

/// How one glyph is written.
struct GlyphForm {
  /// The bytes to send: printable characters of the terminal's set.
  std::string bytes;
  /// The bytes are to be sent in the terminal's line-drawing set (between
  /// smacs and rmacs).
  bool line_drawing = false;
};

/// The character set the terminal is taken to use: the locale's
/// (LC_ALL, LC_CTYPE, LANG).
struct Charset {
  /// As nl_langinfo(CODESET) names it: "UTF-8", "ANSI_X3.4-1968", "ISO-8859-1".
  std::string codeset = "UTF-8";
  /// Every character is one byte; 80h to 9Fh are then C1 controls.
  bool single_byte = false;
};

/// The locale's character set, read without changing the process's locale.
/// A locale that cannot be loaded is the C locale.
Charset LocaleCharset();

/// The form of each of the 256 glyphs.
class GlyphSet {
 public:
  /// The glyphs as UTF-8.
  GlyphSet();

  /// The glyphs in `charset`, each in one column: the glyph's own character
  /// where the set has it, it reads back as that character and takes one
  /// column (in a multi-byte set such as EUC-JP, GB18030 or Shift_JIS, as
  /// many bytes as the set gives it; UTF-8 as it is), else the terminal's
  /// line-drawing character for a box, block or other glyph `acs_pairs`
  /// (terminfo acsc) provides, else the set's transliteration (iconv
  /// //TRANSLIT, after the user's locale) where it is one character one
  /// column wide, else an ASCII transliteration of one character that the
  /// set reads back as itself, else "?". Widths are the user's locale's
  /// (wcwidth) when its set is `charset`, as LocaleCharset gives it (a set
  /// named otherwise counts one column a character); with `ambiguous_wide`
  /// (the terminal draws East Asian ambiguous characters two columns wide)
  /// no such character is used. A form never holds a C0 control or DEL, nor
  /// in a single-byte set a byte from 80h to 9Fh.
  static GlyphSet For(const Charset& charset, std::string_view acs_pairs,
                      bool ambiguous_wide = false);

  const GlyphForm& of(std::uint8_t byte) const { return forms_[byte]; }

  /// Some glyph is drawn in the line-drawing set.
  bool uses_line_drawing() const { return uses_line_drawing_; }

 private:
  std::array<GlyphForm, 256> forms_;
  bool uses_line_drawing_ = false;
};

/// The bytes of a code page 437 glyph that is East Asian ambiguous, in the
/// user's locale's set `charset`, where the locale counts it one column:
/// written to the terminal and measured by its cursor, it tells whether the
/// terminal draws such glyphs wide. nullopt where no such glyph would be
/// written (a single-byte set, or every ambiguous glyph is wide already)
/// and where the locale (LC_ALL, LC_CTYPE, LANG) is not a Chinese, Japanese
/// or Korean one, in which terminals draw them narrow unless told otherwise.
std::optional<std::string> AmbiguousWidthProbe(const Charset& charset);

/// The vt100 line-drawing character that stands for `code_point` (U+2500
/// 'q', U+2554 'l', U+2592 'a'), or 0 when there is none.
char LineDrawingFor(char32_t code_point);

/// `bytes` holds nothing a terminal in a set of this kind takes for a
/// control: no C0 byte, no DEL and, when `single_byte`, no C1 byte.
bool PrintableIn(std::string_view bytes, bool single_byte);

}  // namespace bootline
