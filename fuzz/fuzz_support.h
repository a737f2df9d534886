// Shared pieces of the fuzz targets: a broken property stops the run with a
// trap, and a folder that stands for drive C for the life of the process.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "dos/host/host_dos.h"
#include "runtime/call_site.h"
#include "testing/fault_dos.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::fuzz {

/// Stops the process with a trap, naming the property, when `holds` is false.
inline void Require(bool holds, const char* property, const CallSite& site = CallSite::current()) {
  if (holds) return;
  std::fprintf(stderr, "broken property: %s (%s:%u)\n", property, site.file_name(),
               unsigned(site.line()));
  __builtin_trap();
}

/// A fresh temporary folder, removed with everything in it when the process
/// ends normally.
class ScratchDrive {
 public:
  ScratchDrive() : variables_{{"BOOTLINE_DRIVE_C", folder_.path()}} {}
  ScratchDrive(const ScratchDrive&) = delete;
  ScratchDrive& operator=(const ScratchDrive&) = delete;

  std::filesystem::path path() const { return folder_.path(); }

  /// DOS services with drive C on this folder and every other drive absent.
  /// They must not outlive the drive.
  HostDos Dos() const { return HostDos(test::MapLookup(variables_), folder_.path()); }

 private:
  test::ScopedTempDir folder_;
  std::map<std::string, std::string> variables_;
};

/// The one drive of this process, made on first use.
inline const ScratchDrive& ProcessDrive() {
  static const ScratchDrive drive;
  return drive;
}

}  // namespace bootline::fuzz
