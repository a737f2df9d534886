// The qemu-nbd that serves an image of QEMU's formats to one run: started by
// the run, bound to it, and reached through one connection made before it
// starts.
//
// The run makes a listening Unix socket of an abstract, random name that
// queues one connection, and connects to it: nobody else can reach the
// server, and nothing of it stays in any folder, whatever ends the run. The
// server gets the listening socket as systemd's socket activation passes it
// (descriptor 3, LISTEN_PID, LISTEN_FDS) and the run's turn at the image
// (descriptor 4, which it never uses), accepts the one connection queued
// there, and ends when it closes. It runs under a keeper, the run's child
// and its parent, which stays only as long as the server: should the run
// die first (the keeper sees its end of a pipe close), or ask the server to
// end (SIGTERM to the keeper), the keeper sends the server SIGTERM every
// tenth of a second, on which it writes back what it holds and ends (qemu-nbd
// loses one that comes while it starts), and SIGKILL past the bound of its
// end. Should the keeper itself be killed, the kernel sends the server
// SIGTERM (PR_SET_PDEATHSIG). Its standard input and output are /dev/null; its standard
// error is a pipe that the run reads while it waits for the server (the last
// few KiB kept, message_tail.h), so that nothing reaches the run's screen
// and the server's last message tells why it failed. Everything the server
// is given (its program, found on PATH, its words, its environment and its
// pipes) is made before the fork; the child only moves descriptors and
// calls execve, and tells the run on a pipe of its own that closes at the
// exec why it could not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "dos/descriptor.h"
#include "dos/disk/message_tail.h"
#include "dos/dos_services.h"

namespace bootline {

struct QemuServer {
  /// The connection to the server, which has not answered yet.
  HostFd connection;
  /// The server's keeper (the run's child, whose child the server is).
  pid_t pid = -1;
  /// What the server writes on its standard error.
  MessageTail messages;
  /// The run's end of the keeper's alive pipe: kept while the server is to
  /// live; once it closes (the run ended, however), the keeper ends the
  /// server.
  HostFd alive;
};

/// Starts qemu-nbd on the image at `path`, of QEMU's format `format` (the
/// format named, never probed), for reading and writing or, unless
/// `writable`, for reading only. The server keeps a copy of `turn`, the
/// descriptor that holds the run's turn at the image, until it ends: the
/// turn is not over, for the next run, while a server of a run killed before
/// it still holds the image. Unknown media where no server can be started
/// (no qemu-nbd on PATH, or one that cannot be run: the cause says which),
/// waited for `bound` at most; a server that cannot open the image closes
/// the connection, and its messages say why.
DosResult<QemuServer> StartQemuServer(const std::string& path, std::string_view format,
                                      bool writable, int turn, std::chrono::milliseconds bound,
                                      std::chrono::milliseconds end_bound);

/// How `server`, which closed its connection, ended: waits for it to end by
/// itself, for `bound` at most, reading its messages meanwhile; reaped then
/// (`server` becomes -1). "exit status 1", "killed by signal 9", or "" where
/// it has not ended.
std::string AwaitQemuServerEnd(pid_t& server, MessageTail& messages,
                               std::chrono::milliseconds bound);

/// Ends `server` (its connection closed already, or by now): SIGTERM, and
/// waits for it to be gone, so that its locks of the image are let go, its
/// messages read meanwhile; one not gone within `bound` gets SIGKILL, and is
/// waited for as long again.
void EndQemuServer(pid_t server, MessageTail& messages, std::chrono::milliseconds bound);

}  // namespace bootline
