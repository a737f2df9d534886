// Numbered channels through which text files are read and written line by
// line. Lines are written as their bytes and CR LF; read up to CR LF or a
// lone CR, LF kept as data, NUL dropped, 1Ah ending the data.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include "runtime/call_site.h"

#include "runtime/files/file_layer.h"

namespace bootline {

/// Longest line ReadLine gives; one byte more raises error 5.
constexpr std::size_t kMaxLineLength = 32766;

/// Opens `name` on channel `number` (1 to 255). Reading needs the file;
/// writing creates it when absent and otherwise cuts it at the first
/// transfer. Raises 52, 55, 64, 80, 7 and the DOS failures of the open.
void OpenChannel(FileLayer& files, std::string_view name, int number, ChannelMode mode,
                 const CallSite& site = CallSite::current());

/// Replaces `line` with the next line. 52 not open, 62 open for writing or
/// no data left, 5 for a line of 32,767 bytes or more, 14 out of memory.
void ReadLine(FileLayer& files, int number, std::string& line,
              const CallSite& site = CallSite::current());

/// True when the data of a reading channel is used up. 52, 54.
bool AtEndOfFile(FileLayer& files, int number, const CallSite& site = CallSite::current());

/// Writes `text` and CR LF. 52, 54, 61 and the DOS failures of the write.
void WriteLine(FileLayer& files, int number, std::string_view text,
               const CallSite& site = CallSite::current());

/// Closes the channels, the last named first; a free number is passed over.
void CloseChannels(FileLayer& files, std::initializer_list<int> numbers,
                   const CallSite& site = CallSite::current());

/// Deletes every ordinary file matching `name` (wildcards allowed). 53 when
/// none matches, 55 when a match is open, 75 for a read-only file.
void DeleteFiles(FileLayer& files, std::string_view name,
                 const CallSite& site = CallSite::current());

/// Closes every open channel, one after the other. A close that fails gives
/// its channel up and raises; calling again goes on with the rest.
void CloseAllChannels(FileLayer& files, const CallSite& site = CallSite::current());

/// Whether any channel is open.
bool AnyChannelOpen(const FileLayer& files);

}  // namespace bootline
