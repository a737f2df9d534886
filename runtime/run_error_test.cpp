/*
 * Checks the message lookup, the exact bytes of a report and the locations that raised errors
 * carry.
 */
#include "runtime/run_error.h"

#include <gtest/gtest.h>

namespace bootline {
namespace {

TEST(ErrorMessageTable, KnownAndUnknownNumbers) {
  EXPECT_EQ(ErrorMessageTable(ErrorNumber::kFileNotFound), "File not found");
  EXPECT_EQ(ErrorMessageTable(ErrorNumber::kPathFileAccessError), "Path/File access error");
  EXPECT_EQ(ErrorMessageTable(ErrorNumber::kFeatureRemoved), "Feature removed");
  EXPECT_EQ(ErrorMessageTable(std::uint8_t(1)), "Unprintable error");
  EXPECT_EQ(ErrorMessageTable(std::uint8_t(255)), "Unprintable error");
}

TEST(FormatErrorReport, BytesOfTheReport) {
  // Both numbers start with a zero digit, so the report shows that the padding to four digits is
  // kept.
  const RunError error{ErrorNumber::kFileNotFound, {0x0ABC, 0x01E2}, "no such file"};
  EXPECT_EQ(FormatErrorReport(error),
            "\r\nFile not found in module BOOTLINE at address 0ABC:01E2\r\n");
}

// The call site is the RaiseError line in here, not the caller's, so `which` picks the location.
// The two calls must stay separate although their arguments are the same.
RunError Raised(int which) {
  try {
    if (which == 0) RaiseError(ErrorNumber::kDiskFull, "write: No space left on device");
    RaiseError(ErrorNumber::kDiskFull, "write: No space left on device");
  } catch (const RunError& error) {
    return error;
  }
  return {};
}

TEST(RaiseError, LocationIsStablePerSiteAndDiffersBetweenSites) {
  EXPECT_EQ(Raised(0).where, Raised(0).where);
  EXPECT_NE(Raised(0).where, Raised(1).where);
  EXPECT_EQ(Raised(1).number, ErrorNumber::kDiskFull);
}

}  // namespace
}  // namespace bootline
