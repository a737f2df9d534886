// Attribute values for tests: bytes from text and hex, and the values that
// Samba itself wrote (dos/host/testdata/samba_dosattrib.txt).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bootline::test {

using Bytes = std::vector<std::uint8_t>;

/// The bytes of `text`.
Bytes Text(const std::string& text);

/// The bytes that "0x..." hex text names.
Bytes FromHex(const std::string& hex);

/// The values of the Samba fixture file `path` (lines "label 0xhex"; "#"
/// comments) by label.
std::map<std::string, Bytes> SambaValues(const std::string& path);

}  // namespace bootline::test
