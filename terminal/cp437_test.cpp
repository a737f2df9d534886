/*
 * Checks the PC character set in both directions: from byte to code point and UTF-8, and from a
 * typed code point back to its byte. Chosen glyphs are compared one by one, while loops over the
 * byte range check the rules that must hold for each value.
 */
#include "terminal/cp437.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace bootline {
namespace {

std::string Cp437ToUtf8(std::string_view bytes) {
  std::string out;
  for (const char byte : bytes) AppendCp437Glyph(out, static_cast<std::uint8_t>(byte));
  return out;
}

TEST(Cp437Test, PicturesAndLettersOfThePcCharacterSet) {
  struct Case {
    std::uint8_t byte;
    const char* utf8;
  };
  const Case cases[] = {
      {0x00, " "},      {0x01, "\u263A"}, {0x07, "\u2022"}, {0x08, "\u25D8"}, {0x0A, "\u25D9"},
      {0x0D, "\u266A"}, {0x1B, "\u2190"}, {0x20, " "},      {0x41, "A"},      {0x7E, "~"},
      {0x7F, "\u2302"}, {0x80, "\u00C7"}, {0x82, "\u00E9"}, {0x9B, "\u00A2"}, {0xB3, "\u2502"},
      {0xC9, "\u2554"}, {0xDB, "\u2588"}, {0xE1, "\u00DF"}, {0xE6, "\u00B5"}, {0xFA, "\u00B7"},
      {0xFE, "\u25A0"}, {0xFF, "\u00A0"},
  };
  for (const Case& c : cases) {
    // The string is built with an explicit length because byte 00h would end a C string and leave
    // nothing to convert.
    EXPECT_EQ(Cp437ToUtf8(std::string(1, static_cast<char>(c.byte))), c.utf8)
        << std::hex << int(c.byte);
  }
}

TEST(Cp437Test, NoGlyphIsAControlAndEachIsValidUtf8) {
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t glyph = Cp437CodePoint(static_cast<std::uint8_t>(byte));
    EXPECT_FALSE(glyph < 0x20 || (glyph >= 0x7F && glyph <= 0x9F)) << std::hex << byte;
    const std::string utf8 = Cp437ToUtf8(std::string(1, static_cast<char>(byte)));
    for (const char c : utf8) {
      const auto value = static_cast<unsigned char>(c);
      // Bytes 80h to 9Fh are allowed here, unlike in the code point check, since UTF-8 uses them
      // as continuation bytes: U+00C7 is C3h 87h.
      EXPECT_FALSE(value < 0x20 || value == 0x7F) << std::hex << byte;
    }
  }
}

TEST(Cp437Test, TypedCharactersFindTheirPcBytes) {
  EXPECT_EQ(Cp437ByteFor(U'\u00E9'), 0x82);
  EXPECT_EQ(Cp437ByteFor(U'\u2588'), 0xDB);
  EXPECT_EQ(Cp437ByteFor(U'\u00A0'), 0xFF);
  EXPECT_EQ(Cp437ByteFor(U'\u20AC'), std::nullopt);  // no euro sign on the PC
  EXPECT_EQ(Cp437ByteFor(U'A'), std::nullopt);       // below 80h a key is its own byte
  for (int byte = 0x80; byte < 256; ++byte) {
    // The round trip also proves that no two bytes from 80h up share a glyph.
    EXPECT_EQ(Cp437ByteFor(Cp437CodePoint(static_cast<std::uint8_t>(byte))), byte);
  }
}

TEST(Cp437Test, TextKeepsItsOrder) {
  // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
  // the \x1b escape.
  EXPECT_EQ(Cp437ToUtf8("A\x1b"
                        "B\xb3"),
            "A\u2190B\u2502");
  EXPECT_EQ(Cp437ToUtf8(""), "");
}

}  // namespace
}  // namespace bootline
