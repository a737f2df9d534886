// Where an operation was called from, taken automatically at the call.
#pragma once

namespace bootline {

#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define BOOTLINE_CALL_COLUMN __builtin_COLUMN()
#endif
#endif
#ifndef BOOTLINE_CALL_COLUMN
#define BOOTLINE_CALL_COLUMN 0u
#endif

/// A call site: used as a defaulted parameter (`CallSite site =
/// CallSite::current()`), it names the caller's file, line and, where the
/// compiler tells it, column.
class CallSite {
 public:
  static constexpr CallSite current(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE(),
                                    unsigned column = BOOTLINE_CALL_COLUMN) {
    return CallSite(file, line, column);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr unsigned column() const { return column_; }

 private:
  constexpr CallSite(const char* file, unsigned line, unsigned column)
      : file_(file), line_(line), column_(column) {}
  const char* file_;
  unsigned line_;
  unsigned column_;
};

}  // namespace bootline
