#include "terminal/glyph_set.h"

#include <gtest/gtest.h>

#include <string>

#include "terminal/cp437.h"
#include "terminal/terminfo_caps.h"

namespace bootline {
namespace {

std::string AcsOf(const std::string& term) {
  const std::optional<TerminalCaps> caps = LoadTerminalCaps(term);
  EXPECT_TRUE(caps.has_value()) << term;
  return caps ? caps->alt_charset_pairs : "";
}

TEST(GlyphSetTest, Utf8IsTheCodePage437Glyphs) {
  const GlyphSet utf8 = GlyphSet::For({"UTF-8", false}, AcsOf("xterm-256color"));
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::string expected;
    AppendCp437Glyph(expected, static_cast<std::uint8_t>(byte));
    EXPECT_EQ(utf8.of(std::uint8_t(byte)).bytes, expected) << byte;
    EXPECT_FALSE(utf8.of(std::uint8_t(byte)).line_drawing);
  }
  EXPECT_FALSE(utf8.uses_line_drawing());
}

// Every form, in every set and with every terminal's line drawing, is one
// character the terminal shows and never a control.
TEST(GlyphSetTest, NoFormHoldsAControlInAnySet) {
  const Charset sets[] = {{"ANSI_X3.4-1968", true}, {"ISO-8859-1", true}, {"ISO-8859-15", true},
                          {"KOI8-R", true},         {"CP1252", true},     {"ISO-2022-JP", false},
                          {"EUC-JP", false},        {"NO-SUCH-SET", true}};
  for (const Charset& charset : sets) {
    for (const char* term : {"xterm-256color", "screen", "vt100", "dumb"}) {
      const GlyphSet set = GlyphSet::For(charset, AcsOf(term));
      for (unsigned byte = 0; byte < 256; ++byte) {
        const GlyphForm& form = set.of(std::uint8_t(byte));
        ASSERT_FALSE(form.bytes.empty()) << charset.codeset << " " << byte;
        for (const char c : form.bytes) {
          const auto value = static_cast<unsigned char>(c);
          ASSERT_TRUE(value >= 0x20 && value != 0x7F) << charset.codeset << " " << byte;
          ASSERT_FALSE(charset.single_byte && value >= 0x80 && value <= 0x9F)
              << charset.codeset << " " << term << " " << byte;
        }
        if (form.line_drawing) {
          ASSERT_EQ(form.bytes.size(), 1u);
        }
      }
    }
  }
}

TEST(GlyphSetTest, AsciiHasTheLettersAndDrawsTheBoxes) {
  const GlyphSet set = GlyphSet::For({"ANSI_X3.4-1968", true}, AcsOf("xterm-256color"));
  EXPECT_EQ(set.of('A').bytes, "A");
  EXPECT_EQ(set.of(0x20).bytes, " ");
  EXPECT_EQ(set.of(0x00).bytes, " ");
  const std::pair<std::uint8_t, char> boxes[] = {
      {0xB3, 'x'}, {0xC4, 'q'}, {0xDA, 'l'}, {0xBE, 'j'}, {0xCE, 'n'}, {0xB1, 'a'}, {0xDB, 'a'},
  };
  for (const auto& [byte, drawn] : boxes) {
    EXPECT_EQ(set.of(byte).bytes, std::string(1, drawn)) << int(byte);
    EXPECT_TRUE(set.of(byte).line_drawing) << int(byte);
  }
  EXPECT_TRUE(set.uses_line_drawing());
  // Without line drawing (a dumb terminal) a box is a stand-in, in ASCII.
  const GlyphSet plain = GlyphSet::For({"ANSI_X3.4-1968", true}, "");
  EXPECT_FALSE(plain.of(0xBE).line_drawing);
  EXPECT_LT(static_cast<unsigned char>(plain.of(0xBE).bytes[0]), 0x80);
  EXPECT_FALSE(plain.uses_line_drawing());
}

TEST(GlyphSetTest, Latin1HasItsOwnLettersAndNoC1) {
  const GlyphSet set = GlyphSet::For({"ISO-8859-1", true}, AcsOf("xterm-256color"));
  EXPECT_EQ(set.of(0x82).bytes, "\xE9");  // é
  EXPECT_EQ(set.of(0x9B).bytes, "\xA2");  // ¢, not CSI
  EXPECT_EQ(set.of(0xE1).bytes, "\xDF");  // ß
  EXPECT_EQ(set.of(0xF8).bytes, "\xB0");  // ° of its own, not the line-drawing one
  EXPECT_EQ(set.of(0xFF).bytes, "\xA0");  // the no-break blank
  EXPECT_EQ(set.of(0xC4).bytes, "q");
  EXPECT_TRUE(set.of(0xC4).line_drawing);
}

// A glyph the locale's set has is written as that set's character, however
// many bytes it takes, before line drawing: the single-byte sets' bytes
// (KOI8-R's own box glyphs above 9Fh among them), EUC-JP's two- and
// three-byte planes, GB18030's two- and four-byte codes, Shift_JIS's pairs.
// What the set lacks, or has only at a C1 byte, is drawn, or else "?".
TEST(GlyphSetTest, EachSetsOwnCharactersBeforeLineDrawing) {
  struct Case {
    const char* codeset;
    bool single_byte;
    std::uint8_t byte;
    const char* bytes;
    bool line_drawing;
  };
  const Case cases[] = {
      {"KOI8-R", true, 0xBE, "\xAC", false},                // ╛
      {"KOI8-R", true, 0xC4, "q", true},                    // ─ is 80h there, a C1 byte
      {"KOI8-R", true, 0xF8, "f", true},                    // ° is 9Ch
      {"KOI8-R", true, 0xFB, "?", false},                   // √ is 96h, and no line glyph
      {"EUC-JP", false, 0x82, "\x8F\xAB\xB1", false},       // é, JIS X 0212
      {"EUC-JP", false, 0x81, "\x8F\xAB\xE4", false},       // ü
      {"EUC-JP", false, 0x80, "\x8F\xAA\xAE", false},       // Ç
      {"EUC-JP", false, 0xE3, "\xA6\xD0", false},           // π, JIS X 0208
      {"EUC-JP", false, 0xC4, "\xA8\xA1", false},           // ─
      {"EUC-JP", false, 0xBE, "j", true},                   // ╛ is not in EUC-JP
      {"GB18030", false, 0x82, "\xA8\xA6", false},          // é
      {"GB18030", false, 0x01, "\x81\x37\xA8\x32", false},  // ☺
      {"GB18030", false, 0xB0, "\x81\x37\x99\x34", false},  // ░
      {"GB18030", false, 0xBE, "\xA8\x5F", false},          // ╛
      {"SHIFT_JIS", false, 0xE3, "\x83\xCE", false},        // π
      {"SHIFT_JIS", false, 0xC4, "\x84\x9F", false},        // ─
      {"SHIFT_JIS", false, 0xBE, "j", true},
  };
  const std::string acs = AcsOf("xterm-256color");
  for (const Case& c : cases) {
    const GlyphSet set = GlyphSet::For({c.codeset, c.single_byte}, acs);
    const GlyphForm& form = set.of(c.byte);
    EXPECT_EQ(form.bytes, c.bytes) << c.codeset << " " << int(c.byte);
    EXPECT_EQ(form.line_drawing, c.line_drawing) << c.codeset << " " << int(c.byte);
  }
}

TEST(GlyphSetTest, LineDrawingCharacters) {
  EXPECT_EQ(LineDrawingFor(U'\u2500'), 'q');
  EXPECT_EQ(LineDrawingFor(U'\u2554'), 'l');  // a double corner stands in as a single one
  EXPECT_EQ(LineDrawingFor(U'\u2592'), 'a');
  EXPECT_EQ(LineDrawingFor(U'A'), 0);
}

TEST(GlyphSetTest, PrintableInTellsControls) {
  EXPECT_TRUE(PrintableIn("a~ \xA0\xFF", true));
  for (const char* control : {"\x1b", "\x7f", "\x9b", "a\x80", "\x1f"}) {
    EXPECT_FALSE(PrintableIn(control, true)) << int(control[0]);
  }
  EXPECT_TRUE(PrintableIn("\x8E\xA1", false));  // a multibyte set's own lead byte
  EXPECT_FALSE(PrintableIn("\x1b$B", false));
}

}  // namespace
}  // namespace bootline
