/*
 * Loads real entries from the machine's terminfo database and compares the plain copy with the
 * sequences those entries are known to hold. The tests therefore need xterm-256color, vt100, dumb
 * and linux to be installed there. Parameterised strings are compared after expansion, since their
 * raw form is a small program rather than output.
 */
#include "terminal/terminfo_caps.h"

#include <gtest/gtest.h>

namespace bootline {
namespace {

TEST(TerminfoCapsTest, ReadsTheDrawingAndKeyCapabilities) {
  const std::optional<TerminalCaps> caps = LoadTerminalCaps("xterm-256color");
  ASSERT_TRUE(caps.has_value());
  EXPECT_TRUE(HasCursorAddressing(*caps));
  // Rows and columns go in from 0 and cup adds one to both, so 4 and 9 come out as 5 and 10.
  EXPECT_EQ(ExpandCapability(caps->cursor_address, 4, 9), "\x1b[5;10H");
  EXPECT_EQ(caps->cursor_invisible, "\x1b[?25l");
  // Colours 8 to 15 use the bright codes from 90: 12 gives 90 + 12 - 8 = 94.
  EXPECT_EQ(ExpandCapability(caps->set_ansi_foreground, 12), "\x1b[94m");
  EXPECT_EQ(ExpandCapability(caps->change_scroll_region, 0, 24), "\x1b[1;25r");
  EXPECT_EQ(caps->colours, 256);
  EXPECT_TRUE(caps->auto_margins);
  EXPECT_TRUE(caps->eat_newline_glitch);
  EXPECT_EQ(caps->bell, "\a");
  EXPECT_TRUE(caps->back_colour_erase);
  EXPECT_EQ(caps->clear_screen, "\x1b[H\x1b[2J");
  EXPECT_EQ(caps->clr_eol, "\x1b[K");
  EXPECT_EQ(caps->clr_eos, "\x1b[J");
  EXPECT_EQ(caps->scroll_forward, "\n");
  EXPECT_EQ(caps->carriage_return, "\r");
  EXPECT_EQ(ExpandCapability(caps->column_address, 9), "\x1b[10G");
  // This parameter is a count, not a position, so 3 stays 3.
  EXPECT_EQ(ExpandCapability(caps->parm_right_cursor, 3), "\x1b[3C");
  EXPECT_EQ(caps->enter_alt_charset, "\x1b(0");
  EXPECT_EQ(caps->exit_alt_charset, "\x1b(B");
  EXPECT_NE(caps->alt_charset_pairs.find("qq"), std::string::npos);
  EXPECT_EQ(caps->keys.at("kf1"), "\x1bOP");
  EXPECT_EQ(caps->keys.at("kf12"), "\x1b[24~");
  EXPECT_EQ(caps->keys.count("kf13"), 0u);
}

TEST(TerminfoCapsTest, PaddingIsRemovedFromWhatIsRead) {
  const std::optional<TerminalCaps> caps = LoadTerminalCaps("vt100");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(ExpandCapability(caps->cursor_address, 0, 0), "\x1b[1;1H");  // "$<5>" in the entry
  EXPECT_EQ(caps->colours, 0);
  EXPECT_TRUE(caps->set_ansi_foreground.empty());
  EXPECT_FALSE(caps->back_colour_erase);
  EXPECT_EQ(caps->clr_eol, "\x1b[K");  // "$<3>" in the entry
}

TEST(TerminfoCapsTest, DumbAndUnknownTerminals) {
  const std::optional<TerminalCaps> dumb = LoadTerminalCaps("dumb");
  ASSERT_TRUE(dumb.has_value());
  EXPECT_FALSE(HasCursorAddressing(*dumb));
  EXPECT_EQ(dumb->columns, 80);
  EXPECT_FALSE(LoadTerminalCaps("no-such-terminal-here").has_value());
  EXPECT_FALSE(LoadTerminalCaps("").has_value());
  // A failed load leaves the next one working.
  EXPECT_TRUE(LoadTerminalCaps("linux").has_value());
}

TEST(TerminfoCapsTest, StripPaddingRemovesOnlyDelays) {
  // A delay needs a number between "$<" and ">"; empty, unclosed or non-numeric forms are ordinary
  // text and must survive.
  const std::pair<const char*, const char*> cases[] = {
      {"\x1b[H$<5>", "\x1b[H"}, {"$<2*/>\x1b[m", "\x1b[m"}, {"a$<1.5>b", "ab"}, {"$5", "$5"},
      {"$<x>", "$<x>"},         {"ab$<", "ab$<"},           {"$<>", "$<>"},     {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripPadding(in), out) << in;
}

TEST(TerminfoCapsTest, ExpandingAnAbsentCapabilityGivesNothing) {
  EXPECT_EQ(ExpandCapability("", 1, 2), "");
}

}  // namespace
}  // namespace bootline
