#include "runtime/files/channel.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <span>
#include <vector>

#include "dos/dos_case.h"
#include "runtime/files/dos_failure.h"
#include "runtime/files/file_name.h"
#include "runtime/files/line_reader.h"
#include "runtime/run_error.h"

namespace bootline {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::array<std::uint8_t, 2> kLineEnd = {kCr, kLf};

// "SCRN:" and its kind name a device, which has no channel here.
bool NamesDevice(std::string_view name) {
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
  Channel* channel = files.Find(number);
  if (channel == nullptr) {
    RaiseError(ErrorNumber::kBadFileNameOrNumber,
               "channel " + std::to_string(number) + " is not open", site);
  }
  return *channel;
}

Channel& InMode(FileLayer& files, int number, ChannelMode mode, ErrorNumber wrong_mode,
                const CallSite& site) {
  Channel& channel = OpenOrRaise(files, number, site);
  if (channel.mode != mode) {
    RaiseError(wrong_mode, "channel " + std::to_string(number) + " is open the other way", site);
  }
  return channel;
}

// Closes `handle`; a close that a critical condition abandoned is made once
// more so that the handle does not stay behind. Gives the first answer.
DosStatus ReleaseHandle(FileLayer& files, DosHandle handle) {
  const DosStatus status = files.dos.Close(handle);
  if (status.critical) files.dos.Close(handle);
  return status;
}

// Gives channel `number` up, closing its handle (which abandons a writing
// channel's replacement); the close's answer is not looked at, since the
// failure that led here is what the run reports.
void GiveUp(FileLayer& files, int number) {
  std::unique_ptr<Channel>& slot = files.Slot(number);
  if (!slot) return;
  ReleaseHandle(files, slot->handle);
  slot.reset();
}

// --- Opening ---------------------------------------------------------------

// One file may be read on several channels, but a file being written is
// open on its channel alone.
void RefuseSharedFile(const FileLayer& files, const std::string& prepared, ChannelMode mode,
                      const CallSite& site) {
  for (const std::unique_ptr<Channel>& other : files.channels) {
    if (!other || other->prepared_name != prepared) continue;
    if (mode == ChannelMode::kWriting || other->mode == ChannelMode::kWriting) {
      RaiseError(ErrorNumber::kFileAlreadyOpen, prepared + " is open on another channel", site);
    }
  }
}

DosHandle OpenForReading(FileLayer& files, const std::string& name, const CallSite& site) {
  const DosResult<DosHandle> opened = files.dos.Open(name);
  if (!opened.ok()) RaiseDosFailure(files, DosCall::kOpenForReading, opened.status, site);
  return opened.value;
}

// The file named is not touched: a new one is made to take its place.
DosHandle OpenForWriting(FileLayer& files, const std::string& name, const std::string& model,
                         const CallSite& site) {
  const DosResult<DosHandle> made = files.dos.CreateReplacement(name, model);
  if (!made.ok()) RaiseDosFailure(files, DosCall::kCreateReplacement, made.status, site);
  return made.value;
}

void TakeChannel(FileLayer& files, int number, std::string prepared, ChannelMode mode,
                 DosHandle handle, const CallSite& site) {
  try {
    auto channel = std::make_unique<Channel>();
    channel->prepared_name = std::move(prepared);
    channel->mode = mode;
    channel->handle = handle;
    files.Slot(number) = std::move(channel);
  } catch (const std::bad_alloc&) {
    ReleaseHandle(files, handle);
    RaiseError(ErrorNumber::kOutOfMemory, "no memory for a channel", site);
  }
}

// --- Writing ---------------------------------------------------------------

// Gives the channel up after a full disk and raises kDiskFull. Its error is
// what the run reports, whatever the close answers.
[[noreturn]] void DiskFull(FileLayer& files, int number, const DosStatus& written,
                           const CallSite& site) {
  GiveUp(files, number);
  RaiseError(ErrorNumber::kDiskFull, CauseLine(written), site);
}

// One write; fewer bytes written than asked means the disk is full.
void Transfer(FileLayer& files, int number, std::span<const std::uint8_t> bytes,
              const CallSite& site) {
  const DosResult<std::size_t> written = files.dos.Write(files.Slot(number)->handle, bytes);
  if (!written.ok()) RaiseDosFailure(files, DosCall::kWrite, written.status, site);
  if (written.value < bytes.size()) DiskFull(files, number, written.status, site);
}

// Hands the waiting bytes of writing channel `number` to DOS.
void FlushChannel(FileLayer& files, int number, const CallSite& site) {
  Channel& channel = *files.Slot(number);
  if (channel.fill == 0) return;
  // The bytes of a refused transfer are lost: the buffer is empty either way.
  const std::size_t waiting = channel.fill;
  channel.fill = 0;
  Transfer(files, number, std::span(channel.buffer).first(waiting), site);
}

// Copies `bytes` into the buffer, transferring it each time it is full; what
// is left after a transfer goes to DOS in one write when it is 512 bytes or
// more.
void PutBytes(FileLayer& files, int number, std::span<const std::uint8_t> bytes,
              const CallSite& site) {
  while (!bytes.empty()) {
    Channel& channel = *files.Slot(number);
    const std::size_t room = Channel::kBufferSize - channel.fill;
    const std::size_t taken = std::min(room, bytes.size());
    std::copy_n(bytes.begin(), taken, channel.buffer.begin() + std::ptrdiff_t(channel.fill));
    channel.fill += taken;
    bytes = bytes.subspan(taken);
    if (channel.fill < Channel::kBufferSize) return;
    FlushChannel(files, number, site);
    if (bytes.size() >= Channel::kBufferSize) return Transfer(files, number, bytes, site);
  }
}

std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// --- Closing ---------------------------------------------------------------

bool IsWriting(const FileLayer& files, int number) {
  const Channel* channel = files.Find(number);
  return channel != nullptr && channel->mode == ChannelMode::kWriting;
}

// A writing channel's last bytes reach its file and the file reaches stable
// storage. When that fails the channel is given up all the same.
void FinishWriting(FileLayer& files, int number, const CallSite& site) {
  try {
    FlushChannel(files, number, site);
    const DosStatus status = files.dos.CommitFile(files.Slot(number)->handle);
    if (!status.ok()) RaiseDosFailure(files, DosCall::kCommit, status, site);
  } catch (const RunError&) {
    GiveUp(files, number);
    throw;
  }
}

// The finished writing channels among `numbers` take their places as one,
// in the order named, and are given up, also when that fails; then the
// failure is raised. A file found changed is raised as the sharing conflict
// it is, unless the caller may start over.
CommitOutcome CommitWritingChannels(FileLayer& files, std::initializer_list<int> numbers,
                                    bool may_start_over, const CallSite& site) {
  std::vector<DosHandle> handles;
  for (const int number : numbers) {
    if (!IsWriting(files, number)) continue;
    handles.push_back(files.Slot(number)->handle);
    files.Slot(number).reset();
  }
  if (handles.empty()) return {};
  const DosStatus status = files.dos.CommitReplacements(handles);
  if (status.error == DosError::kFileChanged && may_start_over) {
    return {.committed = false, .cause = CauseLine(status)};
  }
  if (!status.ok()) RaiseDosFailure(files, DosCall::kCommit, status, site);
  return {};
}

// Closes open reading channel `number` and gives it up, also when that
// fails; then raises the failure.
void CloseReadingChannel(FileLayer& files, int number, const CallSite& site) {
  const DosHandle handle = files.Slot(number)->handle;
  files.Slot(number).reset();
  const DosStatus status = ReleaseHandle(files, handle);
  if (!status.ok()) RaiseDosFailure(files, DosCall::kClose, status, site);
}

void OpenNamed(FileLayer& files, std::string_view name, int number, ChannelMode mode,
               std::string_view model, const CallSite& site) {
  if (number < 0 || number > FileLayer::kChannelCount || name.empty()) {
    RaiseError(
        ErrorNumber::kBadFileNameOrNumber,
        name.empty() ? std::string("an empty file name") : "no channel " + std::to_string(number),
        site);
  }
  const bool device = NamesDevice(name);
  PreparedName prepared;
  if (!device) prepared = PrepareFileName(files, name, site);
  if (prepared.has_wildcard) {
    RaiseError(ErrorNumber::kBadFileName, prepared.text + ": a wildcard in a file to open", site);
  }
  if (number == 0) RaiseError(ErrorNumber::kBadFileNameOrNumber, "no channel 0", site);
  if (files.Slot(number)) {
    RaiseError(ErrorNumber::kFileAlreadyOpen, "channel " + std::to_string(number) + " is in use",
               site);
  }
  if (device) RaiseError(ErrorNumber::kFeatureRemoved, std::string(name) + " is a device", site);
  RefuseSharedFile(files, prepared.text, mode, site);
  const std::string model_name =
      model.empty() ? std::string() : PrepareFileName(files, model, site).text;
  const DosHandle handle = mode == ChannelMode::kReading
                               ? OpenForReading(files, prepared.text, site)
                               : OpenForWriting(files, prepared.text, model_name, site);
  TakeChannel(files, number, std::move(prepared.text), mode, handle, site);
}

// Closes the channels named, as CloseChannels does.
CommitOutcome CloseNamed(FileLayer& files, std::initializer_list<int> numbers, bool may_start_over,
                         const CallSite& site) {
  for (const int number : numbers) {
    if (IsWriting(files, number)) FinishWriting(files, number, site);
  }
  const CommitOutcome outcome = CommitWritingChannels(files, numbers, may_start_over, site);
  for (const int number : numbers) {
    if (files.Find(number) != nullptr) CloseReadingChannel(files, number, site);
  }
  return outcome;
}

}  // namespace

void OpenChannel(FileLayer& files, std::string_view name, int number, ChannelMode mode,
                 const CallSite& site) {
  OpenNamed(files, name, number, mode, {}, site);
}

void OpenWritingChannelLike(FileLayer& files, std::string_view name, int number,
                            std::string_view model, const CallSite& site) {
  OpenNamed(files, name, number, ChannelMode::kWriting, model, site);
}

std::string ReadLine(FileLayer& files, int number, const CallSite& site) {
  Channel& channel =
      InMode(files, number, ChannelMode::kReading, ErrorNumber::kInputPastEndOfFile, site);
  const std::optional<std::uint8_t> first = NextByte(files, channel, site);
  if (!first) {
    RaiseError(ErrorNumber::kInputPastEndOfFile, channel.prepared_name + ": read past its end",
               site);
  }
  try {
    return GatherLine(files, channel, *first, site);
  } catch (const std::bad_alloc&) {
    RaiseError(ErrorNumber::kOutOfStringSpace,
               channel.prepared_name + ": no memory for a line of it", site);
  }
}

bool AtEndOfFile(FileLayer& files, int number, const CallSite& site) {
  Channel& channel = InMode(files, number, ChannelMode::kReading, ErrorNumber::kBadFileMode, site);
  const std::optional<std::uint8_t> next = NextByte(files, channel, site);
  if (!next) return true;
  PutBack(channel);
  return false;
}

void WriteLine(FileLayer& files, int number, std::string_view text, const CallSite& site) {
  InMode(files, number, ChannelMode::kWriting, ErrorNumber::kBadFileMode, site);
  PutBytes(files, number, BytesOf(text), site);
  PutBytes(files, number, kLineEnd, site);
}

bool LinesReproduceFile(FileLayer& files, int number, const CallSite& site) {
  const Channel& channel =
      InMode(files, number, ChannelMode::kReading, ErrorNumber::kBadFileMode, site);
  return !channel.more_data && channel.reproducible;
}

void CopyReadBytes(FileLayer& files, int from, int to, const CallSite& site) {
  const DosHandle source =
      InMode(files, from, ChannelMode::kReading, ErrorNumber::kBadFileMode, site).handle;
  InMode(files, to, ChannelMode::kWriting, ErrorNumber::kBadFileMode, site);
  FlushChannel(files, to, site);
  const DosStatus status = files.dos.CopyReadBytes(source, files.Slot(to)->handle);
  if (status.error == DosError::kDiskFull) DiskFull(files, to, status, site);
  if (!status.ok()) RaiseDosFailure(files, DosCall::kWrite, status, site);
}

void CloseChannels(FileLayer& files, std::initializer_list<int> numbers, const CallSite& site) {
  CloseNamed(files, numbers, false, site);
}

CommitOutcome CloseChannelsOrFindChanged(FileLayer& files, std::initializer_list<int> numbers,
                                         const CallSite& site) {
  return CloseNamed(files, numbers, true, site);
}

void CloseAllChannels(FileLayer& files, const CallSite& site) {
  for (int number = 1; number <= FileLayer::kChannelCount; ++number) {
    if (IsWriting(files, number)) {
      GiveUp(files, number);
    } else if (files.Find(number) != nullptr) {
      CloseReadingChannel(files, number, site);
    }
  }
}

void GiveUpAllChannels(FileLayer& files) {
  for (int number = 1; number <= FileLayer::kChannelCount; ++number) GiveUp(files, number);
}

}  // namespace bootline
