// The main job: back up C:\AUTOEXEC.BAT to C:\AUTOEXEC.ZOR and write it anew
// with one line inserted before its last line. Both files are replaced
// whole, the backup first, or neither is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files/file_layer.h"

namespace bootline {

/// The start-up file, always in the root of drive C:.
inline constexpr std::string_view kStartupFileName = "C:\\AUTOEXEC.BAT";

/// The start-up file's lines while it is rewritten: at most kSlots, and the
/// insertion needs one of them, so a file of kSlots lines or more is refused.
struct LineTable {
  static constexpr std::size_t kSlots = 500;
  std::vector<std::string> lines;
};

/// Backs up and rewrites the start-up file with `insert_text` before its last
/// line. `startup_file_count` is the probe's count: 0 when there is no start-up
/// file, which raises kFileNotFound with nothing touched. Raises on every
/// failure; a run that raises leaves both files exactly as they were. The
/// work holds both files, waiting while another run holds either; where
/// another program replaces one of them meanwhile, it starts over on what
/// stands then (at most eight rounds, then kPermissionDenied).
void RewriteStartupFile(FileLayer& files, const std::string& insert_text, int startup_file_count);

}  // namespace bootline
