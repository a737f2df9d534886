#include "bootline/usage_screen.h"

#include <string_view>

#include "bootline/usage_screen_text.h"  // made by the build from usage_screen.txt

namespace bootline {

static_assert(kUsageScreenText.size() == 16, "usage_screen.txt holds the screen's 16 lines");

void ShowUsageScreen(Console& console) {
  for (const std::string_view line : kUsageScreenText) WriteScreenLine(console, line);
  // The poll never waits; between polls the wait is the system's, so no
  // processor time goes by while no key comes.
  while (PollKey(console).empty()) WaitForKey(console);
}

}  // namespace bootline
