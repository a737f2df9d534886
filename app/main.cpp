/*
 * Runs the program once on the real console and host drives, passing its exit status back.
 */
#include "app/main_sequence.h"
#include "platform/command_tail.h"
#include "platform/host_dos.h"
#include "platform/pc_console.h"

int main(int argc, char** argv) {
  bootline::PcConsole console;
  bootline::HostDos dos = bootline::HostDos::FromEnvironment();
  return bootline::RunBootline(console, dos, bootline::CommandTailFromArguments(argc, argv));
}
