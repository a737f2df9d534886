/*
 * Turns a failing operation into a thrown RunError and, at the end of the run, into the text that
 * reports it. RaiseError reduces the call site to two 16-bit numbers through LocationOf and throws
 * them with the error number and the cause. FormatErrorReport later looks up the message and
 * spells those numbers in hexadecimal. The message table is constant, so no order of calls is
 * needed.
 */
#include "runtime/run_error.h"

#include <array>
#include <utility>

namespace bootline {
namespace {

struct MessageRow {
  ErrorNumber number;
  std::string_view message;
};

// The size must equal the number of rows: a spare row would hold number 0 and an empty message,
// and so answer for 0 in place of the fallback.
constexpr std::array<MessageRow, 22> kMessages{{
    {ErrorNumber::kIllegalFunctionCall, "Illegal function call"},
    {ErrorNumber::kOutOfMemory, "Out of memory"},
    {ErrorNumber::kOutOfStringSpace, "Out of string space"},
    {ErrorNumber::kDeviceFault, "Device fault"},
    {ErrorNumber::kOutOfPaper, "Out of paper"},
    {ErrorNumber::kBadFileNameOrNumber, "Bad file name or number"},
    {ErrorNumber::kFileNotFound, "File not found"},
    {ErrorNumber::kBadFileMode, "Bad file mode"},
    {ErrorNumber::kFileAlreadyOpen, "File already open"},
    {ErrorNumber::kDeviceIoError, "Device I/O error"},
    {ErrorNumber::kDiskFull, "Disk full"},
    {ErrorNumber::kInputPastEndOfFile, "Input past end of file"},
    {ErrorNumber::kBadRecordNumber, "Bad record number"},
    {ErrorNumber::kBadFileName, "Bad file name"},
    {ErrorNumber::kTooManyFiles, "Too many files"},
    {ErrorNumber::kDeviceUnavailable, "Device unavailable"},
    {ErrorNumber::kPermissionDenied, "Permission denied"},
    {ErrorNumber::kDiskNotReady, "Disk not ready"},
    {ErrorNumber::kDiskMediaError, "Disk-media error"},
    {ErrorNumber::kPathFileAccessError, "Path/File access error"},
    {ErrorNumber::kPathNotFound, "Path not found"},
    {ErrorNumber::kFeatureRemoved, "Feature removed"},
}};

// Drops the directories, so the hash does not depend on where the sources were built; a path
// without a slash comes back whole.
std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// FNV-1a folded to 16 bits: stable for a file name across runs and builds.
std::uint16_t Hash16(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  // The unsigned char keeps bytes from 80h up from being sign-extended into the upper bits.
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return std::uint16_t((hash >> 16) ^ (hash & 0xFFFF));
}

// Four upper-case hexadecimal digits.
std::string Hex4(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  for (int shift = 12; shift >= 0; shift -= 4) digits += kDigits[(value >> shift) & 0xF];
  return digits;
}

}  // namespace

std::string_view ErrorMessageTable(std::uint8_t number) {
  for (const MessageRow& row : kMessages) {
    if (std::uint8_t(row.number) == number) return row.message;
  }
  return "Unprintable error";
}

CallLocation LocationOf(const CallSite& site) {
  // The line fills the low bits and the column the top ones, so two calls on
  // one line still differ.
  const auto line = std::uint16_t(site.line() & 0x0FFF);
  const auto column = std::uint16_t((site.column() & 0x0F) << 12);
  return {Hash16(BaseName(site.file_name())), std::uint16_t(line | column)};
}

void RaiseError(ErrorNumber number, std::string cause, const CallSite& site) {
  throw RunError{number, LocationOf(site), std::move(cause)};
}

// The cause is left out here; EndWithError writes it to standard error separately.
std::string FormatErrorReport(const RunError& error) {
  std::string report = "\r\n";
  report += ErrorMessageTable(error.number);
  report += " in module BOOTLINE at address ";
  report += Hex4(error.where.segment);
  report += ':';
  report += Hex4(error.where.offset);
  report += "\r\n";
  return report;
}

}  // namespace bootline
