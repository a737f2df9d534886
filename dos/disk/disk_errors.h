// What a failing write to a disk tells DOS, from its errno.
#pragma once

#include "dos/dos_services.h"

namespace bootline {

/// A full disk (or quota) is disk full; a disk that may not be written is
/// write-protected; every other failure is a write fault.
DosStatus DiskWriteFailure(int error);

}  // namespace bootline
