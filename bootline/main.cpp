#include <optional>
#include <string_view>

#include "bootline/run.h"
#include "dos/drives.h"
#include "dos/standard_handles.h"
#include "runtime/command_tail.h"
#include "terminal/pc_console.h"
#include "terminal/standard_output.h"

namespace {

constexpr std::string_view kHelp =
    "Usage: bootline WORD...\n"
    "       bootline --help | --version\n"
    "\n"
    "Inserts the last WORD, upper-cased, as a new line just before the last line of\n"
    "C:\\AUTOEXEC.BAT, after saving the file's lines in C:\\AUTOEXEC.ZOR. Given no\n"
    "word, shows a usage screen, waits for a key and changes nothing.\n"
    "\n"
    "Drive C: is the folder named by BOOTLINE_DRIVE_C, or the working directory\n"
    "when it is unset; BOOTLINE_DRIVE_<L> names the folder of drive L:. Naming a\n"
    "file instead, the drive is the FAT12, FAT16 or FAT32 volume in that disk\n"
    "image: a raw MBR disk image (its first primary FAT partition), a floppy or\n"
    "partitionless image, or a fixed VHD. Stop an emulator using the image first.\n"
    "\n"
    "Exit status: 0 after a normal end, 255 after an error report. The report\n"
    "goes to standard output, as DOS writes it; why the run failed (the call that\n"
    "failed and the system's text, or the reason found, at the file's host path or\n"
    "disk) then goes to standard error, one line for each report.\n"
    "The manual: man bootline\n";

constexpr std::string_view kVersion = "bootline " BOOTLINE_VERSION "\n";

// The text asked for when --help or --version is the one word, else nullopt:
// any other word, and these two among others, is a word to insert.
std::optional<std::string_view> InformationAsked(int argc, const char* const* argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view word = argv[1];
  if (word == "--help") return kHelp;
  if (word == "--version") return kVersion;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  bootline::OpenClosedStandardHandles();
  bootline::IgnoreFileSizeLimitSignal();
  // Before the console takes the terminal and before any drive is looked at.
  if (const std::optional<std::string_view> text = InformationAsked(argc, argv))
    return bootline::WriteStandardOutput(*text) ? 0 : 255;
  bootline::PcConsole console;
  bootline::DriveServices dos = bootline::DriveServices::FromEnvironment();
  return bootline::RunBootline(console, dos, bootline::CommandTailFromArguments(argc, argv));
}
