#include "runtime/run_end.h"

#include <chrono>
#include <string>
#include <vector>

namespace bootline {
namespace {

constexpr std::chrono::milliseconds kPromptPause{200};

// Each report's cause, in the order of the reports, for standard error.
using Causes = std::vector<std::string>;

void Report(Console& console, const RunError& error, Causes& causes) {
  WriteConsoleOutput(console, FormatErrorReport(error));
  // An error that came with no cause still says which error it was.
  causes.push_back(error.cause.empty() ? std::string(ErrorMessageTable(error.number))
                                       : error.cause);
}

// A channel whose close fails is given up before the failure is raised, so
// each new call goes on with the channels left until one returns normally.
void CloseReportingFailures(Console& console, const CloseAllFunction& close_all, Causes& causes) {
  for (;;) {
    try {
      close_all();
      return;
    } catch (const RunError& failure) {
      Report(console, failure, causes);
    }
  }
}

// One key, whatever it is. A terminal that has hung up counts as a key, so the
// wait cannot spin on a dead input.
void AwaitAnyKey(ConsoleDevice& device) {
  for (;;) {
    const KeyPoll poll = device.PollKey();
    if (poll.input_ended || !poll.key.empty()) return;
    device.WaitForInput();
  }
}

void PromptForKey(Console& console) {
  ConsoleDevice& device = console.device;
  WriteConsoleOutput(console, "\r\nHit any key to return to system");
  device.Pause(kPromptPause);
  device.FlushKeyboard();
  AwaitAnyKey(device);
  device.FlushKeyboard();
  WriteConsoleOutput(console, "\r\n");
}

}  // namespace

int EndRun(Console& console, const CloseAllFunction& close_all) {
  try {
    close_all();
  } catch (const RunError& failure) {
    return EndWithError(console, failure, close_all);
  }
  EndConsole(console);
  return 0;
}

int EndWithError(Console& console, const RunError& error, const CloseAllFunction& close_all) {
  Causes causes;
  Report(console, error, causes);
  CloseReportingFailures(console, close_all, causes);
  if (!console.device.input_redirected() && !console.device.output_redirected()) {
    PromptForKey(console);
  }
  EndConsole(console);
  // Once the terminal is given back: the screen stays as DOS leaves it.
  for (const std::string& cause : causes) console.device.WriteCause(cause);
  return 255;
}

}  // namespace bootline
