// The main job: back up C:\AUTOEXEC.BAT to C:\AUTOEXEC.ZOR and write it anew
// with one line inserted before its last line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/files/file_layer.h"

namespace bootline {

/// The start-up file, always in the root of drive C:.
inline constexpr std::string_view kStartupFileName = "C:\\AUTOEXEC.BAT";

/// The start-up file's lines, slots 1 to 500 (there is no slot 0).
struct LineTable {
  static constexpr int kSlots = 500;
  std::array<std::string, kSlots> slots;
  std::int16_t count = 0;

  std::string& at(int slot) { return slots.at(std::size_t(slot - 1)); }
  const std::string& at(int slot) const { return slots.at(std::size_t(slot - 1)); }
};

/// Backs up and rewrites the start-up file with `insert_text` before its last
/// line. `target_exists` is the probe's count. Raises on every failure.
void RewriteStartupFile(FileLayer& files, const std::string& insert_text,
                        std::int16_t target_exists, LineTable& lines);

}  // namespace bootline
