/*
 * Runs the console operations and the error end of a run against a fake device that records what
 * it is asked to do. A test picks the kind of display and queues keys, builds a Console over the
 * device, and then compares the recorded calls, output bytes and shown grid. The Console keeps a
 * reference to the device and takes the column count from it when built, so the device is declared
 * first and outlives it.
 */
#include "runtime/console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/run_end.h"
#include "runtime/run_error.h"
#include "testing/fake_console.h"

namespace bootline {
namespace {

using test::FakeConsole;
using test::FakeDisplay;

// The report prints the address as 1234:00AB. The cause is not part of the report text: the device
// gets it separately.
const RunError kMissingFile{ErrorNumber::kFileNotFound,
                            {0x1234, 0x00AB},
                            "C:\\AUTOEXEC.BAT (/dos/AUTOEXEC.BAT): no such file"};

void NoChannels() {}

TEST(ConsoleOperations, ADrawnDisplayShowsTheModelAfterEachLineAndRingsAfterwards) {
  FakeConsole device;
  Console console(device);
  SetTextColours(console, 7, 1);
  EXPECT_EQ(device.presents, 0);  // colours alone change no cell
  ClearScreen(console);
  WriteScreenLine(console, "a\x07z");
  EXPECT_EQ(device.calls, (std::vector<std::string>{"present", "present", "bell"}));
  // Background 1 times 16 plus foreground 7 gives 0x17. The bell byte takes no cell, so z lands in
  // column 2.
  EXPECT_EQ(device.shown.at(1, 1), (Cell{'a', 0x17}));
  EXPECT_EQ(device.shown.at(1, 2), (Cell{'z', 0x17}));
  EXPECT_EQ(device.shown_cursor, (CursorPosition{2, 1}));
  EXPECT_TRUE(device.output.empty());
}

TEST(ConsoleOperations, APlainDisplayGetsTheLinesAndRedirectedOutputTheirBytes) {
  FakeConsole plain(FakeDisplay::kPlain);
  Console on_plain(plain);
  ClearScreen(on_plain);
  WriteScreenLine(on_plain, "one\ttwo");
  EXPECT_EQ(plain.plain_lines, (std::vector<std::string>{"one\ttwo"}));
  EXPECT_EQ(plain.presents, 0);

  FakeConsole redirected(FakeDisplay::kRedirected);
  Console on_file(redirected);
  WriteScreenLine(on_file, "a\nb");
  // The line feed inside the text becomes CR LF, and the line's own end adds another.
  EXPECT_EQ(redirected.output, "a\r\nb\r\n");
  EXPECT_TRUE(redirected.plain_lines.empty());
}

TEST(ConsoleOperations, KeyPollGivesKeysAndEndedInputEndsTheRun) {
  FakeConsole device;
  device.keys = {"", "q"};
  device.ends_after_keys = true;
  Console console(device);
  EXPECT_EQ(PollKey(console), "");
  EXPECT_EQ(PollKey(console), "q");
  // Ended input is reported only after the queued polls are used up, the empty one included.
  EXPECT_THROW(PollKey(console), InputExhausted);
}

// The characters of row `row` of what the device was last given to show.
std::string ShownRow(const FakeConsole& device, int row) {
  std::string text;
  for (int column = 1; column <= device.shown.columns; ++column) {
    text += char(device.shown.at(row, column).character);
  }
  // On a blank row the search gives npos, and npos + 1 wraps to 0, so the result is an empty
  // string.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

TEST(ErrorEnd, PromptPausesFlushesWaitsForOneKeyAndFlushesAgain) {
  FakeConsole device(FakeDisplay::kPlain);
  // The explicit length keeps the leading NUL, which would otherwise end the literal. Both bytes
  // are one key, taken by a single poll.
  device.keys = {"", "", std::string("\0\x3b", 2)};
  Console console(device);
  EXPECT_EQ(EndWithError(console, kMissingFile, NoChannels), 255);
  EXPECT_EQ(device.output,
            FormatErrorReport(kMissingFile) + "\r\nHit any key to return to system\r\n");
  // The cause goes out once the console has ended: the screen is DOS's.
  EXPECT_EQ(device.calls, (std::vector<std::string>{"output", "output", "pause", "flush", "key",
                                                    "flush", "output", "end", "cause"}));
  EXPECT_EQ(device.causes, (std::vector<std::string>{kMissingFile.cause}));
  EXPECT_EQ(device.waits, 2);  // one wait after each empty poll, none spent spinning
  EXPECT_GT(device.paused.count(), 0);
}

TEST(ErrorEnd, OnADrawnScreenTheReportAndPromptStandInTheCellsBelowTheLastLine) {
  FakeConsole device;
  device.keys = {"x"};
  Console console(device);
  SetTextColours(console, 7, 1);
  ClearScreen(console);
  WriteScreenLine(console, "Arguments are: ");
  WriteScreenLine(console, "MYPROG.EXE");
  EXPECT_EQ(EndWithError(console, kMissingFile, NoChannels), 255);
  EXPECT_EQ(device.output, "");
  // The two lines leave the cursor on row 3. The report starts with a line end, so its text stands
  // on row 4.
  EXPECT_EQ(ShownRow(device, 3), "");
  EXPECT_EQ(ShownRow(device, 4), "File not found in module BOOTLINE at address 1234:00AB");
  EXPECT_EQ(ShownRow(device, 5), "");
  EXPECT_EQ(ShownRow(device, 6), "Hit any key to return to system");
  EXPECT_EQ(device.shown_cursor, (CursorPosition{7, 1}));
  // ASSERT stops at the first wrong cell instead of reporting a failure for each one.
  for (const Cell& cell : device.shown.cells) ASSERT_EQ(cell.attribute, 0x17);
}

TEST(ErrorEnd, TheTeletypeScrollsTheWholeScreenFromRowTwentyFive) {
  FakeConsole device;
  Console console(device);
  SetTextColours(console, 7, 1);
  ClearScreen(console);
  for (int line = 1; line <= 30; ++line) WriteScreenLine(console, "line " + std::to_string(line));
  // Set directly so that the teletype starts on the bottom row; the CR LF after "last" then
  // scrolls it up to row 24.
  console.model.cursor = {25, 1};
  WriteConsoleOutput(console, "last\r\nnext");
  EXPECT_EQ(ShownRow(device, 23), "");  // row 24 moved up
  EXPECT_EQ(ShownRow(device, 24), "last");
  EXPECT_EQ(ShownRow(device, 25), "next");
  EXPECT_EQ(device.shown_cursor, (CursorPosition{25, 5}));
}

TEST(ErrorEnd, AKeyboardThatEndsEndsTheWait) {
  // A terminal that hung up reads as ended input: the wait ends at once.
  FakeConsole device;
  device.ends_after_keys = true;
  Console console(device);
  EXPECT_EQ(EndWithError(console, kMissingFile, NoChannels), 255);
  // The first poll already reports the end of input, yet the console is still ended once and the
  // exit code stays 255.
  EXPECT_EQ(device.polls, 1);
  EXPECT_EQ(device.ends, 1);
}

TEST(ErrorEnd, NoPromptWhenEitherHandleIsRedirected) {
  FakeConsole input_redirected;
  input_redirected.RedirectInput();
  Console console(input_redirected);
  EXPECT_EQ(EndWithError(console, kMissingFile, NoChannels), 255);
  EXPECT_EQ(ShownRow(input_redirected, 2),
            "File not found in module BOOTLINE at address 1234:00AB");
  EXPECT_EQ(input_redirected.polls, 0);

  FakeConsole output_redirected(FakeDisplay::kRedirected);
  Console to_file(output_redirected);
  EXPECT_EQ(EndWithError(to_file, kMissingFile, NoChannels), 255);
  // Only the report's bytes go out, with no prompt after them.
  EXPECT_EQ(output_redirected.output, FormatErrorReport(kMissingFile));
  EXPECT_EQ(output_redirected.polls, 0);
}

}  // namespace
}  // namespace bootline
