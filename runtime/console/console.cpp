#include "runtime/console/console.h"

#include <cstddef>
#include <utility>

#include "runtime/run_error.h"

namespace bootline {
namespace {

// A display without cursor addressing cannot be drawn as a grid; it gets the
// lines themselves.
void Show(Console& console) {
  if (!console.device.plain_display())
    console.device.Present(console.model.grid, console.model.cursor);
}

}  // namespace

void SetTextColours(Console& console, std::optional<int> foreground, std::optional<int> background,
                    const CallSite& site) {
  SetModelColours(console.model, foreground, background, site);
  // No cell changes, so there is nothing to draw: the terminal keeps what it
  // shows until the first clear or line.
}

void ClearScreen(Console& console) {
  ClearModel(console.model);
  Show(console);
}

void WriteScreenLine(Console& console, std::string_view text) {
  if (console.device.output_redirected()) {
    console.device.ConsoleOutput(RedirectedLineBytes(console.model, text));
    return;
  }
  const LineEffects effects = WriteLineToModel(console.model, text);
  if (console.device.plain_display()) {
    console.device.PlainLine(text);
  } else {
    console.device.Present(console.model.grid, console.model.cursor);
  }
  for (int bell = 0; bell < effects.bells; ++bell) console.device.Bell();
}

void WriteConsoleOutput(Console& console, std::string_view bytes) {
  if (console.device.output_redirected() || console.device.plain_display()) {
    console.device.ConsoleOutput(bytes);
    return;
  }
  const LineEffects effects = WriteTeletypeToModel(console.model, bytes);
  console.device.Present(console.model.grid, console.model.cursor);
  for (int bell = 0; bell < effects.bells; ++bell) console.device.Bell();
}

std::string PollKey(Console& console) {
  KeyPoll poll = console.device.PollKey();
  if (poll.input_ended) throw InputExhausted{};
  return std::move(poll.key);
}

void WaitForKey(Console& console) {
  console.device.WaitForInput();
}

void EndConsole(Console& console) {
  console.device.End();
}

}  // namespace bootline
