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
