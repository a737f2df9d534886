#include "runtime/files/line_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "runtime/files/channel.h"
#include "runtime/files/dos_failure.h"
#include "runtime/run_error.h"

namespace bootline {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kNul = 0x00;
constexpr std::uint8_t kEndOfData = 0x1A;
// Room a gathered line may keep beyond its bytes.
constexpr std::size_t kUnusedRoomKept = 4096;

// The bytes of a line as they are gathered, in room for the longest line so
// that a growing line is never moved (or in the room `known` says the line
// takes, where its end is in sight already); a line that leaves much of that
// room unused is given just its own. A line of 32,767 bytes or more is
// refused at the byte that would make it that long.
class LineGatherer {
 public:
  LineGatherer(const CallSite& site, std::string_view name, std::size_t known)
      : site_(site), name_(name) {
    line_.reserve(known != 0 ? known : kMaxLineLength);
  }
  // Why a line is refused: which file, and the bound.
  std::string TooLong() const {
    return std::string(name_) + ": a line of " + std::to_string(kMaxLineLength) + " bytes or more";
  }
  void Add(std::uint8_t byte) {
    if (line_.size() == kMaxLineLength)
      RaiseError(ErrorNumber::kIllegalFunctionCall, TooLong(), site_);
    line_ += char(byte);
  }
  void AddRun(std::span<const std::uint8_t> run) {
    if (run.size() > kMaxLineLength - line_.size()) {
      RaiseError(ErrorNumber::kIllegalFunctionCall, TooLong(), site_);
    }
    line_.append(reinterpret_cast<const char*>(run.data()), run.size());
  }
  std::string Take() {
    if (line_.capacity() - line_.size() > kUnusedRoomKept) line_.shrink_to_fit();
    return std::move(line_);
  }

 private:
  const CallSite& site_;
  std::string_view name_;
  std::string line_;
};

// A byte that is data whatever stands before it.
bool IsPlainByte(std::uint8_t byte) {
  return byte != kCr && byte != kLf && byte != kNul && byte != kEndOfData;
}

// Whether none of the eight bytes at `bytes` is below 20h, as every byte that
// is not plain is: the high bit of a lane is left set where a byte is.
bool NoByteBelowSpace(const std::uint8_t* bytes) {
  constexpr std::uint64_t kLanes = 0x0101010101010101;
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return ((word - kLanes * 0x20) & ~word & (kLanes * 0x80)) == 0;
}

// How many plain bytes `bytes` starts with, eight at a time where it can.
std::size_t PlainLength(std::span<const std::uint8_t> bytes) {
  std::size_t length = 0;
  while (length < bytes.size()) {
    if (bytes.size() - length >= sizeof(std::uint64_t) && NoByteBelowSpace(&bytes[length])) {
      length += sizeof(std::uint64_t);
    } else if (IsPlainByte(bytes[length])) {
      ++length;
    } else {
      break;
    }
  }
  return length;
}

// The plain bytes that follow in the buffer already read, handed out at once:
// they need no transfer and no look at their neighbours.
std::span<const std::uint8_t> TakePlainRun(Channel& channel) {
  if (!channel.more_data || channel.position >= channel.fill) return {};
  const std::span<const std::uint8_t> held =
      std::span(channel.buffer).subspan(channel.position, channel.fill - channel.position);
  const std::size_t length = PlainLength(held);
  channel.position += length;
  return held.first(length);
}

// After the CR that ends a line a LF belongs to the line end; any other byte
// begins the next line, and the line end was a lone CR.
void EndAfterCr(FileLayer& files, Channel& channel, const CallSite& site) {
  const std::optional<std::uint8_t> next = NextByte(files, channel, site);
  if (next && *next == kLf) return;
  if (next) PutBack(channel);
  channel.reproducible = false;
}

}  // namespace

std::optional<std::uint8_t> NextByte(FileLayer& files, Channel& channel, const CallSite& site) {
  if (!channel.more_data) return std::nullopt;
  if (channel.position == channel.fill) {
    const DosResult<std::size_t> got = files.dos.Read(channel.handle, channel.buffer);
    if (!got.ok()) RaiseDosFailure(files, DosCall::kRead, got.status, site);
    channel.fill = std::min(got.value, channel.buffer.size());
    channel.position = 0;
    if (channel.fill == 0) {
      channel.more_data = false;
      return std::nullopt;
    }
  }
  const std::uint8_t byte = channel.buffer[channel.position++];
  if (byte != kEndOfData) return byte;
  PutBack(channel);
  channel.more_data = false;
  channel.reproducible = false;  // the 1Ah and what follows it are no line's
  return std::nullopt;
}

namespace {

// How long the line that `first` begins is, where the bytes read already
// show its end (its plain bytes, then a CR): 0 where they do not.
std::size_t LengthInSight(const Channel& channel, std::uint8_t first) {
  if (!IsPlainByte(first) || !channel.more_data || channel.position >= channel.fill) return 0;
  const std::span<const std::uint8_t> held =
      std::span(channel.buffer).subspan(channel.position, channel.fill - channel.position);
  const std::size_t length = PlainLength(held);
  if (length == held.size() || held[length] != kCr) return 0;
  return std::min(1 + length, kMaxLineLength);
}

}  // namespace

// A LF is data, and so is a CR right after it.
std::string GatherLine(FileLayer& files, Channel& channel, std::uint8_t first,
                       const CallSite& site) {
  LineGatherer line(site, channel.prepared_name, LengthInSight(channel, first));
  bool after_lf = false;
  for (std::optional<std::uint8_t> byte = first; byte; byte = NextByte(files, channel, site)) {
    const bool data_cr = after_lf && *byte == kCr;
    after_lf = *byte == kLf;
    if (*byte == kCr && !data_cr) {
      EndAfterCr(files, channel, site);
      return line.Take();
    }
    if (*byte != kNul) {
      line.Add(*byte);
    } else {
      channel.reproducible = false;
    }
    const std::span<const std::uint8_t> run = TakePlainRun(channel);
    if (run.empty()) continue;
    line.AddRun(run);
    after_lf = false;
  }
  channel.reproducible = false;  // the data ended with no line end
  return line.Take();
}

}  // namespace bootline
