#include "runtime/run_error.h"

#include <array>
#include <utility>

namespace bootline {
namespace {

struct MessageRow {
  std::uint8_t number;
  std::string_view message;
};

constexpr std::array<MessageRow, 22> kMessages{{
    {5, "Illegal function call"},
    {7, "Out of memory"},
    {14, "Out of string space"},
    {25, "Device fault"},
    {27, "Out of paper"},
    {52, "Bad file name or number"},
    {53, "File not found"},
    {54, "Bad file mode"},
    {55, "File already open"},
    {57, "Device I/O error"},
    {61, "Disk full"},
    {62, "Input past end of file"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {75, "Path/File access error"},
    {76, "Path not found"},
    {80, "Feature removed"},
}};

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// FNV-1a folded to 16 bits: stable for a file name across runs and builds.
std::uint16_t Hash16(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return std::uint16_t((hash >> 16) ^ (hash & 0xFFFF));
}

void AppendHex4(std::string& out, std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string_view ErrorMessageTable(std::uint8_t number) {
  for (const MessageRow& row : kMessages) {
    if (row.number == number) return row.message;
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

void RaiseError(ErrorNumber number, const CallSite& site) {
  throw RunError{number, LocationOf(site)};
}

std::string FormatErrorReport(const RunError& error) {
  std::string report = "\r\n";
  report += ErrorMessageTable(error.number);
  report += " in module BOOTLINE at address ";
  AppendHex4(report, error.where.segment);
  report += ':';
  AppendHex4(report, error.where.offset);
  report += "\r\n";
  return report;
}

}  // namespace bootline
