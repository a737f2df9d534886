// DOS upper case: only the letters a to z change; every other byte, those
// above 127 among them, stays as it is.
#pragma once

namespace bootline {

/// `c` with a to z turned to A to Z.
constexpr char DosUpperCase(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

}  // namespace bootline
