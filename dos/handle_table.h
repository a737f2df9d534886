// Open things by DOS handle number: the one numbering of handles, from 5 as
// DOS numbers them (0 to 4 are the standard handles) to 254.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "dos/dos_services.h"

namespace bootline {

template <typename Open>
class HandleTable {
 public:
  static constexpr std::uint16_t kFirstHandle = 5;
  static constexpr std::uint16_t kLastHandle = 254;

  /// Gives `open` the lowest free handle; kTooManyOpenFiles, with `open`
  /// given back to the caller, when none is left.
  DosResult<DosHandle> Add(Open& open) {
    for (std::uint16_t n = kFirstHandle; n <= kLastHandle; ++n) {
      if (entries_.contains(n)) continue;
      entries_.emplace(n, std::move(open));
      return {DosHandle(n), DosStatus::Ok()};
    }
    return {{}, DosStatus::Error(DosError::kTooManyOpenFiles)};
  }
  /// What `handle` stands for, or nullptr.
  Open* Find(DosHandle handle) {
    const auto it = entries_.find(std::uint16_t(handle));
    return it == entries_.end() ? nullptr : &it->second;
  }
  /// Takes what `handle` stands for out of the table, its number free again;
  /// nullopt for no such handle.
  std::optional<Open> Take(DosHandle handle) {
    const auto it = entries_.find(std::uint16_t(handle));
    if (it == entries_.end()) return std::nullopt;
    Open open = std::move(it->second);
    entries_.erase(it);
    return open;
  }
  /// Every entry, by number.
  std::map<std::uint16_t, Open>& entries() { return entries_; }
  const std::map<std::uint16_t, Open>& entries() const { return entries_; }

 private:
  std::map<std::uint16_t, Open> entries_;
};

}  // namespace bootline
