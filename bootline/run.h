// The whole run, from the cleared screen to the exit status.
#pragma once

#include "dos/dos_services.h"
#include "runtime/command_tail.h"
#include "terminal/console_device.h"

namespace bootline {

/// Runs the program once and returns its exit status (0 or 255).
int RunBootline(ConsoleDevice& device, DosServices& dos, const RawCommandTail& tail);

}  // namespace bootline
