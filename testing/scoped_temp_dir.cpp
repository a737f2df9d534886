/*
 * Sets up temporary folders and mounts for tests and handles files in them by host path. A folder
 * or file that cannot be set up throws, while a failed mount is only recorded, so a test can ask
 * before relying on it. Cleanup ignores errors.
 */
#include "testing/scoped_temp_dir.h"

#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace bootline::test {

ScopedTempDir::ScopedTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bootline-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // A test may have taken the owner's rights away from the folder, which would keep its entries
  // from being removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// folder_ is declared before path_, so it exists when Join runs.
ScopedTmpfs::ScopedTmpfs(const std::string& options) : path_(folder_.Join("disk")) {
  std::filesystem::create_directory(path_);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

ScopedTmpfs::~ScopedTmpfs() {
  // Runs before folder_ is destroyed, so the mount is gone when the folder is removed; MNT_DETACH
  // works even with files still open on it.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::RemountReadOnly() {
  return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetDosAttrib(const std::string& path, const std::string& value) {
  if (::setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("cannot set user.DOSATTRIB on " + path + ": " + std::strerror(errno));
  }
}

bool PathExists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling link counts as existing; a path that
  // cannot be examined gives false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

}  // namespace bootline::test
