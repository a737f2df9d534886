/*
 * Runs PcConsole in a child process on a pseudo-terminal and checks what it does to the terminal,
 * the signals and the output. Each test hands RunOnPty a body that makes the console and reports
 * strings through child.Say; the expectations are then checked on the outcome, outside the body. A
 * child.Next() in a body pairs with one entry of options.steps, which supplies the bytes, signal
 * or hang-up that the body meets next, so the two must stay equal in number. Drawn output is fed
 * to an AnsiScreen, so those tests check the resulting screen and not the exact bytes.
 */
#include "terminal/pc_console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "testing/ansi_screen.h"
#include "testing/pty_child.h"

namespace bootline {
namespace {

using test::AnsiScreen;
using test::Hex;
using test::PtyChild;
using test::PtyOptions;
using test::PtyOutcome;
using test::RunOnPty;

// Lists which of five mode flags are set, or "raw" when none is. A list ends with a space, which
// is why expected strings read "opost " or "opost /default". Standard input has to be the
// terminal: the struct starts zeroed, so a failed tcgetattr would also read as "raw".
std::string ModesNow() {
  termios modes{};
  tcgetattr(STDIN_FILENO, &modes);
  std::string flags;
  flags += (modes.c_lflag & ICANON) != 0 ? "icanon " : "";
  flags += (modes.c_lflag & ECHO) != 0 ? "echo " : "";
  // With ISIG on, the terminal would turn 03h and 1Ch into SIGINT and SIGQUIT, and they would not
  // arrive as keys.
  flags += (modes.c_lflag & ISIG) != 0 ? "isig " : "";
  flags += (modes.c_iflag & IXON) != 0 ? "ixon " : "";
  flags += (modes.c_oflag & OPOST) != 0 ? "opost " : "";
  return flags.empty() ? "raw" : flags;
}

std::string InterruptDisposition() {
  // The word struct is needed here because sigaction is also the name of the function.
  struct sigaction now {};
  // A null new action only reads the disposition and changes nothing.
  sigaction(SIGINT, nullptr, &now);
  return now.sa_handler == SIG_IGN ? "ignored" : now.sa_handler == SIG_DFL ? "default" : "caught";
}

// Waits for a key the way the usage screen does.
std::string NextKey(PcConsole& console) {
  // An empty key without input_ended means that nothing was typed or that an unknown sequence was
  // dropped, so the loop waits and polls again.
  for (;;) {
    const KeyPoll poll = console.PollKey();
    if (!poll.key.empty()) return Hex(poll.key);
    if (poll.input_ended) return "ended";
    // The wait also answers stop and redraw requests, so a body that sits in this loop keeps its
    // screen up to date.
    console.WaitForInput();
  }
}

TextGrid BlueGrid(int columns) {
  TextGrid grid(columns);
  // A cell is a character and a PC attribute: 20h is a space, and 17h is foreground 7 on
  // background 1, blue. ANSI numbers blue 4, hence the Pen{7, 4} expected below.
  for (Cell& cell : grid.cells) cell = {0x20, 0x17};
  return grid;
}

// A failed ASSERT leaves only this helper, and the calling test runs on. A later reports.at(0)
// then throws if the child said nothing, where reports[0] would read past the end.
void ExpectExitedNormally(const PtyOutcome& outcome) {
  ASSERT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.exited_normally()) << outcome.wait_status;
}

TEST(PcConsoleTest, BreakIsOffAndTheTerminalRawForTheRunOnly) {
  const PtyOutcome outcome = RunOnPty([](PtyChild& child) {
    // The state before the console exists is the baseline for the two reports after End().
    child.Say(ModesNow() + "/" + InterruptDisposition());
    PcConsole console;
    child.Say(ModesNow() + "/" + InterruptDisposition());
    console.End();
    child.Say(ModesNow() + "/" + InterruptDisposition());
    // The second call must change nothing, since the destructor calls End() once more after any
    // explicit call.
    console.End();
    child.Say(ModesNow() + "/" + InterruptDisposition());
  });
  ExpectExitedNormally(outcome);
  ASSERT_EQ(outcome.reports.size(), 4u);
  EXPECT_EQ(outcome.reports[0], "icanon echo isig ixon opost /default");
  EXPECT_EQ(outcome.reports[1], "raw/ignored");
  EXPECT_EQ(outcome.reports[2], outcome.reports[0]);
  EXPECT_EQ(outcome.reports[3], outcome.reports[0]);
  EXPECT_TRUE(test::SameModes(outcome.before, outcome.after));
  // End() writes to the display only after a draw, and this body never calls Present.
  EXPECT_EQ(outcome.output, "");  // nothing drawn, nothing to give back
}

TEST(PcConsoleTest, DestructorGivesTheTerminalBack) {
  const PtyOutcome outcome = RunOnPty([](PtyChild& child) {
    { PcConsole console; }
    // The report follows the closed inner scope, so the destructor alone has done the restoring.
    child.Say(ModesNow() + "/" + InterruptDisposition());
  });
  ExpectExitedNormally(outcome);
  EXPECT_EQ(outcome.reports.at(0), "icanon echo isig ixon opost /default");
}

TEST(PcConsoleTest, KeysTypedOnTheTerminal) {
  PtyOptions options;
  // A lone ESC is the slow case: PollKey holds it as incomplete until 50 ms pass without another
  // byte, then gives Escape.
  for (const char* keys : {"a", "\x03", "\x1bOP", "\x1b[A", "\x1b[1;5D", "\x1b[24~", "\x1b",
                           "\xc3\xa9", "\r", "\x1c"}) {
    options.steps.push_back({keys});
  }
  const PtyOutcome outcome = RunOnPty(
      [](PtyChild& child) {
        PcConsole console;
        // The count has to equal the number of keys in the list above.
        for (int key = 0; key < 10; ++key) {
          child.Next();
          child.Say(NextKey(console));
        }
      },
      options);
  ExpectExitedNormally(outcome);
  // In hex, ESC [ 1 ; 5 D is Left without its modifier, 00h 4Bh, and the two bytes C3h A9h become
  // the single code page 437 byte 82h.
  const std::vector<std::string> expected = {"61",   "03", "003b", "0048", "004b",
                                             "0086", "1b", "82",   "0d",   "1c"};
  EXPECT_EQ(outcome.reports, expected);
  EXPECT_EQ(outcome.output, "");  // raw mode: nothing echoed
}

TEST(PcConsoleTest, PollNeverWaitsAndFlushDropsWhatWasTyped) {
  PtyOptions options;
  options.steps = {{"xyz\x1bOP"}, {"q"}};
  const PtyOutcome outcome = RunOnPty(
      [](PtyChild& child) {
        PcConsole console;
        const auto start = std::chrono::steady_clock::now();
        const KeyPoll none = console.PollKey();
        const auto took = std::chrono::steady_clock::now() - start;
        child.Say(none.key.empty() && !none.input_ended ? "empty" : "key");
        // The limit lies below the 50 ms sequence wait, so a PollKey that entered that wait with
        // nothing typed would fail here.
        child.Say(took < std::chrono::milliseconds(40) ? "at once" : "waited");
        child.Next();
        console.WaitForInput();
        // WaitForInput returns as soon as some bytes are there. The pause lets the rest arrive, or
        // they could land after the flush and be read as keys.
        console.Pause(std::chrono::milliseconds(50));
        console.FlushKeyboard();
        child.Say(console.PollKey().key.empty() ? "flushed" : "left");
        child.Next();
        // A key typed after the flush must still come through: "q" is 71h.
        child.Say(NextKey(console));
      },
      options);
  ExpectExitedNormally(outcome);
  const std::vector<std::string> expected = {"empty", "at once", "flushed", "71"};
  EXPECT_EQ(outcome.reports, expected);
}

TEST(PcConsoleTest, PresentAndEndOnTheTerminal) {
  const PtyOutcome outcome = RunOnPty([](PtyChild& child) {
    PcConsole console;
    child.Say(std::to_string(console.columns()) + (console.plain_display() ? " plain" : ""));
    TextGrid grid = BlueGrid(console.columns());
    // The control bytes are cell contents here and must be drawn as glyphs. The words and spaces
    // before them fill columns 1 to 15, so 1Bh stands at column 16 and 07h at column 20.
    const std::string text = "Arguments are: \x1b[2J\x07";
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Grid rows and columns count from 1, the string index from 0.
      grid.at(1, int(i) + 1) = {static_cast<std::uint8_t>(text[i]), 0x17};
    }
    console.Present(grid, {2, 1});
    // Only this cell differs from the first grid, so the second Present should write it and leave
    // the others alone.
    grid.at(2, 1) = {'A', 0x17};
    console.Present(grid, {3, 1});
    console.Bell();
    console.End();
  });
  ExpectExitedNormally(outcome);
  EXPECT_EQ(outcome.reports.at(0), "80");
  AnsiScreen screen(25, 80);
  screen.Feed(outcome.output);
  // The text after << is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
  EXPECT_EQ(screen.bells, 1);  // the Bell, not the 07h cell
  EXPECT_EQ(screen.at(1, 16).glyph, U'\u2190');
  EXPECT_EQ(screen.at(1, 20).glyph, U'\u2022');
  EXPECT_EQ(screen.at(2, 1).glyph, U'A');
  EXPECT_EQ(screen.at(2, 1).writes, 1);  // erased by the first draw, written by the second
  // The last cell shows that the first draw reached the bottom right corner of the window.
  EXPECT_EQ(screen.at(25, 80).pen, (Pen{7, 4, false, false}));
  EXPECT_TRUE(screen.cursor_visible);
  // The cursor rests where the second Present put it, and End() makes it visible there.
  EXPECT_EQ(screen.cursor, (CursorPosition{3, 1}));
  EXPECT_EQ(screen.region_bottom, 25);
}

TEST(PcConsoleTest, ReportTextAfterADrawKeepsItsPlaceAtTheEnd) {
  const PtyOutcome outcome = RunOnPty([](PtyChild&) {
    PcConsole console;
    console.Present(BlueGrid(80), {3, 1});
    // Starting from the cursor at row 3, the first CR LF leads to row 4, where the text stands,
    // and the second to row 5.
    console.ConsoleOutput("\r\nFile not found\r\n");
    console.End();
  });
  ExpectExitedNormally(outcome);
  AnsiScreen screen(25, 80);
  screen.Feed(outcome.output);
  EXPECT_TRUE(screen.faults.empty()) << screen.faults.front();
  EXPECT_EQ(screen.at(4, 1).glyph, U'F');
  EXPECT_EQ(screen.at(4, 1).pen, (Pen{7, 4, false, false}));
  // ConsoleOutput makes the presenter forget its cursor, so End() leaves it after the text. Moving
  // it back to row 3 would let a shell prompt overwrite the message.
  EXPECT_EQ(screen.cursor, (CursorPosition{5, 1}));
  EXPECT_TRUE(screen.cursor_visible);
}

TEST(PcConsoleTest, TheScreenIsEightyColumnsInAnyWindow) {
  for (const int width : {40, 79, 80, 132}) {
    PtyOptions options;
    options.columns = width;
    const PtyOutcome outcome = RunOnPty(
        [](PtyChild& child) {
          PcConsole console;
          child.Say(std::to_string(console.columns()));
        },
        options);
    ExpectExitedNormally(outcome);
    EXPECT_EQ(outcome.reports.at(0), "80") << width;
  }
}

TEST(PcConsoleTest, TerminalsWithoutCursorAddressingGetPlainLines) {
  // An empty TERM is set but names no entry, a different path from the unset TERM tested at the
  // end, where getenv returns null.
  for (const char* term : {"dumb", "no-such-terminal", ""}) {
    PtyOptions options;
    options.term = term;
    const PtyOutcome outcome = RunOnPty(
        [](PtyChild& child) {
          PcConsole console;
          child.Say(console.plain_display() ? "plain" : "drawn");
          // Present returns at once on a plain display, so the expected output begins with the
          // line's "A".
          console.Present(BlueGrid(console.columns()), {1, 1});
          // PlainLine turns 1Bh and B3h into their glyphs, so "[2J" shows as text and clears
          // nothing.
          console.PlainLine("A\x1b[2JB\xb3");
          console.Bell();
          console.End();
          child.Say(ModesNow());
        },
        options);
    ExpectExitedNormally(outcome);
    EXPECT_EQ(outcome.reports.at(0), "plain") << term;
    // Every terminal has its bell, one without an entry too.
    EXPECT_EQ(outcome.output, "A\u2190[2JB\u2502\r\n\a") << term;
    EXPECT_EQ(outcome.reports.at(1), "icanon echo isig ixon opost ");
  }
  PtyOptions unset;
  // No value leaves TERM out of the child's environment altogether.
  unset.term = std::nullopt;
  const PtyOutcome outcome = RunOnPty(
      [](PtyChild& child) { child.Say(PcConsole().plain_display() ? "plain" : "drawn"); }, unset);
  EXPECT_EQ(outcome.reports.at(0), "plain");
}

TEST(PcConsoleTest, RedirectedOutputGetsOnlyTheBytesGiven) {
  PtyOptions options;
  options.output_to_pipe = true;
  options.steps = {{"\x1bOP"}};
  const PtyOutcome outcome = RunOnPty(
      [](PtyChild& child) {
        PcConsole console;
        child.Say(std::string(console.output_redirected() ? "out " : "") +
                  (console.input_redirected() ? "in " : "") + std::to_string(console.columns()) +
                  (console.plain_display() ? " plain" : ""));
        console.Present(BlueGrid(80), {1, 1});
        console.Bell();
        // The length of 8 keeps the NUL and the CR LF after it; a plain literal would end at the
        // NUL. ConsoleOutput must pass all eight bytes unchanged.
        console.ConsoleOutput(std::string("A\x1b[2J\0\r\n", 8));
        child.Next();
        // No terminal entry is loaded when output is redirected, so the key table is empty and ESC
        // O P is decoded as F1 by the built-in forms.
        child.Say(NextKey(console) + " " + ModesNow());
        console.End();
      },
      options);
  ExpectExitedNormally(outcome);
  EXPECT_EQ(outcome.reports.at(0), "out 80");
  EXPECT_EQ(outcome.output, std::string("A\x1b[2J\0\r\n", 8));
  EXPECT_EQ(outcome.reports.at(1), "003b raw");  // the keyboard is still the terminal
}

TEST(PcConsoleTest, OutputToAReaderThatHasGoneAwayFailsQuietlyAndTheRunGoesOn) {
  // `bootline x | true`: the reader may be gone before the first line.
  const PtyOutcome outcome = RunOnPty([](PtyChild& child) {
    int gone[2];
    if (pipe(gone) != 0) std::abort();
    // With the only read end closed, a write to the pipe fails, and raises SIGPIPE unless that is
    // ignored.
    close(gone[0]);
    // Standard output must be the pipe before the console is made, because the constructor checks
    // once whether it is a terminal.
    dup2(gone[1], STDOUT_FILENO);
    close(gone[1]);
    {
      PcConsole console;
      console.PlainLine("Arguments are: ");
      console.ConsoleOutput("\r\nFile not found in module BOOTLINE\r\n");
      // This report is reached only if the writes did not end the process by SIGPIPE.
      child.Say(std::string("after the writes ") + ModesNow());
    }
    struct sigaction now {};
    // Read after the inner scope has closed, so it shows what the destructor put back.
    sigaction(SIGPIPE, nullptr, &now);
    child.Say(now.sa_handler == SIG_DFL ? "pipe default" : "pipe changed");
  });
  ExpectExitedNormally(outcome);
  const std::vector<std::string> expected = {"after the writes raw", "pipe default"};
  EXPECT_EQ(outcome.reports, expected);
  EXPECT_TRUE(test::SameModes(outcome.before, outcome.after));
}

TEST(PcConsoleTest, RedirectedInputIsReadByteByByteToItsEnd) {
  PtyOptions options;
  // Five bytes with the NUL, which the given length keeps.
  options.piped_input = std::string("a\x1bOP\0", 5);
  const PtyOutcome outcome = RunOnPty(
      [](PtyChild& child) {
        PcConsole console;
        child.Say(console.input_redirected() ? "in" : "terminal");
        child.Say(InterruptDisposition());
        // Five polls take the bytes and two go past the end, to show that the end is reported
        // again and not just once.
        for (int poll = 0; poll < 7; ++poll) {
          // On redirected input this returns at once; PollKey itself blocks until a byte or the
          // end comes.
          console.WaitForInput();
          const KeyPoll key = console.PollKey();
          child.Say(key.input_ended ? "ended" : Hex(key.key));
        }
      },
      options);
  ExpectExitedNormally(outcome);
  // Redirected bytes skip the key decoder: ESC O P stays three keys instead of F1, and NUL stays
  // 00h instead of becoming 00h 03h.
  const std::vector<std::string> expected = {"in", "ignored", "61",    "1b",   "4f",
                                             "50", "00",      "ended", "ended"};
  EXPECT_EQ(outcome.reports, expected);
}

TEST(PcConsoleTest, EndingSignalsGiveTheTerminalBackAndStillEndTheRun) {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
    PtyOptions options;
    // The step types nothing and only delivers the signal.
    options.steps = {{.send = "", .signal = signal_number}};
    const PtyOutcome outcome = RunOnPty(
        [](PtyChild& child) {
          PcConsole console;
          console.Present(BlueGrid(80), {5, 1});
          child.Next();
          // The loop has no exit, so the child can end only by the signal.
          for (;;) NextKey(console);
        },
        options);
    ASSERT_FALSE(outcome.timed_out);
    // The process must die of the signal itself, not exit with a code, so that its parent sees the
    // true cause. WTERMSIG below is meaningful only when this holds.
    ASSERT_TRUE(WIFSIGNALED(outcome.wait_status)) << signal_number;
    EXPECT_EQ(WTERMSIG(outcome.wait_status), signal_number);
    EXPECT_TRUE(test::SameModes(outcome.before, outcome.after)) << signal_number;
    AnsiScreen screen(25, 80);
    screen.Feed(outcome.output);
    EXPECT_TRUE(screen.cursor_visible) << signal_number;
    // End() does not run here. The cursor comes back through the restore string that Draw
    // registers with SetDisplayRestore before it writes.
    EXPECT_EQ(screen.cursor, (CursorPosition{5, 1})) << signal_number;
    EXPECT_EQ(screen.at(1, 1).pen, (Pen{7, 4, false, false}));
  }
}

TEST(PcConsoleTest, SignalIgnoredAtTheStartStaysIgnored) {
  const PtyOutcome outcome = RunOnPty([](PtyChild& child) {
    // Set before the constructor, as nohup does; taking the signal over would undo the user's
    // choice to outlive the terminal.
    signal(SIGHUP, SIG_IGN);
    PcConsole console;
    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    child.Say(now.sa_handler == SIG_IGN ? "ignored" : "caught");
  });
  ExpectExitedNormally(outcome);
  EXPECT_EQ(outcome.reports.at(0), "ignored");
}

TEST(PcConsoleTest, HungUpTerminalEndsTheKeyWait) {
  // With SIGHUP ignored (nohup), a terminal that goes away must not leave the
  // key wait spinning on a keyboard that can never send again.
  PtyOptions options;
  options.steps = {{.send = "", .signal = 0, .hang_up = true}};
  const PtyOutcome outcome = RunOnPty(
      [](PtyChild& child) {
        // Without this the hang-up would end the process by SIGHUP before the key wait could
        // report anything.
        signal(SIGHUP, SIG_IGN);
        PcConsole console;
        child.Next();
        child.Say(NextKey(console));
      },
      options);
  ExpectExitedNormally(outcome);
  // A read from the vanished terminal brings no bytes, which PollKey passes on as input_ended, and
  // NextKey leaves its loop.
  EXPECT_EQ(outcome.reports.at(0), "ended");
}

TEST(PcConsoleTest, OnlyOneConsoleAtATime) {
  const PtyOutcome outcome = RunOnPty([](PtyChild& child) {
    PcConsole first;
    try {
      // Modes and signal dispositions belong to the whole process, so a second console would take
      // the first one's raw state for the original. The constructor throws instead.
      PcConsole second;
      child.Say("two");
    } catch (const std::logic_error&) {
      child.Say("refused");
    }
  });
  // A normal exit also shows that the first console could still end properly after the refusal.
  ExpectExitedNormally(outcome);
  EXPECT_EQ(outcome.reports.at(0), "refused");
}

}  // namespace
}  // namespace bootline
