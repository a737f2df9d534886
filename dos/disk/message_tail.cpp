/*
 * Empties a pipe without blocking, keeps only the newest part of what came, and picks the last
 * message out of it. The constructor makes the pipe non-blocking, which Drain needs to return once
 * the pipe is empty; DrainToEnd repeats Drain between waits in poll. LastMessage works on the kept
 * bytes alone, so it can still be asked after the pipe has ended.
 */
#include "dos/disk/message_tail.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace bootline {

MessageTail::MessageTail(HostFd fd, std::size_t kept) : fd_(std::move(fd)), bound_(kept) {
  if (fd_.valid()) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

bool MessageTail::Drain() {
  if (!fd_.valid()) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got > 0) {
      kept_.append(buffer, std::size_t(got));
      if (kept_.size() > bound_) {
        // Cut at a line's start where one lies in what is kept: a message
        // is shown whole or not at all.
        std::size_t cut = kept_.size() - bound_;
        // With a bound of 100 and 110 bytes kept, the cut is at 10; a newline at 14 moves it to
        // 15. A newline that is the last byte kept does not count, since cutting after it would
        // leave nothing.
        const std::size_t line = kept_.find('\n', cut);
        if (line != std::string::npos && line + 1 < kept_.size()) cut = line + 1;
        kept_.erase(0, cut);
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The end of the pipe, or a pipe that can no longer be read.
    fd_ = HostFd();
    return false;
  }
}

void MessageTail::DrainToEnd(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (Drain()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{fd_.get(), POLLIN, 0};
    // The time left was rounded down to whole milliseconds, so one is added lest poll wake just
    // short of the deadline. The cap keeps the value within an int; the loop simply waits again.
    if (::poll(&ready, 1, int(std::min<std::int64_t>(left.count() + 1, 60'000))) < 0 &&
        errno != EINTR) {
      return;
    }
  }
}

namespace {

// `line` with every control character (and DEL) as '?', a tab as a blank,
// and the blanks at its ends taken off.
std::string Shown(std::string_view line) {
  std::string shown;
  for (const char c : line) {
    // As a signed char, a byte of 0x80 or above would be negative and become '?'; unsigned, UTF-8
    // text passes through.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += ' ';
    } else if (byte < 0x20 || byte == 0x7F) {
      shown += '?';
    } else {
      shown += c;
    }
  }
  const std::size_t first = shown.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return shown.substr(first, shown.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string MessageTail::LastMessage(std::string_view prefix) const {
  std::vector<std::string_view> lines;
  std::string_view rest = kept_;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (lines.empty()) return {};
  std::size_t first = lines.size() - 1;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!prefix.empty() && lines[i].starts_with(prefix)) {
      first = i;
      break;
    }
  }
  std::string message;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i == first && !prefix.empty() && line.starts_with(prefix))
      line.remove_prefix(prefix.size());
    const std::string shown = Shown(line);
    // A line that held nothing but the prefix is empty by now and gets no "; ".
    if (shown.empty()) continue;
    if (!message.empty()) message += "; ";
    message += shown;
  }
  return message;
}

}  // namespace bootline
