/*
 * Resolves host paths with realpath and opens the result by walking down from the drive root with
 * openat. ResolveInside compares paths as text, so its `root` must already be in the form
 * RealDriveRoot returns. Its result goes to OpenBeneath, which cuts the root's length off the
 * front without checking the prefix again.
 */
#include "dos/host_resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "dos/host_errors.h"

namespace bootline {
namespace {

struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};

std::optional<std::string> RealPath(const std::string& path) {
  const std::unique_ptr<char, FreeDeleter> real(realpath(path.c_str(), nullptr));
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The separator after the prefix is checked so that root /srv/c admits /srv/c/a but not /srv/cd.
bool IsWithin(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

std::optional<std::string> RealDriveRoot(const std::string& folder) {
  return RealPath(folder);
}

std::optional<std::string> ResolveInside(const std::string& root, const std::string& path) {
  std::optional<std::string> real = RealPath(path);
  if (!real || !IsWithin(root, *real)) return std::nullopt;
  return real;
}

DosResult<HostFd> OpenBeneath(const std::string& root, const std::string& real, int flags,
                              int root_fd) {
  constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const auto failed = [] {
    return DosResult<HostFd>{HostFd(), StatusFromErrno(errno, HostSide::kLookup)};
  };
  if (real == root) {
    HostFd whole(::open(root.c_str(), flags | O_CLOEXEC));
    if (!whole.valid()) return failed();
    return {std::move(whole), DosStatus::Ok()};
  }
  HostFd own_root;
  if (root_fd < 0) {
    // The root itself may be reached through a link; only the components below it may not.
    own_root = HostFd(::open(root.c_str(), kStep & ~O_NOFOLLOW));
    if (!own_root.valid()) return failed();
  }
  HostFd folder;
  // A caller's `root_fd` is only borrowed: no HostFd takes it, so it stays open.
  int at = root_fd < 0 ? own_root.get() : root_fd;
  // Root /srv/c and real /srv/c/a/b leave a/b; root / already ends in its separator, so one
  // character goes.
  std::string_view rest = std::string_view(real).substr(root == "/" ? 1 : root.size() + 1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      HostFd file(::openat(at, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      if (!file.valid()) return failed();
      return {std::move(file), DosStatus::Ok()};
    }
    HostFd next(::openat(at, component.c_str(), kStep));
    if (!next.valid()) return failed();
    folder = std::move(next);
    at = folder.get();
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace bootline
