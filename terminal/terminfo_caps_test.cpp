#include "terminal/terminfo_caps.h"

#include <gtest/gtest.h>

namespace bootline {
namespace {

TEST(TerminfoCapsTest, ReadsTheDrawingAndKeyCapabilities) {
  const std::optional<TerminalCaps> caps = LoadTerminalCaps("xterm-256color");
  ASSERT_TRUE(caps.has_value());
  EXPECT_TRUE(HasCursorAddressing(*caps));
  EXPECT_EQ(ExpandCapability(caps->cursor_address, 4, 9), "\x1b[5;10H");
  EXPECT_EQ(caps->cursor_invisible, "\x1b[?25l");
  EXPECT_EQ(ExpandCapability(caps->set_ansi_foreground, 12), "\x1b[94m");
  EXPECT_EQ(ExpandCapability(caps->change_scroll_region, 0, 24), "\x1b[1;25r");
  EXPECT_EQ(caps->colours, 256);
  EXPECT_TRUE(caps->auto_margins);
  EXPECT_TRUE(caps->eat_newline_glitch);
  EXPECT_EQ(caps->bell, "\a");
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
