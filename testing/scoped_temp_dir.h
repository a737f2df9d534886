// A temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <string>

namespace bootline::test {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `bytes` to `path`, replacing it.
void WriteFileBytes(const std::string& path, const std::string& bytes);
/// The whole content of `path`; throws when it cannot be read.
std::string ReadFileBytes(const std::string& path);
/// Whether anything exists at `path`.
bool PathExists(const std::string& path);

}  // namespace bootline::test
