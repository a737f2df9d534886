/*
 * Builds the name a search found, stopping at a zero byte or after 13 bytes without one.
 */
#include "dos/dos_services.h"

namespace bootline {

std::string FindArea::Name() const {
  std::string name;
  for (std::size_t i = kNameOffset; i < bytes.size() && bytes[i] != 0; ++i) {
    name += char(bytes[i]);
  }
  return name;
}

}  // namespace bootline
