// Numbered run-time errors and how an operation raises one.
//
// A failing operation calls RaiseError, which does not return: it throws a
// RunError that only the run's top level catches, to write the report and end
// the run. Tests catch it to see which error an operation raised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/call_site.h"

namespace bootline {

/// The error numbers the program raises.
enum class ErrorNumber : std::uint8_t {
  kIllegalFunctionCall = 5,
  kOutOfMemory = 7,
  kOutOfStringSpace = 14,
  kDeviceFault = 25,
  kOutOfPaper = 27,
  kBadFileNameOrNumber = 52,
  kFileNotFound = 53,
  kBadFileMode = 54,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kInputPastEndOfFile = 62,
  kBadRecordNumber = 63,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
  kFeatureRemoved = 80,
};

/// The message for an error number; "Unprintable error" for a number the
/// table does not hold.
std::string_view ErrorMessageTable(std::uint8_t number);
inline std::string_view ErrorMessageTable(ErrorNumber number) {
  return ErrorMessageTable(std::uint8_t(number));
}

/// Where a failing operation was called: two 16-bit numbers, the same from
/// run to run for one call site and different between call sites.
struct CallLocation {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
  friend bool operator==(const CallLocation&, const CallLocation&) = default;
};

/// The location of a call site: the first number is taken from the source
/// file's name, the second from the line and column.
CallLocation LocationOf(const CallSite& site);

/// A raised error on its way to the run's top level, with why it was raised
/// in this machine's terms (the failing call and the file, or the reason the
/// run found), written on standard error once the run has ended.
struct RunError {
  ErrorNumber number;
  CallLocation where;
  std::string cause;
};

/// Thrown by the key poll when redirected input runs out: the run ends
/// normally, as EndRun ends it.
struct InputExhausted {};

/// Raises `number` for the failing operation called at `site`, for `cause`.
/// Never returns.
[[noreturn]] void RaiseError(ErrorNumber number, std::string cause,
                             const CallSite& site = CallSite::current());

/// The bytes of the report: CR LF, the message, " in ", "module ", "BOOTLINE",
/// " at address ", SSSS:OOOO in upper-case hexadecimal, CR LF.
std::string FormatErrorReport(const RunError& error);

}  // namespace bootline
