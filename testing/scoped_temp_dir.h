// Temporary folders for tests, removed with everything in them at the end: a
// plain one, and one with a small tmpfs of its own mounted on it (a disk that
// fills up or turns read-only on demand).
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

/// A tmpfs mounted with `options` ("size=16k") on a folder of its own, and
/// taken off again at the end. Mounting needs root: mounted() then says
/// whether it worked and error() why not.
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const std::string& options);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  /// Makes the mounted file system read-only; false when that fails.
  bool RemountReadOnly();

 private:
  ScopedTempDir folder_;
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

/// Writes `bytes` to `path`, replacing it.
void WriteFileBytes(const std::string& path, const std::string& bytes);
/// The whole content of `path`; throws when it cannot be read.
std::string ReadFileBytes(const std::string& path);
/// Sets the DOS attributes of `path` as the extended attribute
/// user.DOSATTRIB holds them ("0x2"); throws when the file system keeps none.
void SetDosAttrib(const std::string& path, const std::string& value);
/// Whether anything exists at `path`.
bool PathExists(const std::string& path);

}  // namespace bootline::test
