// Whether the keyboard's bytes leave a bracketed paste open: a terminal in
// bracketed paste mode sends ESC [ 2 0 0 ~ before pasted text and
// ESC [ 2 0 1 ~ after it.
#pragma once

#include <string>
#include <string_view>

namespace bootline {

/// What the bytes read so far tell of bracketed pastes.
struct PasteMarks {
  /// A start mark came and its end mark has not yet.
  bool open = false;
  /// The last bytes read (fewer than a mark), which may begin a mark that
  /// the next bytes finish.
  std::string tail;
};

/// `marks` after `bytes`, the next bytes read: a mark split between two
/// reads counts. The last mark wins.
PasteMarks ScanPasteMarks(PasteMarks marks, std::string_view bytes);

}  // namespace bootline
