// Who holds a lock on a file, as /proc tells it: for the reason a run that
// waited its turn, or found a disk in a machine's use, gives the user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bootline {

/// A process that holds a lock on a file, and its command's name.
struct LockHolder {
  pid_t pid = 0;
  std::string command;
};

/// The running processes other than this one that hold a lock (flock, POSIX or
/// open file description) on the file `device` and `inode` name: from
/// /proc/locks, and for the locks it shows no process of (open file
/// descriptions' locks, QEMU's), from the open files' fdinfo of every process
/// this one may look at. Empty where none is seen.
std::vector<LockHolder> LockHoldersOf(dev_t device, ino_t inode);

/// "process 1234 (qemu-system-x86)" for each holder, joined by ", ".
std::string DescribeHolders(const std::vector<LockHolder>& holders);

}  // namespace bootline
