// FAT images for unit tests, made by mkfs.fat and filled by mcopy and
// mattrib (dosfstools, mtools) in a temporary folder; tests skip where the
// tools are missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/scoped_temp_dir.h"

namespace bootline::test {

/// Whether mkfs.fat, mcopy and mattrib are there.
inline bool HaveFatTools() {
  return std::system("command -v mkfs.fat >/dev/null 2>&1 || test -x /usr/sbin/mkfs.fat") == 0 &&
         std::system("command -v mcopy >/dev/null 2>&1") == 0;
}

inline std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

/// An image file in a temporary folder.
class FatImage {
 public:
  /// A partitionless volume of `kib` KiB made by `mkfs.fat <options>`.
  FatImage(const std::string& options, int kib) : path_(dir_.Join("drive.img")) {
    const std::string mkfs = "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -C " + options + " " + path_ +
                             " " + std::to_string(kib);
    made_ = Shell(mkfs) == 0;
  }
  bool made() const { return made_; }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  /// Copies `text` into the image as `name` ("AUTOEXEC.BAT", "DIR/A.TXT"),
  /// with `attributes` given to mattrib ("+h") when not empty.
  bool Put(const std::string& name, const std::string& text, const std::string& attributes = "") {
    const std::string source = dir_.Join("source");
    WriteWholeFile(source, std::vector<std::uint8_t>(text.begin(), text.end()));
    if (Shell("mcopy -o -i " + path_ + " " + source + " \"::" + name + "\"") != 0) return false;
    return attributes.empty() ||
           Shell("mattrib -i " + path_ + " " + attributes + " \"::" + name + "\"") == 0;
  }
  bool MakeFolder(const std::string& name) { return Shell("mmd -i " + path_ + " ::" + name) == 0; }
  /// The bytes of file `name` as mtype reads them.
  std::string Get(const std::string& name) const {
    const std::string out = dir_.Join("out");
    if (std::system(
            ("mtype -i " + path_ + " \"::" + name + "\" > " + out + " 2>/dev/null").c_str()) != 0) {
      return "<missing>";
    }
    const std::vector<std::uint8_t> bytes = ReadWholeFile(out);
    return {bytes.begin(), bytes.end()};
  }
  /// Whether fsck.fat -n finds nothing wrong.
  bool Clean() const {
    return std::system(("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n " + path_ +
                        " 2>&1 | tail -n +2 | grep -qv 'files, '")
                           .c_str()) != 0;
  }
  std::vector<std::uint8_t> Bytes() const { return ReadWholeFile(path_); }

 private:
  ScopedTempDir dir_;
  std::string path_;
  bool made_ = false;
};

}  // namespace bootline::test
