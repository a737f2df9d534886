/*
 * Tries each ESC [ in turn as the start of a report and returns the first that parses whole, so
 * other key sequences before it are passed over.
 */
#include "terminal/cursor_report.h"

namespace bootline {
namespace {

constexpr int kMostDigits = 4;

// The number at `at` (1 to kMostDigits digits, not 0), or nullopt; `at`
// moves past it.
std::optional<int> NumberAt(std::string_view bytes, std::size_t& at) {
  int value = 0;
  int digits = 0;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
    // A fifth digit fails before it is added, so the value stays at most 9999 and cannot overflow.
    if (++digits > kMostDigits) return std::nullopt;
    value = value * 10 + (bytes[at++] - '0');
  }
  if (digits == 0 || value == 0) return std::nullopt;
  return value;
}

std::optional<CursorReport> ReportAt(std::string_view bytes, std::size_t start) {
  std::size_t at = start + 2;
  const std::optional<int> row = NumberAt(bytes, at);
  if (!row || at >= bytes.size() || bytes[at++] != ';') return std::nullopt;
  const std::optional<int> column = NumberAt(bytes, at);
  if (!column || at >= bytes.size() || bytes[at++] != 'R') return std::nullopt;
  // The index is now one past the R: in "ab", ESC, "[3;80Rcd" it is 9, and start 2 gives length 7.
  return CursorReport{{*row, *column}, start, at - start};
}

}  // namespace

std::optional<CursorReport> FindCursorReport(std::string_view bytes) {
  for (std::size_t start = bytes.find("\x1b["); start != std::string_view::npos;
       start = bytes.find("\x1b[", start + 1)) {
    if (std::optional<CursorReport> report = ReportAt(bytes, start)) return report;
  }
  return std::nullopt;
}

}  // namespace bootline
