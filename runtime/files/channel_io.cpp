#include "runtime/files/channel_io.h"

#include <algorithm>

#include "runtime/run_error.h"
#include "runtime/files/dos_failure.h"

namespace bootline {
namespace {

constexpr std::uint8_t kEndOfData = 0x1A;

// Gives the channel up after a full disk and raises 61. Its error is what
// the run reports, whatever the close answers.
[[noreturn]] void DiskFull(FileLayer& files, int number, const CallSite& site) {
  ReleaseHandle(files, files.channels[number]->handle);
  files.channels[number].reset();
  RaiseError(ErrorNumber::kDiskFull, site);
}

// One write; fewer bytes written than asked means the disk is full.
void Transfer(FileLayer& files, int number, std::span<const std::uint8_t> bytes,
              const CallSite& site) {
  const DosResult<std::size_t> written = files.dos.Write(files.channels[number]->handle, bytes);
  if (!written.ok()) RaiseDosFailure(files, DosCall::kWrite, written.status, site);
  if (written.value < bytes.size()) DiskFull(files, number, site);
}

void SeekToEndAtClose(FileLayer& files, const Channel& channel, const CallSite& site) {
  const DosStatus status = files.dos.SeekToEnd(channel.handle);
  if (!status.ok()) RaiseDosFailure(files, DosCall::kSeekToEndAtClose, status, site);
}

// A writing channel's last bytes reach the file and its position goes to the
// end. When that fails the channel is given up all the same.
void FinishWriting(FileLayer& files, int number, const CallSite& site) {
  try {
    FlushChannel(files, number, site);
    SeekToEndAtClose(files, *files.channels[number], site);
  } catch (const RunError&) {
    if (files.channels[number]) {
      ReleaseHandle(files, files.channels[number]->handle);
      files.channels[number].reset();
    }
    throw;
  }
}

}  // namespace

std::optional<std::uint8_t> NextByte(FileLayer& files, Channel& channel, const CallSite& site) {
  if (!channel.more_data) return std::nullopt;
  if (channel.position == channel.fill) {
    const DosResult<std::size_t> got = files.dos.Read(channel.handle, channel.buffer);
    if (!got.ok()) RaiseDosFailure(files, DosCall::kRead, got.status, site);
    channel.fill = std::min(got.value, channel.buffer.size());
    channel.position = 0;
    if (channel.fill == 0) {
      channel.more_data = false;
      return std::nullopt;
    }
  }
  const std::uint8_t byte = channel.buffer[channel.position++];
  if (byte != kEndOfData) return byte;
  PutBack(channel);
  channel.more_data = false;
  return std::nullopt;
}

void PutBytes(FileLayer& files, int number, std::span<const std::uint8_t> bytes,
              const CallSite& site) {
  while (!bytes.empty()) {
    Channel& channel = *files.channels[number];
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

void FlushChannel(FileLayer& files, int number, const CallSite& site) {
  Channel& channel = *files.channels[number];
  if (channel.cut_pending) {
    channel.cut_pending = false;
    Transfer(files, number, {}, site);
  }
  if (channel.fill == 0) return;
  // The bytes of a refused transfer are lost: the buffer is empty either way.
  const std::size_t waiting = channel.fill;
  channel.fill = 0;
  Transfer(files, number, std::span(channel.buffer).first(waiting), site);
}

DosStatus ReleaseHandle(FileLayer& files, DosHandle handle) {
  const DosStatus status = files.dos.Close(handle);
  if (status.critical) files.dos.Close(handle);
  return status;
}

void CloseOneChannel(FileLayer& files, int number, const CallSite& site) {
  if (files.channels[number]->mode == ChannelMode::kWriting) FinishWriting(files, number, site);
  const DosHandle handle = files.channels[number]->handle;
  files.channels[number].reset();
  const DosStatus status = ReleaseHandle(files, handle);
  if (!status.ok()) RaiseDosFailure(files, DosCall::kClose, status, site);
}

}  // namespace bootline
