// PrepareFileName on arbitrary names, with drive C a real folder (at its root)
// and every other drive absent.
//
// A name on another drive fails with kDeviceUnavailable and one on drive C
// never does; the only other failure is kBadFileName. A prepared name starts
// with C: and a separator, holds at most 129 characters, no a to z, no refused
// character, only 8.3 components without dot components, reports a wildcard
// exactly when its last component holds one, and prepares to itself. A name
// and its upper-cased form prepare alike, failures included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dos/dos_case.h"
#include "fuzz_support.h"
#include "runtime/files/file_layer.h"
#include "runtime/files/file_name.h"
#include "runtime/run_error.h"

namespace bootline::fuzz {
namespace {

constexpr std::size_t kMaxPreparedLength = 129;
constexpr std::string_view kRefused = "\"+,:;<=>[]|";

/// The drive a name names: its first character, upper-cased, when the second
/// is a colon; else the current drive, C.
char DriveOf(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return 'C';
  char letter = name[0];
  return (letter >= 'a' && letter <= 'z') ? char(letter - 'a' + 'A') : letter;
}

/// Where the first path separator in `text` stands, or npos.
std::size_t FindSeparator(std::string_view text) {
  const auto found = std::find_if(text.begin(), text.end(), IsPathSeparator);
  return found == text.end() ? std::string_view::npos : std::size_t(found - text.begin());
}

bool HasWildcard(std::string_view component) {
  return component.find_first_of("*?") != std::string_view::npos;
}

/// At most one dot, at most eight characters before it and three after, and
/// not a component of dots only.
void CheckComponent(std::string_view component) {
  Require(component != "." && component != "..", "no dot component is left");
  std::size_t dot = component.find('.');
  if (dot == std::string_view::npos) {
    Require(component.size() <= 8, "a name of at most eight characters");
    return;
  }
  Require(component.find('.', dot + 1) == std::string_view::npos, "at most one dot");
  Require(dot <= 8, "a name of at most eight characters");
  Require(component.size() - dot - 1 <= 3, "an extension of at most three characters");
}

void CheckCharacters(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto byte = std::uint8_t(text[at]);
    Require(!(byte >= 'a' && byte <= 'z'), "no lower-case letter");
    Require(byte >= 0x20, "no byte below 20h");
    if (at == 1) continue;
    Require(kRefused.find(char(byte)) == std::string_view::npos, "no refused character");
  }
}

void CheckShape(const PreparedName& prepared) {
  std::string_view text = prepared.text;
  Require(text.size() <= kMaxPreparedLength, "at most 129 characters");
  Require(text.size() >= 3 && text.substr(0, 2) == "C:", "drive C and a colon first");
  Require(IsPathSeparator(text[2]), "a path from the root");
  CheckCharacters(text);
  std::string_view rest = text.substr(3);
  for (;;) {
    std::size_t end = FindSeparator(rest);
    if (end == std::string_view::npos) break;
    CheckComponent(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  CheckComponent(rest);
  Require(prepared.has_wildcard == HasWildcard(rest), "the wildcard flag tells the last component");
}

/// What preparing a name gave: the prepared name, or the error raised.
struct Outcome {
  PreparedName prepared;
  std::optional<ErrorNumber> error;
};

Outcome Prepare(FileLayer& files, std::string_view name) {
  Outcome outcome;
  try {
    outcome.prepared = PrepareFileName(files, name);
  } catch (const RunError& error) {
    outcome.error = error.number;
  }
  return outcome;
}

std::string UpperCased(std::string_view name) {
  std::string upper(name);
  for (char& byte : upper) {
    if (byte >= 'a' && byte <= 'z') byte = char(byte - 'a' + 'A');
  }
  return upper;
}

void CheckFailure(std::string_view name, ErrorNumber error) {
  bool other_drive = DriveOf(name) != 'C';
  Require((error == ErrorNumber::kDeviceUnavailable) == other_drive,
          "kDeviceUnavailable exactly for a drive that is absent");
  Require(other_drive || error == ErrorNumber::kBadFileName,
          "drive C fails only with kBadFileName");
}

void CheckSameAs(const Outcome& outcome, const Outcome& other, const char* property) {
  Require(outcome.error == other.error, property);
  Require(outcome.prepared.text == other.prepared.text, property);
  Require(outcome.prepared.has_wildcard == other.prepared.has_wildcard, property);
}

void RunOne(std::string_view name) {
  HostDos dos = ProcessDrive().Dos();
  FileLayer files(dos);
  Outcome outcome = Prepare(files, name);
  std::string upper = UpperCased(name);
  if (upper != name) {
    CheckSameAs(Prepare(files, upper), outcome, "lower case prepares as upper case");
  }
  if (outcome.error) {
    CheckFailure(name, *outcome.error);
    return;
  }
  Require(DriveOf(name) == 'C', "a name on an absent drive is not prepared");
  CheckShape(outcome.prepared);
  CheckSameAs(Prepare(files, outcome.prepared.text), outcome, "a prepared name prepares to itself");
}

}  // namespace
}  // namespace bootline::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bootline::fuzz::RunOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
