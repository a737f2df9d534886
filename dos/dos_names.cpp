/*
 * Checks host names against the 8.3 form and turns names and search patterns into 11-slot
 * blank-padded arrays, so that matching is a comparison slot by slot. Host names, components and
 * patterns are upper-cased before they are checked. FcbOfDosName does no checking of its own and
 * relies on a name that already passed; FcbOfPattern checks while it expands.
 */
#include "dos/dos_names.h"
#include "dos/dos_case.h"

#include <cstddef>

namespace bootline {
namespace {

constexpr std::size_t kNameWidth = 8;
constexpr std::size_t kExtensionWidth = 3;
// The dot is refused inside a field, which catches a second dot: "A.B.C" splits at the first one,
// and "B.C" fits 3 characters but fails here.
constexpr std::string_view kRefused = " \"*+,./:;<=>?[\\]|";

std::string UpperCased(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = DosUpperCase(c);
  return result;
}

bool IsNameCharacter(char c) {
  // Without the cast, bytes from 80h would be negative where char is signed and fall below 0x20.
  return static_cast<unsigned char>(c) >= 0x20 && kRefused.find(c) == std::string_view::npos;
}

bool IsField(std::string_view field, std::size_t width) {
  if (field.empty() || field.size() > width) return false;
  for (char c : field) {
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

bool IsDosName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return IsField(name, kNameWidth);
  return IsField(name.substr(0, dot), kNameWidth) && IsField(name.substr(dot + 1), kExtensionWidth);
}

// Copies one pattern field into its slots; a * fills the rest with ?.
bool ExpandField(std::string_view field, char* slots, std::size_t width) {
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '*') {
      for (std::size_t j = i; j < width; ++j) slots[j] = '?';
      return true;
    }
    // Characters past the field's width are still checked, so "ABCDEFGHI+" is refused although the
    // + has no slot.
    if (field[i] != '?' && !IsNameCharacter(field[i])) return false;
    if (i < width) slots[i] = field[i];
  }
  return true;
}

}  // namespace

std::optional<std::string> DosNameOfHostEntry(std::string_view host_name) {
  std::string name = UpperCased(host_name);
  if (!IsDosName(name)) return std::nullopt;
  return name;
}

std::optional<std::string> DosNameOfComponent(std::string_view component) {
  // DOS reads "FOO." as FOO with an empty extension.
  if (component.size() > 1 && component.back() == '.' &&
      component.find('.') == component.size() - 1) {
    component.remove_suffix(1);
  }
  return DosNameOfHostEntry(component);
}

FcbName FcbOfDosName(std::string_view dos_name) {
  FcbName fcb;
  fcb.fill(' ');
  const std::size_t dot = dos_name.find('.');
  // With no dot, substr(0, npos) takes the whole name.
  const std::string_view name = dos_name.substr(0, dot);
  name.copy(fcb.data(), kNameWidth);
  if (dot != std::string_view::npos) {
    dos_name.substr(dot + 1).copy(fcb.data() + kNameWidth, kExtensionWidth);
  }
  return fcb;
}

std::optional<FcbName> FcbOfPattern(std::string_view pattern) {
  const std::string upper = UpperCased(pattern);
  const std::string_view text = upper;
  const std::size_t dot = text.find('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // ExpandField stops at a *, so it would accept the extension "*.*" of "*.*.*"; the second dot
  // has to be caught here.
  if (extension.find('.') != std::string_view::npos) return std::nullopt;
  FcbName fcb;
  fcb.fill(' ');
  if (!ExpandField(text.substr(0, dot), fcb.data(), kNameWidth)) return std::nullopt;
  if (!ExpandField(extension, fcb.data() + kNameWidth, kExtensionWidth)) return std::nullopt;
  return fcb;
}

bool FcbMatches(const FcbName& pattern, const FcbName& name) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

}  // namespace bootline
