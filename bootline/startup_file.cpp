#include "bootline/startup_file.h"

#include <string_view>
#include <utility>

#include "runtime/files/channel.h"
#include "runtime/run_error.h"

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
LineTable CopyToBackup(FileLayer& files) {
  OpenChannel(files, kStartupFileName, 1, ChannelMode::kReading);
  OpenChannel(files, kBackupFile, 2, ChannelMode::kWriting);
  LineTable table;
  while (!AtEndOfFile(files, 1)) {
    if (table.lines.size() == LineTable::kSlots - 1) RaiseError(ErrorNumber::kOutOfMemory);
    table.lines.push_back(ReadLine(files, 1));
    WriteLine(files, 2, table.lines.back());
  }
  CloseChannels(files, {1, 2});
  return table;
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

// The new text goes in before the old last line. A file without lines gets
// the new text as its only line.
void InsertBeforeLastLine(LineTable& table, const std::string& insert_text) {
  std::vector<std::string>& lines = table.lines;
  lines.insert(lines.empty() ? lines.end() : lines.end() - 1, insert_text);
}

void WriteStartupFile(FileLayer& files, const LineTable& table) {
  for (const std::string& line : table.lines) WriteLine(files, 1, line);
  CloseChannels(files, {1});
}

}  // namespace

void RewriteStartupFile(FileLayer& files, const std::string& insert_text, int target_exists) {
  // Without a start-up file there is nothing to insert into; both files are
  // left exactly as they are, an earlier run's backup included.
  if (target_exists <= 0) RaiseError(ErrorNumber::kFileNotFound);
  ClearBackup(files);
  LineTable table = CopyToBackup(files);
  ReplaceStartupFile(files);
  InsertBeforeLastLine(table, insert_text);
  WriteStartupFile(files, table);
}

}  // namespace bootline
