#include "bootline/startup_file.h"

#include <array>
#include <string_view>
#include <utility>

#include "runtime/files/channel.h"
#include "runtime/files/dir_search.h"
#include "runtime/files/dos_failure.h"
#include "runtime/run_error.h"

namespace bootline {
namespace {

constexpr std::string_view kBackupFile = "C:\\AUTOEXEC.ZOR";
constexpr int kStartupChannel = 1;
constexpr int kBackupChannel = 2;
// Rounds of the work before files that keep changing under it (another
// program replacing them each time) end the run as a sharing conflict.
constexpr int kRounds = 8;

// The run's turn at its two files: both held (DosServices::LockFiles),
// wherever they really are, so that runs that reach either of them take
// turns. Whatever ends the turn, the channels its work left open are given
// up (their new files abandoned, the files they were to replace untouched)
// before the files are let go, and so before any key wait of the error
// report.
class FileWorkTurn {
 public:
  explicit FileWorkTurn(FileLayer& files) : files_(files) {
    constexpr std::array<std::string_view, 2> kNames = {kStartupFileName, kBackupFile};
    const DosStatus held = files_.dos.LockFiles(kNames);
    if (!held.ok()) RaiseDosFailure(files_, DosCall::kLockFiles, held, CallSite::current());
  }
  ~FileWorkTurn() {
    GiveUpAllChannels(files_);
    files_.dos.UnlockFiles();
  }
  FileWorkTurn(const FileWorkTurn&) = delete;
  FileWorkTurn& operator=(const FileWorkTurn&) = delete;

 private:
  FileLayer& files_;
};

// The new backup is made first, so that a backup that may not be replaced (a
// read-only or a hidden one) ends the run before anything else; a new one
// takes the start-up file's permissions and owner. The start-up file is read
// into the table in one pass; the insertion needs one free slot, so a file
// with more lines than that is refused. The backup holds the lines read, each
// with CR LF: when those are the start-up file's bytes exactly, the bytes are
// copied instead of written line by line.
LineTable CopyToBackup(FileLayer& files) {
  OpenWritingChannelLike(files, kBackupFile, kBackupChannel, kStartupFileName);
  OpenChannel(files, kStartupFileName, kStartupChannel, ChannelMode::kReading);
  LineTable table;
  while (!AtEndOfFile(files, kStartupChannel)) {
    if (table.lines.size() == LineTable::kSlots - 1) {
      RaiseError(ErrorNumber::kOutOfMemory, std::string(kStartupFileName) + ": " +
                                                std::to_string(LineTable::kSlots) +
                                                " lines or more, which the table cannot hold");
    }
    table.lines.push_back(ReadLine(files, kStartupChannel));
  }
  if (LinesReproduceFile(files, kStartupChannel)) {
    CopyReadBytes(files, kStartupChannel, kBackupChannel);
  } else {
    for (const std::string& line : table.lines) WriteLine(files, kBackupChannel, line);
  }
  CloseChannels(files, {kStartupChannel});
  return table;
}

// The new text goes in before the old last line. A file without lines gets
// the new text as its only line.
void InsertBeforeLastLine(LineTable& table, const std::string& insert_text) {
  std::vector<std::string>& lines = table.lines;
  lines.insert(lines.empty() ? lines.end() : lines.end() - 1, insert_text);
}

// The new start-up file is written whole beside the old one (a read-only
// start-up file is refused here, with nothing changed). Then both new files
// reach stable storage, the backup takes its place, durably, and only then
// the start-up file takes its own; each must take out of its place the file
// the work read there, else neither changes.
CommitOutcome WriteBothFiles(FileLayer& files, const LineTable& table) {
  OpenChannel(files, kStartupFileName, kStartupChannel, ChannelMode::kWriting);
  for (const std::string& line : table.lines) WriteLine(files, kStartupChannel, line);
  return CloseChannelsOrFindChanged(files, {kBackupChannel, kStartupChannel});
}

}  // namespace

void RewriteStartupFile(FileLayer& files, const std::string& insert_text, int startup_file_count) {
  // Without a start-up file there is nothing to insert into; both files are
  // left exactly as they are, an earlier run's backup included. It is looked
  // for once more in the files' turn, which puts back a start-up file that a
  // run killed in the middle of its replacement had moved aside.
  if (startup_file_count <= 0) {
    const FileWorkTurn lock(files);
    if (CountMatches(files, kStartupFileName) == 0) {
      RaiseError(ErrorNumber::kFileNotFound,
                 files.dos.Whereabouts(kStartupFileName) + ": no such file");
    }
  }
  // Another program that replaced a file while the work went on (an editor
  // saving it, a run that reached it another way) has its work kept: the
  // work starts over on what stands now, in a turn of its own.
  for (int round = 1;; ++round) {
    const FileWorkTurn lock(files);
    LineTable table = CopyToBackup(files);
    InsertBeforeLastLine(table, insert_text);
    const CommitOutcome outcome = WriteBothFiles(files, table);
    if (outcome.committed) return;
    if (round == kRounds) {
      RaiseError(ErrorNumber::kPermissionDenied,
                 outcome.cause + " (each of " + std::to_string(kRounds) + " tries)");
    }
  }
}

}  // namespace bootline
