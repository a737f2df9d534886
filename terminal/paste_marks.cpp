/*
 * Carries the paste state from read to read by searching the kept tail joined to the new bytes for
 * the last mark.
 */
#include "terminal/paste_marks.h"

#include <utility>

namespace bootline {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// The tail's length comes from the start mark alone but must suit both.
static_assert(kPasteStart.size() == kPasteEnd.size());

}  // namespace

PasteMarks ScanPasteMarks(PasteMarks marks, std::string_view bytes) {
  std::string text = std::move(marks.tail);
  text.append(bytes);
  const std::size_t start = text.rfind(kPasteStart);
  const std::size_t end = text.rfind(kPasteEnd);
  if (start != std::string::npos && (end == std::string::npos || start > end)) {
    marks.open = true;
  } else if (end != std::string::npos) {
    // With neither mark found, `open` keeps its earlier value.
    marks.open = false;
  }
  // A whole mark in the tail was counted already: keep one byte fewer.
  const std::size_t keep = kPasteStart.size() - 1;
  // Marks are six bytes, so at most five stay.
  marks.tail = text.size() > keep ? text.substr(text.size() - keep) : text;
  return marks;
}

}  // namespace bootline
