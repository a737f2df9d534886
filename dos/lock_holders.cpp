#include "dos/lock_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dos/descriptor.h"

namespace bootline {
namespace {

// How much of a process's small files (fdinfo, comm) is read, and of the
// list of every lock.
constexpr std::size_t kSmallFile = std::size_t(1) << 16;
constexpr std::size_t kAllLocks = std::size_t(1) << 26;

// A file of /proc, whole up to `bound` bytes (past it, only the start is
// looked at).
std::string ReadProcFile(const std::string& path, std::size_t bound) {
  const HostFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0 || text.size() > bound) break;
    text.append(buffer, std::size_t(n));
  }
  return text;
}

// The "major:minor:inode" of a lock line, major and minor in hexadecimal.
std::string FileKey(dev_t device, ino_t inode) {
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(device), minor(device),
                static_cast<unsigned long long>(inode));
  return key;
}

// The holder's pid of each lock line on `key` in `text` (the format of
// /proc/locks: "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF"); -1 where
// the line names no process.
std::vector<pid_t> PidsOnKey(std::string_view text, const std::string& key) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t at = line.find(" " + key + " ");
    if (at == std::string_view::npos) continue;
    const std::string_view before = line.substr(0, at);
    const std::size_t blank = before.find_last_of(' ');
    if (blank == std::string_view::npos) continue;
    pids.push_back(pid_t(std::strtol(std::string(before.substr(blank + 1)).c_str(), nullptr, 10)));
  }
  return pids;
}

bool AllDigits(const char* name) {
  return *name != '\0' &&
         std::string_view(name).find_first_not_of("0123456789") == std::string_view::npos;
}

// The processes with an open file whose fdinfo shows a lock on `key`.
std::vector<pid_t> FdinfoHolders(const std::string& key) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* process = ::readdir(proc)) {
    if (!AllDigits(process->d_name)) continue;
    const std::string fdinfo = std::string("/proc/") + process->d_name + "/fdinfo";
    DIR* files = ::opendir(fdinfo.c_str());
    if (files == nullptr) continue;
    while (const dirent* file = ::readdir(files)) {
      if (!AllDigits(file->d_name)) continue;
      const std::string text = ReadProcFile(fdinfo + "/" + file->d_name, kSmallFile);
      if (text.find("lock:") != std::string::npos && !PidsOnKey(text, key).empty()) {
        pids.push_back(pid_t(std::strtol(process->d_name, nullptr, 10)));
        break;
      }
    }
    ::closedir(files);
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

std::vector<LockHolder> LockHoldersOf(dev_t device, ino_t inode) {
  const std::string key = FileKey(device, inode);
  // Every lock of the machine: a busy one holds thousands.
  std::vector<pid_t> pids = PidsOnKey(ReadProcFile("/proc/locks", kAllLocks), key);
  const bool unnamed = std::find(pids.begin(), pids.end(), pid_t(-1)) != pids.end();
  if (unnamed) {
    const std::vector<pid_t> more = FdinfoHolders(key);
    pids.insert(pids.end(), more.begin(), more.end());
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::vector<LockHolder> holders;
  for (const pid_t pid : pids) {
    // A lock taken by a process that has ended since (a flock whose
    // descriptor went on to a child, such as a run's qemu-nbd) still shows
    // the pid that took it: only those that still run are told.
    if (pid <= 0 || pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) continue;
    std::string command = ReadProcFile("/proc/" + std::to_string(pid) + "/comm", kSmallFile);
    if (!command.empty() && command.back() == '\n') command.pop_back();
    holders.push_back({pid, std::move(command)});
  }
  return holders;
}

std::string DescribeHolders(const std::vector<LockHolder>& holders) {
  std::string text;
  for (const LockHolder& holder : holders) {
    if (!text.empty()) text += ", ";
    text += "process " + std::to_string(holder.pid);
    if (!holder.command.empty()) text += " (" + holder.command + ")";
  }
  return text;
}

}  // namespace bootline
