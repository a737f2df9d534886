// Numbers stored in DOS data areas: least significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bootline {

/// Stores the low `bytes.size()` bytes of `value` in `bytes`, lowest first.
constexpr void PutLittleEndian(std::span<std::uint8_t> bytes, std::uint32_t value) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(value >> (8 * i));
}

/// The number stored in `bytes` (at most four), lowest byte first.
constexpr std::uint32_t GetLittleEndian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint32_t(bytes[i]) << (8 * i);
  return value;
}

}  // namespace bootline
