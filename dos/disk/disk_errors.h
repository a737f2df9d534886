// What a failing call on a disk tells DOS, from its errno, and the cause the
// user is told: the failing call and the system's text ("pwrite:
// Input/output error"), or the reason the run found.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "dos/dos_services.h"
#include "dos/failed_call.h"

namespace bootline {

/// What a write that failed with `error` is to DOS: a full disk (or quota)
/// is disk full; a disk that may not be written is write-protected; every
/// other failure is a write fault. No cause yet.
DosStatus WriteFailureOf(int error);

/// A failing write of call `call`, as WriteFailureOf; its cause is the call
/// and the system's text.
DosStatus DiskWriteFailure(int error, std::string_view call);

/// A failing read of call `call`: a read fault, its cause the call and the
/// system's text.
DosStatus DiskReadFailure(int error, std::string_view call);

/// A bound as the user is told it: "30 s", "1500 ms".
std::string BoundText(std::chrono::milliseconds bound);

/// The cause of a refusal of an image that a user of QEMU's block layer
/// holds: who holds it, where that can be seen.
std::string HeldByQemuReason(dev_t device, ino_t inode);

}  // namespace bootline
