// Numbered channels through which text files are read and written line by
// line. Lines are written as their bytes and CR LF; read up to CR LF or a
// lone CR, LF kept as data, NUL dropped, 1Ah ending the data. Each channel
// has a 512-byte buffer: a reading channel refills it from DOS, a writing
// one hands it to DOS when it is full and at the close.
//
// No file is ever written in place. A writing channel writes a new file that
// replaces the one named (or becomes it, when there is none) in one step,
// when the channel is closed: until then the file named is exactly as it
// was, and a channel given up without its close leaves it so.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/call_site.h"
#include "runtime/files/file_layer.h"

namespace bootline {

/// Longest line ReadLine gives; one byte more raises kIllegalFunctionCall.
constexpr std::size_t kMaxLineLength = 32766;

/// Opens `name` on channel `number` (1 to 255). Reading needs the file;
/// writing starts its replacement, which may be refused as the file is:
/// kPathFileAccessError for a read-only file or a folder, kFileNotFound for
/// a hidden or system file. The checks, in order: kBadFileNameOrNumber for a
/// number out of range or an empty name, the failures of PrepareFileName,
/// kBadFileName for a wildcard, kBadFileNameOrNumber for channel 0,
/// kFileAlreadyOpen for a channel in use or a file open on another channel
/// (unless both read), kFeatureRemoved for a device name, then the DOS
/// failures of the open and kOutOfMemory when the channel cannot be made.
void OpenChannel(FileLayer& files, std::string_view name, int number, ChannelMode mode,
                 const CallSite& site = CallSite::current());

/// OpenChannel for writing, where a new file with no file to replace takes
/// the permission bits, owner and group of the file `model` names.
void OpenWritingChannelLike(FileLayer& files, std::string_view name, int number,
                            std::string_view model, const CallSite& site = CallSite::current());

/// The next line of reading channel `number`. Raises kBadFileNameOrNumber
/// when it is not open, kInputPastEndOfFile when it is open for writing or
/// its data is used up, kIllegalFunctionCall for a line of 32,767 bytes or
/// more, kOutOfStringSpace when memory runs out, and the DOS failures of the
/// transfers.
std::string ReadLine(FileLayer& files, int number, const CallSite& site = CallSite::current());

/// True when the data of reading channel `number` is used up; may refill
/// the buffer but consumes no byte. kBadFileNameOrNumber when it is not
/// open, kBadFileMode when it is open for writing.
bool AtEndOfFile(FileLayer& files, int number, const CallSite& site = CallSite::current());

/// Writes `text` and CR LF to writing channel `number`; bytes may wait in
/// the buffer until it fills or the channel closes. kBadFileNameOrNumber,
/// kBadFileMode, kDiskFull (which gives the channel up) and the DOS failures
/// of the transfers.
void WriteLine(FileLayer& files, int number, std::string_view text,
               const CallSite& site = CallSite::current());

/// Whether the lines read from reading channel `number`, each followed by
/// CR LF, make exactly the bytes of its file: its data is used up, and it held
/// no NUL, no lone CR, no 1Ah, and no line that ended without CR LF.
/// kBadFileNameOrNumber when it is not open, kBadFileMode when it is open for
/// writing.
bool LinesReproduceFile(FileLayer& files, int number, const CallSite& site = CallSite::current());

/// Writes to writing channel `to`, after its own bytes, every byte reading
/// channel `from` has read from its file's start: what writing the lines
/// read would write when LinesReproduceFile says so, copied by DOS without
/// passing through the channel. kBadFileNameOrNumber, kBadFileMode, kDiskFull
/// (which gives `to` up) and the DOS failures of the copy.
void CopyReadBytes(FileLayer& files, int from, int to, const CallSite& site = CallSite::current());

/// Closes the channels, in the order named; a free number is passed over.
/// First every writing channel's waiting bytes reach its file, and the file
/// reaches stable storage; only then the writing channels' files take the
/// places of the files they replace as one (DosServices::CommitReplacements),
/// in the order named, and the reading channels are closed. So a failure
/// at any step changes none of the files named. A channel whose close fails
/// is given up all the same (a writing one abandoned), and the failure
/// raised.
void CloseChannels(FileLayer& files, std::initializer_list<int> numbers,
                   const CallSite& site = CallSite::current());

/// How CloseChannelsOrFindChanged ended, where it raised nothing.
struct CommitOutcome {
  /// false: a file the commit was to replace is no longer the file read:
  /// another program replaced or changed it meanwhile. Every channel named
  /// is given up and nothing changed; the work may be done again on what
  /// stands now.
  bool committed = true;
  /// Which file was found changed, and how, where it was not committed.
  std::string cause;
};

/// CloseChannels, except that a commit that finds a file it was to replace
/// changed under it raises nothing and answers kFilesChanged.
CommitOutcome CloseChannelsOrFindChanged(FileLayer& files, std::initializer_list<int> numbers,
                                         const CallSite& site = CallSite::current());

/// Closes every open channel at the end of a run, one after the other. A
/// writing channel still open then belongs to work that did not finish: it
/// is given up, and the file it was to replace stays as it was. A close that
/// fails gives its channel up and raises; calling again goes on with the
/// rest.
void CloseAllChannels(FileLayer& files, const CallSite& site = CallSite::current());

/// Gives every open channel up without raising, as CloseAllChannels does
/// but with no answer looked at.
void GiveUpAllChannels(FileLayer& files);

}  // namespace bootline
