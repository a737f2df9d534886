// The PC character set: every byte of a cell shown as its code page 437 glyph
// in UTF-8, so that no byte of a text ever reaches the terminal as a control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bootline {

/// The Unicode code point of the glyph for `byte`. 00h and 20h are the blank,
/// FFh the no-break blank; 01h to 1Fh and 7Fh are the PC's pictures (01h is
/// U+263A, 1Bh U+2190). Never a C0 or C1 control.
char32_t Cp437CodePoint(std::uint8_t byte);

/// Appends the UTF-8 bytes of the glyph for `byte` to `out`.
void AppendCp437Glyph(std::string& out, std::uint8_t byte);

/// The byte 80h to FFh whose glyph is `code_point`, for keys typed on a
/// terminal; nullopt when code page 437 has no such glyph above 7Fh.
std::optional<std::uint8_t> Cp437ByteFor(char32_t code_point);

}  // namespace bootline
