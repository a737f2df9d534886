// What a child process writes on a pipe (the standard error of the run's
// qemu-nbd), read as it comes and kept only in its last few KiB: the child
// never waits on a full pipe while the run reads on, and the last message
// tells the user why the child failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "dos/descriptor.h"

namespace bootline {

class MessageTail {
 public:
  static constexpr std::size_t kKept = 4096;

  MessageTail() = default;
  /// Reads the pipe whose read end is `fd`, made non-blocking here, keeping
  /// the last `kept` bytes of what is written on it.
  explicit MessageTail(HostFd fd, std::size_t kept = kKept);

  /// The read end, to wait on with others; -1 once every writer has closed
  /// the pipe (or there was none).
  int fd() const { return fd_.get(); }
  /// Reads whatever the pipe holds now, without waiting: false once every
  /// writer has closed it.
  bool Drain();
  /// Reads until every writer has closed the pipe, for `bound` at most.
  void DrainToEnd(std::chrono::milliseconds bound);

  /// The last message: its lines from the last one that begins with
  /// `prefix` ("qemu-nbd: "), which is taken off, to the end, joined by
  /// "; " (the last line alone where no line begins so); blank lines left
  /// out, control characters shown as '?'. Empty where nothing was written.
  std::string LastMessage(std::string_view prefix) const;
  /// The bytes kept, the oldest first.
  const std::string& kept() const { return kept_; }

 private:
  HostFd fd_;
  std::size_t bound_ = kKept;
  std::string kept_;
};

}  // namespace bootline
