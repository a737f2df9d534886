// Unicode's East Asian Width property where a terminal's choice matters.
#pragma once

namespace bootline {

/// `code_point` is one of the code page 437 glyphs of East Asian Width
/// "Ambiguous": one column in most terminals, two in a terminal that draws
/// such characters wide (as many do in a Chinese, Japanese or Korean
/// locale). False for every other code point.
bool EastAsianAmbiguous(char32_t code_point);

}  // namespace bootline
