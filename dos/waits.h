// How long each wait at a drive may last: a server that never answers, a
// qemu-nbd that hangs, a run stopped while it holds its turn at an image or
// a folder end the run with the error that fits instead of keeping it for
// ever. Each bound is far above what a slow disk or a busy machine takes.
#pragma once

#include <chrono>

namespace bootline {

struct Waits {
  /// An NBD connection made and its handshake done (a server of the run's
  /// own started as well).
  std::chrono::milliseconds connect{30'000};
  /// Each NBD request answered: a read, a write, a flush.
  std::chrono::milliseconds request{60'000};
  /// A qemu-nbd of the run's own gone after SIGTERM; then SIGKILL, and as
  /// long again for it to be gone.
  std::chrono::milliseconds server_end{10'000};
  /// The run's turn at an image, or at a folder, that another run holds.
  std::chrono::milliseconds turn{60'000};
};

/// The pauses between looks at something no one is told of (a lock let go,
/// a lease answered, a file closed): short at first, for what is over soon,
/// then doubling up to `longest`.
class Pauses {
 public:
  explicit Pauses(std::chrono::microseconds first = std::chrono::milliseconds(1),
                  std::chrono::microseconds longest = std::chrono::milliseconds(20))
      : next_(first), longest_(longest) {}
  /// Sleeps the next pause.
  void Take();

 private:
  std::chrono::microseconds next_;
  std::chrono::microseconds longest_;
};

/// The bounds above; BOOTLINE_DISK_WAIT, a count of seconds (1 to 3600),
/// makes every one of them that long instead.
Waits WaitsFromEnvironment();

}  // namespace bootline
