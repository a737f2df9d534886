// The state of the file layer for one run: the DOS services it calls, the
// numbered channels and the directory search. A channel open for writing
// writes a replacement (DosServices::CreateReplacement): its file takes the
// place of the file named only when the channel is closed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dos/dos_services.h"

namespace bootline {

enum class ChannelMode : std::uint8_t { kReading, kWriting };

/// One open channel.
struct Channel {
  static constexpr std::size_t kBufferSize = 512;

  std::string prepared_name;
  ChannelMode mode = ChannelMode::kReading;
  DosHandle handle{};
  std::array<std::uint8_t, kBufferSize> buffer{};
  /// Reading: bytes the last transfer gave; writing: bytes waiting.
  std::size_t fill = 0;
  /// Reading: index of the next byte to hand out.
  std::size_t position = 0;
  /// Reading: cleared for good at the end of the data.
  bool more_data = true;
  /// Reading: the lines read so far, each with CR LF, are exactly the bytes
  /// handed out so far; cleared for good by a NUL, a lone CR, a 1Ah or a
  /// line that ends with the data.
  bool reproducible = true;
};

struct FileLayer {
  /// Channels are numbered 1 to kChannelCount.
  static constexpr int kChannelCount = 255;

  explicit FileLayer(DosServices& dos_in) : dos(dos_in), version(dos_in.Version()) {}

  /// Whether `number` can name a channel at all.
  static bool IsChannelNumber(int number) { return number >= 1 && number <= kChannelCount; }
  /// The slot of channel `number` (1 to kChannelCount).
  std::unique_ptr<Channel>& Slot(int number) { return channels[std::size_t(number - 1)]; }
  /// The open channel `number`, or nullptr when it is free or out of range.
  Channel* Find(int number) const {
    return IsChannelNumber(number) ? channels[std::size_t(number - 1)].get() : nullptr;
  }

  DosServices& dos;
  /// Read once, when the run starts.
  DosVersion version;
  /// Index n holds channel n + 1.
  std::array<std::unique_ptr<Channel>, kChannelCount> channels;
  /// The directory search's own area and its flag.
  FindArea search_area;
  bool search_active = false;
};

}  // namespace bootline
