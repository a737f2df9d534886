/*
 * Checks and carries out requests on numbered text channels; a non-null slot in `files.channels`
 * is what makes a channel open. Opening prepares the name, refuses conflicts and gets a DOS handle
 * before TakeChannel fills the slot, so a failed opening leaves the slot empty. Reading and
 * writing first go through InMode, which checks number and mode, then leave the bytes to NextByte
 * and GatherLine or to PutBytes. Deleting walks a DOS search and holds each match against the
 * names of the open channels.
 */
#include "runtime/files/text_channel.h"

#include <array>
#include <iterator>
#include <new>
#include <optional>
#include <span>

#include "runtime/run_error.h"
#include "runtime/files/channel_io.h"
#include "runtime/files/dos_failure.h"
#include "runtime/files/file_name.h"
#include "runtime/files/line_reader.h"
#include "dos/dos_case.h"

namespace bootline {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::array<std::uint8_t, 2> kLineEnd = {kCr, kLf};

bool InRange(int number) {
  return number >= 1 && number <= FileLayer::kChannelCount;
}

// "SCRN:" and its kind name a device, which has no channel here.
bool NamesDevice(std::string_view name) {
  // Four letters and a colon decide it, whatever follows: "com1:9600" is COM1, while "SCRN" or
  // "SCRN.TXT" stays a file name.
  if (name.size() < 5 || name[4] != ':') return false;
  std::string head;
  for (char c : name.substr(0, 4)) head += DosUpperCase(c);
  for (std::string_view device :
       {"KYBD", "SCRN", "CONS", "COM1", "COM2", "LPT1", "LPT2", "LPT3", "PIPE"}) {
    if (head == device) return true;
  }
  return false;
}

Channel& OpenOrRaise(FileLayer& files, int number, const CallSite& site) {
  // The range test must come first, as it keeps a bad number from being used as an index.
  if (!InRange(number) || !files.channels[number]) {
    RaiseError(ErrorNumber::kBadFileNameOrNumber, site);
  }
  return *files.channels[number];
}

// The caller picks `wrong_mode` because the same mistake has two errors: on a writing channel
// ReadLine raises kInputPastEndOfFile, AtEndOfFile kBadFileMode. A free number is reported before
// the mode is looked at.
Channel& InMode(FileLayer& files, int number, ChannelMode mode, ErrorNumber wrong_mode,
                const CallSite& site) {
  Channel& channel = OpenOrRaise(files, number, site);
  if (channel.mode != mode) RaiseError(wrong_mode, site);
  return channel;
}

// One file may be read on several channels, but a file being written is
// open on its channel alone.
void RefuseSharedFile(const FileLayer& files, const std::string& prepared, ChannelMode mode,
                      const CallSite& site) {
  for (const std::unique_ptr<Channel>& other : files.channels) {
    // Names are compared as prepared text, so two spellings are one file only where
    // PrepareFileName turns them into the same text.
    if (!other || other->prepared_name != prepared) continue;
    if (mode == ChannelMode::kWriting || other->mode == ChannelMode::kWriting) {
      RaiseError(ErrorNumber::kFileAlreadyOpen, site);
    }
  }
}

DosHandle OpenForReading(FileLayer& files, const std::string& name, const CallSite& site) {
  const DosResult<DosHandle> opened = files.dos.Open(name, OpenAccess::kRead);
  if (!opened.ok()) RaiseDosFailure(files, DosCall::kOpenForReading, opened.status, site);
  return opened.value;
}

// A file that is not there is made first, and opened as if it had been.
DosHandle OpenForWriting(FileLayer& files, const std::string& name, const CallSite& site) {
  const DosResult<DosHandle> opened = files.dos.Open(name, OpenAccess::kWrite);
  if (opened.ok()) return opened.value;
  // Only an ordinary "file not found" leads on to Create; a critical failure is raised whatever
  // its error code says.
  if (opened.status.critical || opened.status.error != DosError::kFileNotFound) {
    RaiseDosFailure(files, DosCall::kOpenForWriting, opened.status, site);
  }
  const DosResult<DosHandle> created = files.dos.Create(name, FileAttributes::kNormal);
  if (!created.ok()) RaiseDosFailure(files, DosCall::kCreate, created.status, site);
  // The handle from Create is given back and the file opened again, so on both paths the caller's
  // handle comes from Open. A failure from here on leaves the new file in place.
  const DosStatus closed = ReleaseHandle(files, created.value);
  if (!closed.ok()) RaiseDosFailure(files, DosCall::kClose, closed, site);
  const DosResult<DosHandle> reopened = files.dos.Open(name, OpenAccess::kWrite);
  if (!reopened.ok()) RaiseDosFailure(files, DosCall::kOpenAfterCreate, reopened.status, site);
  return reopened.value;
}

void TakeChannel(FileLayer& files, int number, std::string prepared, ChannelMode mode,
                 DosHandle handle, const CallSite& site) {
  try {
    auto channel = std::make_unique<Channel>();
    channel->prepared_name = std::move(prepared);
    channel->mode = mode;
    channel->handle = handle;
    files.channels[number] = std::move(channel);
  } catch (const std::bad_alloc&) {
    // No slot holds the handle yet, so it must be released here or it would stay open. The status
    // of the release is dropped: the caller sees out of memory.
    ReleaseHandle(files, handle);
    RaiseError(ErrorNumber::kOutOfMemory, site);
  }
}

// A view of the same bytes, not a copy: `text` must outlive it.
std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool IsOpenUnder(const FileLayer& files, const std::string& prepared) {
  for (const std::unique_ptr<Channel>& channel : files.channels) {
    if (channel && channel->prepared_name == prepared) return true;
  }
  return false;
}

void DeleteEntry(FileLayer& files, const std::string& full, const CallSite& site) {
  if (IsOpenUnder(files, full)) RaiseError(ErrorNumber::kFileAlreadyOpen, site);
  const DosStatus deleted = files.dos.Delete(full);
  if (!deleted.ok()) RaiseDosFailure(files, DosCall::kDelete, deleted, site);
}

}  // namespace

void OpenChannel(FileLayer& files, std::string_view name, int number, ChannelMode mode,
                 const CallSite& site) {
  // 0 passes here and is refused only after the name has been prepared, so a wildcard name with
  // number 0 raises kBadFileName.
  if (number < 0 || number > FileLayer::kChannelCount || name.empty()) {
    RaiseError(ErrorNumber::kBadFileNameOrNumber, site);
  }
  const bool device = NamesDevice(name);
  PreparedName prepared;
  if (!device) prepared = PrepareFileName(files, name, site);
  if (prepared.has_wildcard) RaiseError(ErrorNumber::kBadFileName, site);
  if (number == 0) RaiseError(ErrorNumber::kBadFileNameOrNumber, site);
  if (files.channels[number]) RaiseError(ErrorNumber::kFileAlreadyOpen, site);
  if (device) RaiseError(ErrorNumber::kFeatureRemoved, site);
  // The last check before DOS is asked to open or create the file.
  RefuseSharedFile(files, prepared.text, mode, site);
  const DosHandle handle = mode == ChannelMode::kReading
                               ? OpenForReading(files, prepared.text, site)
                               : OpenForWriting(files, prepared.text, site);
  TakeChannel(files, number, std::move(prepared.text), mode, handle, site);
}

void ReadLine(FileLayer& files, int number, std::string& line, const CallSite& site) {
  Channel& channel =
      InMode(files, number, ChannelMode::kReading, ErrorNumber::kInputPastEndOfFile, site);
  // Taking the first byte here tells an empty line from no data: a CR gives "", the end of the
  // data raises.
  const std::optional<std::uint8_t> first = NextByte(files, channel, site);
  if (!first) RaiseError(ErrorNumber::kInputPastEndOfFile, site);
  try {
    // `line` is assigned only when the whole line has been gathered, so a failure leaves the
    // caller's text as it was. The bytes already taken from the channel are not put back.
    line = GatherLine(files, channel, *first, site);
  } catch (const std::bad_alloc&) {
    RaiseError(ErrorNumber::kOutOfStringSpace, site);
  }
}

bool AtEndOfFile(FileLayer& files, int number, const CallSite& site) {
  Channel& channel = InMode(files, number, ChannelMode::kReading, ErrorNumber::kBadFileMode, site);
  const std::optional<std::uint8_t> next = NextByte(files, channel, site);
  // At the end NextByte gave no byte, so there is nothing for PutBack to step over.
  if (!next) return true;
  PutBack(channel);
  return false;
}

void WriteLine(FileLayer& files, int number, std::string_view text, const CallSite& site) {
  InMode(files, number, ChannelMode::kWriting, ErrorNumber::kBadFileMode, site);
  PutBytes(files, number, BytesOf(text), site);
  PutBytes(files, number, kLineEnd, site);
}

void CloseChannels(FileLayer& files, std::initializer_list<int> numbers, const CallSite& site) {
  // {1, 2, 3} closes 3, then 2, then 1. If closing 2 raises, 1 is not reached.
  for (auto it = std::rbegin(numbers); it != std::rend(numbers); ++it) {
    if (InRange(*it) && files.channels[*it]) CloseOneChannel(files, *it, site);
  }
}

void DeleteFiles(FileLayer& files, std::string_view name, const CallSite& site) {
  const PreparedName prepared = PrepareFileName(files, name, site);
  // Must precede FindFirst: DOS puts each match in the current transfer area, from which the loop
  // takes the name.
  files.dos.SetTransferArea(files.delete_area);
  DosStatus found = files.dos.FindFirst(prepared.text, FileAttributes::kNormal);
  if (!found.ok()) RaiseDosFailure(files, DosCall::kFindFirstForDelete, found, site);
  // A match comes without its directory, so that is cut from the pattern: "C:\DIR\*.TXT" gives
  // "C:\DIR\". With no separator, npos + 1 wraps to 0 and the directory is empty.
  const std::string directory = prepared.text.substr(0, prepared.text.find_last_of("\\/") + 1);
  while (found.ok()) {
    // Matches are checked and deleted one by one, so files deleted before an open one is met stay
    // deleted.
    DeleteEntry(files, directory + files.delete_area.Name(), site);
    found = files.dos.FindNext();
    // An ordinary failure, such as no more matches, just ends the loop; a critical one is raised.
    RaiseIfCritical(files, DosCall::kFindFirstForDelete, found, site);
  }
}

void CloseAllChannels(FileLayer& files, const CallSite& site) {
  for (int number = 1; number <= FileLayer::kChannelCount; ++number) {
    if (files.channels[number]) CloseOneChannel(files, number, site);
  }
}

bool AnyChannelOpen(const FileLayer& files) {
  for (const std::unique_ptr<Channel>& channel : files.channels) {
    if (channel) return true;
  }
  return false;
}

}  // namespace bootline
