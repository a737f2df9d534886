#include "terminal/glyph_set.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <wchar.h>

#include <optional>
#include <string_view>
#include <utility>

#include "terminal/cp437.h"
#include "terminal/east_asian_width.h"

namespace bootline {
namespace {

struct LineDrawing {
  char32_t code_point;
  char character;
};

// The box and block glyphs, and the few others the vt100 set has. Double and
// mixed lines stand in as single ones; the shades and half blocks as the
// nearest of the checker board, the board and the full block.
constexpr LineDrawing kLineDrawing[] = {
    {0x2500, 'q'}, {0x2502, 'x'}, {0x250C, 'l'}, {0x2510, 'k'}, {0x2514, 'm'}, {0x2518, 'j'},
    {0x251C, 't'}, {0x2524, 'u'}, {0x252C, 'w'}, {0x2534, 'v'}, {0x253C, 'n'}, {0x2550, 'q'},
    {0x2551, 'x'}, {0x2552, 'l'}, {0x2553, 'l'}, {0x2554, 'l'}, {0x2555, 'k'}, {0x2556, 'k'},
    {0x2557, 'k'}, {0x2558, 'm'}, {0x2559, 'm'}, {0x255A, 'm'}, {0x255B, 'j'}, {0x255C, 'j'},
    {0x255D, 'j'}, {0x255E, 't'}, {0x255F, 't'}, {0x2560, 't'}, {0x2561, 'u'}, {0x2562, 'u'},
    {0x2563, 'u'}, {0x2564, 'w'}, {0x2565, 'w'}, {0x2566, 'w'}, {0x2567, 'v'}, {0x2568, 'v'},
    {0x2569, 'v'}, {0x256A, 'n'}, {0x256B, 'n'}, {0x256C, 'n'}, {0x2591, 'h'}, {0x2592, 'a'},
    {0x2593, 'a'}, {0x2588, '0'}, {0x2584, '0'}, {0x2580, '0'}, {0x258C, '0'}, {0x2590, '0'},
    {0x00B0, 'f'}, {0x00B1, 'g'}, {0x00B7, '~'}, {0x2219, '~'}, {0x2264, 'y'}, {0x2265, 'z'},
    {0x03C0, '{'}, {0x00A3, '}'}, {0x2190, ','}, {0x2192, '+'}, {0x2191, '-'}, {0x2193, '.'},
    {0x2666, '`'},
};

// The terminal's character for vt100 line-drawing character `wanted`, from
// terminfo's acsc pairs; 0 when the terminal has none. The board and the
// full block, which many terminals lack, fall back to the checker board.
char TerminalLineDrawing(std::string_view pairs, char wanted) {
  for (std::size_t at = 0; at + 1 < pairs.size(); at += 2) {
    if (pairs[at] == wanted) return pairs[at + 1];
  }
  return wanted == 'h' || wanted == '0' ? TerminalLineDrawing(pairs, 'a') : 0;
}

// One iconv conversion between two sets, closed when it goes.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : handle_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // `in` converted whole, with the shift back to the initial state a
  // stateful set needs; nullopt when the other set has no such characters
  // or `in` is not whole characters of this one.
  std::optional<std::string> Convert(std::string in) {
    if (!ok()) return std::nullopt;
    char out[32];
    char* in_at = in.data();
    char* out_at = out;
    std::size_t in_left = in.size();
    std::size_t out_left = sizeof out;
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(handle_, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1) ||
        iconv(handle_, nullptr, nullptr, &out_at, &out_left) == static_cast<std::size_t>(-1) ||
        in_left != 0) {
      return std::nullopt;
    }
    return std::string(out, std::size_t(out_at - out));
  }

 private:
  iconv_t handle_;
};

constexpr const char* kUtf32 = "UTF-32LE";

std::string Utf32Of(char32_t code_point) {
  std::string bytes(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((code_point >> (8 * i)) & 0xFF);
  return bytes;
}

// The one character that UTF-32 `bytes` hold; nullopt when they hold more
// or fewer.
std::optional<char32_t> OnlyCodePoint(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->size() != 4) return std::nullopt;
  char32_t code_point = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    code_point |= char32_t(static_cast<unsigned char>((*bytes)[i])) << (8 * i);
  }
  return code_point;
}

// The user's locale for LC_CTYPE, made current for this thread while it
// lives (the transliteration follows it), the process's left alone.
class UserCtype {
 public:
  UserCtype() : locale_(newlocale(LC_CTYPE_MASK, "", nullptr)) {
    if (locale_ == nullptr) locale_ = newlocale(LC_CTYPE_MASK, "C", nullptr);
    if (locale_ != nullptr) previous_ = uselocale(locale_);
  }
  ~UserCtype() {
    if (locale_ == nullptr) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  UserCtype(const UserCtype&) = delete;
  UserCtype& operator=(const UserCtype&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

// `bytes` is one character of the thread's locale that takes one column.
bool OneColumnInLocale(const std::string& bytes) {
  mbstate_t state{};
  wchar_t wide = 0;
  const std::size_t length = mbrtowc(&wide, bytes.data(), bytes.size(), &state);
  return length == bytes.size() && wcwidth(wide) == 1;
}

// How wide the terminal draws a character.
struct Widths {
  // The thread's locale is the set's, so that its widths are those a
  // terminal in it goes by; else every character counts as one column.
  bool from_locale = false;
  // The terminal draws East Asian ambiguous characters two columns wide.
  bool ambiguous_wide = false;
};

// The character `bytes` (whose code point is `code_point`) takes one column.
bool OneColumn(const std::string& bytes, char32_t code_point, const Widths& widths) {
  if (widths.ambiguous_wide && EastAsianAmbiguous(code_point)) return false;
  return !widths.from_locale || OneColumnInLocale(bytes);
}

// The glyph's own character in the set: `bytes` are printable there, read
// back as that one character, whatever their length (a single-byte set's
// byte, EUC-JP's three bytes for e acute, GB18030's four), and take one
// column: a CJK locale counts its characters of two bytes (and in EUC-JP
// those of three) as two columns, and terminals draw them so.
bool OwnCharacter(const std::optional<std::string>& bytes, char32_t code_point,
                  const Charset& charset, Converter& back, const Widths& widths) {
  if (!bytes || bytes->empty() || !PrintableIn(*bytes, charset.single_byte)) return false;
  if (charset.single_byte && bytes->size() != 1) return false;
  return OnlyCodePoint(back.Convert(*bytes)) == code_point && OneColumn(*bytes, code_point, widths);
}

// A stand-in (a transliteration) can take a cell: one printable character of
// the set that takes one column and reads back as a character that stands
// for the glyph, as its ASCII transliteration tells: a conversion that loses
// the glyph for another character (EUC-JP gives the yen sign as 5Ch, which
// it reads back as a backslash) is no stand-in.
bool FitsAsStandIn(const std::optional<std::string>& bytes, char32_t code_point,
                   const Charset& charset, Converter& back, Converter& ascii,
                   const Widths& widths) {
  if (!bytes || bytes->empty() || !PrintableIn(*bytes, charset.single_byte)) return false;
  if (charset.single_byte && bytes->size() != 1) return false;
  const std::optional<char32_t> read_back = OnlyCodePoint(back.Convert(*bytes));
  if (!read_back || !OneColumn(*bytes, *read_back, widths)) return false;
  const std::optional<std::string> meant = ascii.Convert(Utf32Of(code_point));
  return meant && ascii.Convert(Utf32Of(*read_back)) == meant;
}

// An ASCII stand-in (an ASCII transliteration of one character) can take a
// cell: the set reads its byte back as that same character (Shift_JIS reads
// 5Ch as a yen sign and 7Eh as an overline).
bool FitsAsAsciiStandIn(const std::optional<std::string>& bytes, Converter& back) {
  if (!bytes || bytes->size() != 1 || !PrintableIn(*bytes, true)) return false;
  const auto byte = static_cast<unsigned char>((*bytes)[0]);
  return byte < 0x80 && OnlyCodePoint(back.Convert(*bytes)) == char32_t(byte);
}

}  // namespace

Charset LocaleCharset() {
  const UserCtype user;
  Charset charset;
  charset.codeset = nl_langinfo(CODESET);
  charset.single_byte = MB_CUR_MAX == 1;
  return charset;
}

GlyphSet::GlyphSet() {
  for (unsigned byte = 0; byte < 256; ++byte) {
    AppendCp437Glyph(forms_[byte].bytes, static_cast<std::uint8_t>(byte));
  }
}

GlyphSet GlyphSet::For(const Charset& charset, std::string_view acs_pairs, bool ambiguous_wide) {
  GlyphSet set;
  if (charset.codeset == "UTF-8" && !ambiguous_wide) return set;
  const UserCtype user;
  const Widths widths{charset.codeset == nl_langinfo(CODESET), ambiguous_wide};
  Converter exact(charset.codeset, kUtf32);
  Converter near(charset.codeset + "//TRANSLIT", kUtf32);
  Converter ascii("ASCII//TRANSLIT", kUtf32);
  Converter back(kUtf32, charset.codeset);
  for (unsigned byte = 0; byte < 256; ++byte) {
    const char32_t code_point = Cp437CodePoint(static_cast<std::uint8_t>(byte));
    GlyphForm& form = set.forms_[byte];
    form = {"?", false};
    if (std::optional<std::string> own = exact.Convert(Utf32Of(code_point));
        OwnCharacter(own, code_point, charset, back, widths)) {
      form = {std::move(*own), false};
      continue;
    }
    const char wanted = LineDrawingFor(code_point);
    const char drawn = wanted != 0 ? TerminalLineDrawing(acs_pairs, wanted) : 0;
    if (drawn > 0x20 && drawn < 0x7F) {
      form = {std::string(1, drawn), true};
      set.uses_line_drawing_ = true;
      continue;
    }
    if (std::optional<std::string> stand_in = near.Convert(Utf32Of(code_point));
        FitsAsStandIn(stand_in, code_point, charset, back, ascii, widths)) {
      form = {std::move(*stand_in), false};
      continue;
    }
    if (std::optional<std::string> stand_in = ascii.Convert(Utf32Of(code_point));
        FitsAsAsciiStandIn(stand_in, back)) {
      form = {std::move(*stand_in), false};
    }
  }
  return set;
}

// The locale's language is Chinese, Japanese or Korean, by the name LC_ALL,
// LC_CTYPE or LANG gives it: terminals draw ambiguous characters wide in
// such locales (some by default).
bool EastAsianLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view locale = value;
    return locale.starts_with("ja") || locale.starts_with("ko") || locale.starts_with("zh");
  }
  return false;
}

std::optional<std::string> AmbiguousWidthProbe(const Charset& charset) {
  const UserCtype user;
  if (MB_CUR_MAX == 1 || charset.codeset != nl_langinfo(CODESET) || !EastAsianLocale())
    return std::nullopt;
  Converter exact(charset.codeset, kUtf32);
  Converter back(kUtf32, charset.codeset);
  const Widths widths{true, false};
  for (unsigned byte = 0x80; byte < 256; ++byte) {
    const char32_t code_point = Cp437CodePoint(static_cast<std::uint8_t>(byte));
    if (!EastAsianAmbiguous(code_point)) continue;
    if (std::optional<std::string> own = exact.Convert(Utf32Of(code_point));
        OwnCharacter(own, code_point, charset, back, widths)) {
      return own;
    }
  }
  return std::nullopt;
}

char LineDrawingFor(char32_t code_point) {
  for (const LineDrawing& entry : kLineDrawing) {
    if (entry.code_point == code_point) return entry.character;
  }
  return 0;
}

bool PrintableIn(std::string_view bytes, bool single_byte) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || (single_byte && byte >= 0x80 && byte <= 0x9F)) return false;
  }
  return true;
}

}  // namespace bootline
