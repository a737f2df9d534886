// The console operations the program uses: colours, clear, line output, key
// poll and the end of the run, over the screen model and the PC console.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/call_site.h"
#include "runtime/console/screen.h"
#include "terminal/console_device.h"

namespace bootline {

struct Console {
  explicit Console(ConsoleDevice& device_in) : device(device_in), model(device_in.columns()) {}

  ConsoleDevice& device;
  ScreenModel model;
};

/// Foreground 0 to 31 (16 and up blink), background 0 to 15; either may be
/// left out. Raises ErrorNumber::kIllegalFunctionCall out of range.
void SetTextColours(Console& console, std::optional<int> foreground, std::optional<int> background,
                    const CallSite& site = CallSite::current());
void ClearScreen(Console& console);
/// Shows `text` and a line end; on redirected output writes its bytes.
void WriteScreenLine(Console& console, std::string_view text);
/// DOS console output (the error report and its prompt): on a drawn screen
/// written into the cells as the display's teletype writes, then shown; else
/// the bytes go to standard output as they are.
void WriteConsoleOutput(Console& console, std::string_view bytes);
/// "" when no key waits; one or two characters otherwise. Throws
/// InputExhausted when redirected input has ended.
std::string PollKey(Console& console);
/// Waits in the system until a key may be there; costs no processor time.
void WaitForKey(Console& console);
/// Makes the cursor visible again and gives back what the run changed.
void EndConsole(Console& console);

}  // namespace bootline
