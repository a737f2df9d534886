// Shared pieces of the fuzz targets: a broken property stops the run with a
// trap, and a folder that stands for drive C for the life of the process.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "dos/host_dos.h"
#include "runtime/call_site.h"

namespace bootline::fuzz {

/// Stops the process with a trap, naming the property, when `holds` is false.
inline void Require(bool holds, const char* property, const CallSite& site = CallSite::current()) {
  if (holds) return;
  std::fprintf(stderr, "broken property: %s (%s:%u)\n", property, site.file_name(),
               unsigned(site.line()));
  __builtin_trap();
}

/// A fresh folder in /dev/shm (or the system's temporary folder), removed with
/// everything in it when the process ends normally.
class ScratchDrive {
 public:
  ScratchDrive() : path_(MakeFolder()) {}
  ~ScratchDrive() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDrive(const ScratchDrive&) = delete;
  ScratchDrive& operator=(const ScratchDrive&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// DOS services with drive C on this folder and every other drive absent.
  HostDos Dos() const {
    std::string folder = path_.string();
    VariableLookup lookup = [folder](const std::string& name) -> std::optional<std::string> {
      if (name == "BOOTLINE_DRIVE_C") return folder;
      if (name.starts_with("BOOTLINE_DRIVE_")) return std::string();
      return std::nullopt;
    };
    return HostDos(lookup, folder);
  }

 private:
  static std::filesystem::path MakeFolder() {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::random_device entropy;
    for (;;) {
      std::filesystem::path candidate = base / ("bootline-fuzz-" + std::to_string(entropy()));
      if (std::filesystem::create_directory(candidate)) return candidate;
    }
  }

  std::filesystem::path path_;
};

/// The one drive of this process, made on first use.
inline const ScratchDrive& ProcessDrive() {
  static const ScratchDrive drive;
  return drive;
}

}  // namespace bootline::fuzz
