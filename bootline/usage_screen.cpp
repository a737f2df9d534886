#include "bootline/usage_screen.h"

namespace bootline {

const std::array<std::string_view, 16> kUsageLines{
    "                 * Zorby Software * ",
    " ",
    "This program (BOOTLINE.EXE) adds the file name specified",
    "",
    "in the COMMAND line, to the second of the last line of the",
    " ",
    "AUTOEXEC.BAT file.",
    " ",
    "------------------------------------------------------------------",
    "** No Files specified in the command line. NO CHANGES MADE **",
    " ",
    "The proper syntax to add <myprog.exe> to the AUTOEXEC.BAT file is:",
    " ",
    "                 BOOTLINE MYPROG.EXE",
    " ",
    "Press any key to continue...",
};

void ShowUsageScreen(Console& console) {
  for (const std::string_view line : kUsageLines) WriteScreenLine(console, line);
  // The poll never waits; between polls the wait is the system's, so no
  // processor time goes by while no key comes.
  while (PollKey(console).empty()) WaitForKey(console);
}

}  // namespace bootline
