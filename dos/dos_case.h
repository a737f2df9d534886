// Characters as DOS names treat them: upper case turns only the letters a to
// z (every other byte, those above 127 among them, stays as it is), and the
// backslash and the slash both separate the components of a path.
#pragma once

namespace bootline {

/// `c` with a to z turned to A to Z.
constexpr char DosUpperCase(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

/// The characters that separate the components of a path, for find_*_of.
inline constexpr const char* kPathSeparators = "\\/";

/// Whether `c` separates two components of a path.
constexpr bool IsPathSeparator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace bootline
