// The text-line format as DOS reads it, one byte at a time and nothing else:
// the model that the line reader's tests and fuzz target hold it to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files/channel.h"

namespace bootline::test {

/// What a reading of a whole file gives: its lines, and whether a line too
/// long stopped it (after the lines before that one).
struct TextReading {
  std::vector<std::string> lines;
  bool too_long = false;
  friend bool operator==(const TextReading&, const TextReading&) = default;
};

/// The data ends at the first 1Ah; CR ends a line and takes a LF right after
/// it along; a LF is data, and so is a CR right after a LF; NUL is dropped; a
/// line may hold kMaxLineLength bytes.
inline TextReading ModelTextReading(std::string_view bytes) {
  const std::string_view data = bytes.substr(0, bytes.find('\x1A'));
  TextReading reading;
  std::size_t at = 0;
  while (at < data.size()) {
    std::string line;
    bool after_lf = false;
    while (at < data.size()) {
      const char byte = data[at++];
      if (byte == '\r' && !after_lf) {
        if (at < data.size() && data[at] == '\n') ++at;
        break;
      }
      after_lf = byte == '\n';
      if (byte == '\0') continue;
      if (line.size() == kMaxLineLength) {
        reading.too_long = true;
        return reading;
      }
      line += byte;
    }
    reading.lines.push_back(std::move(line));
  }
  return reading;
}

}  // namespace bootline::test
