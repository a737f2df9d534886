// Read-ahead for handles open for reading. Such a handle takes its file from
// the host in reads of kReadAheadSize bytes and hands it out in the sizes
// asked for: one host read per 512-byte DOS transfer would cost a system call
// each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "dos/dos_services.h"
#include "dos/host_files.h"

namespace bootline {

constexpr std::size_t kReadAheadSize = 64 * 1024;

/// The bytes a reading handle has taken from the host and not handed out. The
/// room is left uninitialised: a short file touches only what it fills. The
/// file is read as long as it was when it was opened, so that its end needs
/// no read of its own.
struct ReadAhead {
  std::unique_ptr<std::uint8_t[]> bytes =
      std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadSize);
  std::size_t next = 0;
  std::size_t fill = 0;
  /// Bytes of the file not yet taken from the host.
  std::uint64_t left = 0;
  /// Bytes handed out so far, from the file's start.
  std::uint64_t handed_out = 0;
};

/// The read-ahead of each handle open for reading, by handle number.
using ReadAheadTable = std::map<std::uint16_t, ReadAhead>;

/// Gives `handle`, open on a file of `size` bytes, an empty read-ahead.
void StartReadAhead(ReadAheadTable& table, DosHandle handle, std::uint64_t size);

/// How many bytes `handle` has handed out from its file's start; nullopt
/// when it has no read-ahead.
std::optional<std::uint64_t> HandedOut(const ReadAheadTable& table, DosHandle handle);

/// Reads `file`, open under `handle`, until `buffer` is full or the file
/// ends: through the handle's read-ahead when it has one, taking more from
/// the host whenever what is held is used up, else straight from the host.
/// A failed host read fails the call.
DosResult<std::size_t> ReadHandle(ReadAheadTable& table, DosHandle handle, OpenHostFile& file,
                                  std::span<std::uint8_t> buffer);

/// Ends the read-ahead of `handle`, if it has one.
void EndReadAhead(ReadAheadTable& table, DosHandle handle);

}  // namespace bootline
