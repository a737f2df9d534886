#include "bootline/usage_screen.h"

#include <gtest/gtest.h>

#include <string>

namespace bootline {
namespace {

TEST(UsageLines, ExactLengthsOfTheSixteenLines) {
  const std::array<std::size_t, 16> lengths{36, 1,  56, 0,  58, 1,  18, 1,
                                            66, 61, 1,  66, 1,  36, 1,  28};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(kUsageLines[i].size(), lengths[i]) << "line " << i + 1;
  }
}

TEST(UsageLines, FixedTexts) {
  const std::string indent(17, ' ');
  EXPECT_EQ(kUsageLines[0], indent + "* Zorby Software * ");
  EXPECT_EQ(kUsageLines[13], indent + "BOOTLINE MYPROG.EXE");
  EXPECT_EQ(kUsageLines[8], std::string(66, '-'));
  for (std::size_t line : {1, 5, 7, 10, 12, 14}) EXPECT_EQ(kUsageLines[line], " ") << line + 1;
  EXPECT_EQ(kUsageLines[3], "");
  EXPECT_EQ(kUsageLines[2], "This program (BOOTLINE.EXE) adds the file name specified");
  EXPECT_EQ(kUsageLines[4], "in the COMMAND line, to the second of the last line of the");
  EXPECT_EQ(kUsageLines[6], "AUTOEXEC.BAT file.");
  EXPECT_EQ(kUsageLines[9], "** No Files specified in the command line. NO CHANGES MADE **");
  EXPECT_EQ(kUsageLines[11], "The proper syntax to add <myprog.exe> to the AUTOEXEC.BAT file is:");
  EXPECT_EQ(kUsageLines[15], "Press any key to continue...");
}

}  // namespace
}  // namespace bootline
