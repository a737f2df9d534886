/*
 * Turns test text and hex into bytes, and reads a labelled fixture file through the same hex
 * parser.
 */
#include "testing/attribute_values.h"

#include <fstream>
#include <sstream>

namespace bootline::test {

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // Starting at 2 skips the "0x"; "0x4142" gives 0x41 and 0x42, and an unpaired last digit is
  // dropped.
  for (std::size_t i = 2; i + 1 < hex.size(); i += 2)
    bytes.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::map<std::string, Bytes> SambaValues(const std::string& path) {
  std::ifstream file(path);
  std::map<std::string, Bytes> values;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string label, hex;
    fields >> label >> hex;
    // A repeated label keeps its last value.
    values[label] = FromHex(hex);
  }
  return values;
}

}  // namespace bootline::test
