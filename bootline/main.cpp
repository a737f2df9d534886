#include "bootline/run.h"
#include "runtime/command_tail.h"
#include "dos/host_dos.h"
#include "terminal/pc_console.h"

int main(int argc, char** argv) {
  bootline::PcConsole console;
  bootline::HostDos dos = bootline::HostDos::FromEnvironment();
  return bootline::RunBootline(console, dos, bootline::CommandTailFromArguments(argc, argv));
}
