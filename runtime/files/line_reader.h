// The gathering of one line from a reading channel: the bytes up to CR LF or
// a lone CR, LF kept as data (and a CR right after it), NUL dropped, the end
// of the data ending the line. Used by channel.cpp only.
#pragma once

#include <cstdint>
#include <string>
#include "runtime/call_site.h"

#include "runtime/files/file_layer.h"

namespace bootline {

/// The line that begins with `first`, a byte NextByte has just given; its
/// line end is read as well, but a byte after a lone CR is left for the next
/// line. Raises kIllegalFunctionCall at the byte that would make the line
/// 32,767 bytes long, and the failures of the transfers that refill the
/// channel's buffer, all at `site`; throws std::bad_alloc when there is no room for the line. A
/// line that leaves much of its room unused is given just its own.
std::string GatherLine(FileLayer& files, Channel& channel, std::uint8_t first,
                       const CallSite& site);

}  // namespace bootline
