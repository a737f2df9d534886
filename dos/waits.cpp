/*
 * Reads the wait bounds from the environment, falling back to the built-in ones, and sleeps ever
 * longer between polls.
 */
#include "dos/waits.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace bootline {

Waits WaitsFromEnvironment() {
  Waits waits;
  const char* text = std::getenv("BOOTLINE_DISK_WAIT");
  if (text == nullptr) return waits;
  const std::string_view value(text);
  int seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole text must be the number: "90s" stops short of the end and, like 0 or 3601, leaves
  // the defaults.
  if (error != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > 3600) {
    return waits;
  }
  const std::chrono::milliseconds each = std::chrono::seconds(seconds);
  return {each, each, each, each};
}

void Pauses::Take() {
  std::this_thread::sleep_for(next_);
  // By default the sleeps run 1, 2, 4, 8, 16, then 20 ms each time.
  next_ = std::min(next_ * 2, longest_);
}

}  // namespace bootline
