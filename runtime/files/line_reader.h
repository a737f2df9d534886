// The byte level of reading channels and the gathering of one line: the
// bytes up to CR LF or a lone CR, LF kept as data (and a CR right after it),
// NUL dropped, the end of the data ending the line. Used by channel.cpp only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

/// The line that begins with `first`, a byte NextByte has just given; its
/// line end is read as well, but a byte after a lone CR is left for the next
/// line. Raises kIllegalFunctionCall at the byte that would make the line
/// 32,767 bytes long, and the failures of the transfers that refill the
/// channel's buffer, all at `site`; throws std::bad_alloc when there is no
/// room for the line. A line that leaves much of its room unused is given
/// just its own. A line that did not end in CR LF, or lost a NUL, clears the
/// channel's `reproducible`.
std::string GatherLine(FileLayer& files, Channel& channel, std::uint8_t first,
                       const CallSite& site);

}  // namespace bootline
