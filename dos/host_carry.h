// What a new file takes from the file it replaces.
#pragma once

#include <sys/stat.h>

#include "dos/dos_services.h"

namespace bootline {

/// Gives `to_fd`, a new file this process just made (mode 0600), what the
/// file `from_fd` (open for reading, status `from`) carries: owner and group
/// where the process may set them, mode last; every new file is marked for
/// archiving, as DOS marks every file it writes. `from_fd` -1: none.
DosStatus CarryOver(int from_fd, const struct stat& from, int to_fd);

}  // namespace bootline
