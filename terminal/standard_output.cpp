/*
 * Pushes a whole byte string out to one of the two standard descriptors, looping over partial
 * writes until nothing is left or a write fails for good.
 */
#include "terminal/standard_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace bootline {

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(std::size_t(written));
    } else if (written < 0 && errno == EAGAIN) {
      // Sleeps without a time limit until there is room, instead of spinning on EAGAIN.
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else if (!(written < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool WriteStandardOutput(std::string_view bytes) {
  return WriteAll(STDOUT_FILENO, bytes);
}

bool WriteStandardError(std::string_view bytes) {
  return WriteAll(STDERR_FILENO, bytes);
}

}  // namespace bootline
