#include "bootline/startup_file.h"

#include <string_view>
#include <utility>

#include "runtime/run_error.h"
#include "runtime/files/text_channel.h"

namespace bootline {
namespace {

constexpr std::string_view kBackupFile = "C:\\AUTOEXEC.ZOR";
constexpr std::string_view kMarkerLine = "GIGO";

// The backup is made to exist with the marker line, then removed, so that
// the copy below always goes to a new file.
void ClearBackup(FileLayer& files) {
  OpenChannel(files, kBackupFile, 1, ChannelMode::kWriting);
  WriteLine(files, 1, kMarkerLine);
  CloseChannels(files, {1});
  DeleteFiles(files, kBackupFile);
}

// Reads the start-up file into the table in one pass, each line reaching
// the backup as soon as it is read. The insertion needs one free slot, so a
// file with more lines than that is refused before anything of it changes.
void CopyToBackup(FileLayer& files, LineTable& lines) {
  OpenChannel(files, kStartupFileName, 1, ChannelMode::kReading);
  OpenChannel(files, kBackupFile, 2, ChannelMode::kWriting);
  lines.count = 0;
  while (!AtEndOfFile(files, 1)) {
    if (lines.count == LineTable::kSlots - 1) RaiseError(ErrorNumber::kOutOfMemory);
    ++lines.count;
    ReadLine(files, 1, lines.at(lines.count));
    WriteLine(files, 2, lines.at(lines.count));
  }
  CloseChannels(files, {1, 2});
}

// The old start-up file gives way to a new, empty one. Its lines are safe in
// the backup, which its close has put on stable storage.
void ReplaceStartupFile(FileLayer& files) {
  OpenChannel(files, kStartupFileName, 1, ChannelMode::kWriting);
  WriteLine(files, 1, kMarkerLine);
  CloseChannels(files, {1});
  DeleteFiles(files, kStartupFileName);
  OpenChannel(files, kStartupFileName, 1, ChannelMode::kWriting);
}

// The old last line moves down one slot and the new text takes its place. A
// file without lines gets the new text as its only line.
void InsertBeforeLastLine(LineTable& lines, const std::string& insert_text) {
  ++lines.count;
  if (lines.count == 1) {
    lines.at(1) = insert_text;
    return;
  }
  lines.at(lines.count) = std::move(lines.at(lines.count - 1));
  lines.at(lines.count - 1) = insert_text;
}

void WriteStartupFile(FileLayer& files, const LineTable& lines) {
  const int count = lines.count;
  for (int slot = 1; slot <= count; ++slot) WriteLine(files, 1, lines.at(slot));
  CloseChannels(files, {1});
}

}  // namespace

void RewriteStartupFile(FileLayer& files, const std::string& insert_text,
                        std::int16_t target_exists, LineTable& lines) {
  // Without a start-up file there is nothing to insert into; both files are
  // left exactly as they are, an earlier run's backup included.
  if (target_exists <= 0) RaiseError(ErrorNumber::kFileNotFound);
  ClearBackup(files);
  CopyToBackup(files, lines);
  ReplaceStartupFile(files);
  InsertBeforeLastLine(lines, insert_text);
  WriteStartupFile(files, lines);
}

}  // namespace bootline
