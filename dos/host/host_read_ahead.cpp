/*
 * Hands out a file's bytes from a buffer that is refilled only once `next` reaches `fill`, with
 * `left`, set from the size given at the start, bounding what is still asked of the host.
 */
#include "dos/host/host_read_ahead.h"

#include <algorithm>

#include "dos/host/host_files.h"

namespace bootline {
namespace {

DosResult<std::size_t> ReadThrough(ReadAhead& ahead, OpenHostFile& file,
                                   std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (ahead.next == ahead.fill) {
      if (ahead.left == 0) break;
      // The last request shrinks to what is left: a file of 100000 bytes is asked for as 65536,
      // then 34464.
      const std::size_t asked = std::size_t(std::min<std::uint64_t>(ahead.left, kReadAheadSize));
      const DosResult<std::size_t> got = ReadHostFile(file, std::span(ahead.bytes.get(), asked));
      if (!got.ok()) return {0, got.status};
      ahead.next = 0;
      ahead.fill = got.value;
      // A file cut since it was opened ends where its bytes end.
      ahead.left = got.value < asked ? 0 : ahead.left - got.value;
      if (got.value == 0) break;
    }
    // One call may span refills: with 100 bytes held and 512 wanted, 100 are copied now and 412
    // after the next read.
    const std::size_t taken = std::min(buffer.size() - done, ahead.fill - ahead.next);
    std::copy_n(ahead.bytes.get() + ahead.next, taken, buffer.begin() + std::ptrdiff_t(done));
    ahead.next += taken;
    ahead.handed_out += taken;
    done += taken;
  }
  return {done, DosStatus::Ok()};
}

}  // namespace

ReadAhead StartReadAhead(std::uint64_t size) {
  ReadAhead ahead;
  ahead.left = size;
  return ahead;
}

DosResult<std::size_t> ReadHandle(OpenHostFile& file, std::span<std::uint8_t> buffer) {
  if (!file.read_ahead) return ReadHostFile(file, buffer);
  return ReadThrough(*file.read_ahead, file, buffer);
}

}  // namespace bootline
