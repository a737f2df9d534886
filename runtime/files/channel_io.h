// The byte level under the channel operations: the 512-byte buffer of a
// reading channel, the transfers of a writing one, and the close of one
// channel. Used by text_channel.cpp only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include "runtime/call_site.h"

#include "runtime/files/file_layer.h"

namespace bootline {

/// The next byte of a reading channel, refilling its buffer when every byte
/// has been handed out; nullopt at the end of the data, which a 1Ah also
/// marks for good (the 1Ah stays unread).
std::optional<std::uint8_t> NextByte(FileLayer& files, Channel& channel, const CallSite& site);

/// Steps back over the byte NextByte gave last; never a transfer.
inline void PutBack(Channel& channel) {
  --channel.position;
}

/// Copies `bytes` into the buffer of writing channel `number`, transferring
/// it each time it is full; what is left after a transfer goes to DOS in one
/// write when it is 512 bytes or more. Error 61 gives the channel up.
void PutBytes(FileLayer& files, int number, std::span<const std::uint8_t> bytes,
              const CallSite& site);

/// Hands the waiting bytes of writing channel `number` to DOS, first cutting
/// the file when that is still pending. Error 61 gives the channel up.
void FlushChannel(FileLayer& files, int number, const CallSite& site);

/// Closes `handle`; a close that a critical condition abandoned is made once
/// more so that the handle does not stay behind. Gives the first answer.
DosStatus ReleaseHandle(FileLayer& files, DosHandle handle);

/// Closes open channel `number` (flush and move to the end when writing) and
/// gives it up, also when a step fails; then raises that step's error.
void CloseOneChannel(FileLayer& files, int number, const CallSite& site);

}  // namespace bootline
