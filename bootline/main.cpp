#include "bootline/run.h"
#include "runtime/command_tail.h"
#include "dos/host_dos.h"
#include "dos/standard_handles.h"
#include "terminal/pc_console.h"

int main(int argc, char** argv) {
  bootline::OpenClosedStandardHandles();
  bootline::PcConsole console;
  bootline::HostDos dos = bootline::HostDos::FromEnvironment();
  return bootline::RunBootline(console, dos, bootline::CommandTailFromArguments(argc, argv));
}
