#include "runtime/files/file_name.h"

#include <cstddef>
#include <string>

#include "dos/dos_case.h"
#include "runtime/files/dos_failure.h"
#include "runtime/files/file_layer.h"
#include "runtime/run_error.h"

namespace bootline {
namespace {

constexpr std::size_t kMaxPreparedLength = 129;
constexpr std::size_t kNameLength = 8;
constexpr std::size_t kExtensionLength = 3;

bool IsRefused(char c) {
  if (static_cast<unsigned char>(c) < 0x20) return true;
  for (char refused : std::string_view("\"+,:;<=>[]|")) {
    if (c == refused) return true;
  }
  return false;
}

// One component being copied: its 8.3 counts, or the leading dots that make
// it "." or "..".
struct Component {
  std::size_t start = 0;
  std::size_t name_length = 0;
  std::size_t extension_length = 0;
  bool has_dot = false;
  int leading_dots = 0;
  bool empty() const { return name_length == 0 && !has_dot && leading_dots == 0; }
};

// The prepared name as it is built, with the site that any refusal names.
struct Builder {
  std::string text;
  std::size_t root = 0;  // index of the separator after the colon
  Component current;
  const CallSite& site;
  std::string_view given;

  void Append(char c) {
    if (text.size() == kMaxPreparedLength)
      RaiseError(ErrorNumber::kBadFileName, Refusal("longer than 129 characters"), site);
    text += c;
  }
  void StartComponent() { current = Component{text.size()}; }
  // Why the name is refused, after the name as given.
  std::string Refusal(std::string_view why) const {
    return std::string(given) + ": " + std::string(why);
  }
};

void AddDot(Builder& b) {
  Component& part = b.current;
  if (part.name_length == 0 && !part.has_dot) {
    if (part.leading_dots == 2) {
      RaiseError(ErrorNumber::kBadFileName, b.Refusal("three dots in a row"), b.site);
    }
    ++part.leading_dots;
    b.Append('.');
    return;
  }
  if (part.has_dot || part.leading_dots > 0) {
    RaiseError(ErrorNumber::kBadFileName, b.Refusal("a second dot in one name"), b.site);
  }
  part.has_dot = true;
  b.Append('.');
}

void AddNameCharacter(Builder& b, char c) {
  Component& part = b.current;
  if (part.leading_dots > 0) {
    RaiseError(ErrorNumber::kBadFileName, b.Refusal("a name that begins with a dot"), b.site);
  }
  if (!part.has_dot && part.name_length == kNameLength) {
    part.has_dot = true;
    b.Append('.');
  }
  if (!part.has_dot) {
    ++part.name_length;
    b.Append(c);
  } else if (part.extension_length < kExtensionLength) {
    ++part.extension_length;
    b.Append(c);
  }
}

// Cuts the text back to just after the separator that ends the component
// before the current one; ".." at the root has no such component.
void DropParent(Builder& b) {
  std::size_t separator = b.current.start - 1;
  if (separator <= b.root) {
    RaiseError(ErrorNumber::kBadFileName, b.Refusal(".. at the root"), b.site);
  }
  std::size_t previous = b.text.find_last_of(kPathSeparators, separator - 1);
  b.text.resize(previous + 1);
}

// Ends the current component. A "." or ".." component goes, and with it the
// separator that ended it. Gives whether that separator is still to copy.
bool EndComponent(Builder& b) {
  const int dots = b.current.leading_dots;
  if (dots == 0) return true;
  b.text.resize(b.current.start);
  if (dots == 2) DropParent(b);
  return false;
}

void CopyRest(Builder& b, std::string_view rest) {
  b.StartComponent();
  for (char c : rest) {
    if (IsPathSeparator(c)) {
      if (EndComponent(b)) b.Append(c);
      b.StartComponent();
    } else if (IsRefused(c)) {
      RaiseError(ErrorNumber::kBadFileName, b.Refusal("a character DOS names cannot hold"), b.site);
    } else if (c == '.') {
      AddDot(b);
    } else {
      AddNameCharacter(b, DosUpperCase(c));
    }
  }
  EndComponent(b);
}

void TestDrive(FileLayer& files, char drive, const CallSite& site) {
  const DosStatus status = files.dos.DriveExists(drive);
  if (!status.ok()) RaiseDosFailure(files, DosCall::kDriveTest, status, site);
}

// "X:\" and the drive's current directory with a closing backslash.
void PutCurrentDirectory(FileLayer& files, Builder& b, char drive) {
  const DosResult<std::string> directory = files.dos.CurrentDirectory(drive);
  if (!directory.ok()) {
    RaiseDosFailure(files, DosCall::kCurrentDirectory, directory.status, b.site);
  }
  b.Append('\\');
  for (char c : directory.value) b.Append(c);
  if (b.text.back() != '\\') b.Append('\\');
}

bool LastComponentHasWildcard(const std::string& text) {
  const std::size_t last = text.find_last_of(kPathSeparators);
  const std::size_t from = last == std::string::npos ? 0 : last + 1;
  return text.find_first_of("*?", from) != std::string::npos;
}

}  // namespace

PreparedName PrepareFileName(FileLayer& files, std::string_view name, const CallSite& site) {
  char drive = files.dos.CurrentDrive();
  if (name.size() >= 2 && name[1] == ':') {
    drive = DosUpperCase(name[0]);
    name.remove_prefix(2);
  }
  TestDrive(files, drive, site);
  Builder b{.text = {drive, ':'}, .root = 2, .current = {}, .site = site, .given = name};
  if (name.empty() || !IsPathSeparator(name.front())) PutCurrentDirectory(files, b, drive);
  CopyRest(b, name);
  return {b.text, LastComponentHasWildcard(b.text)};
}

}  // namespace bootline
