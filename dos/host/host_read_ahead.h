// Read-ahead for handles open for reading. Such a handle takes its file from
// the host in reads of kReadAheadSize bytes and hands it out in the sizes
// asked for: one host read per 512-byte DOS transfer would cost a system call
// each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dos/dos_services.h"

namespace bootline {

struct OpenHostFile;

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

/// An empty read-ahead for a file of `size` bytes.
ReadAhead StartReadAhead(std::uint64_t size);

/// Reads `file` until `buffer` is full or the file ends: through its
/// read-ahead when it has one, taking more from the host whenever what is
/// held is used up, else straight from the host. A failed host read fails the
/// call.
DosResult<std::size_t> ReadHandle(OpenHostFile& file, std::span<std::uint8_t> buffer);

}  // namespace bootline
