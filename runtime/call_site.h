// Where an operation was called from, taken automatically at the call.
#pragma once

#if !defined(__clang__)
#include <source_location>
#endif

namespace bootline {

/// A call site: used as a defaulted parameter (`CallSite site =
/// CallSite::current()`), it names the caller's file, line and column.
class CallSite {
 public:
#if defined(__clang__)
  // clang 14 has the built-ins but not the library's source_location.
  static constexpr CallSite current(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE(),
                                    unsigned column = __builtin_COLUMN()) {
    return CallSite(file, line, column);
  }
#else
  // g++ has no column built-in; its source_location gives the column too.
  static constexpr CallSite current(std::source_location at = std::source_location::current()) {
    return CallSite(at.file_name(), at.line(), at.column());
  }
#endif
  constexpr const char* file_name() const {
    return file_;
  }
  constexpr unsigned line() const {
    return line_;
  }
  constexpr unsigned column() const {
    return column_;
  }

 private:
  constexpr CallSite(const char* file, unsigned line, unsigned column)
      : file_(file), line_(line), column_(column) {}
  const char* file_;
  unsigned line_;
  unsigned column_;
};

}  // namespace bootline
