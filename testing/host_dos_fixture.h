// Test fixture for HostDos: a temporary folder as drive C, drive variables
// of the test's own, and short ways to read answers and listings.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dos/host/host_dos.h"
#include "testing/fault_dos.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {

/// "ok", "error 02h" or "critical 02h", for readable comparisons.
inline std::string Describe(const DosStatus& status) {
  char text[32];
  if (status.critical) {
    std::snprintf(text, sizeof text, "critical %02Xh", unsigned(*status.critical));
  } else if (status.error != DosError::kNone) {
    std::snprintf(text, sizeof text, "error %02Xh", unsigned(status.error));
  } else {
    return "ok";
  }
  return text;
}
inline std::string Describe(DosError error) {
  return Describe(DosStatus::Error(error));
}
inline std::string Describe(CriticalCondition c) {
  return Describe(DosStatus::Critical(c));
}

class HostDosTest : public ::testing::Test {
 protected:
  /// HostDos with drive C at dir_ unless a variable says otherwise.
  HostDos MakeDos() { return HostDos(MapLookup(variables_), dir_.path()); }

  /// The whole content of a DOS file, read through `dos`.
  static std::string ReadThrough(HostDos& dos, const std::string& name) {
    DosResult<DosHandle> handle = dos.Open(name);
    EXPECT_TRUE(handle.ok()) << name << ": " << Describe(handle.status);
    if (!handle.ok()) return "<not opened>";
    std::string content;
    std::uint8_t buffer[512];
    for (;;) {
      DosResult<std::size_t> got = dos.Read(handle.value, buffer);
      EXPECT_TRUE(got.ok()) << Describe(got.status);
      if (!got.ok() || got.value == 0) break;
      content.append(reinterpret_cast<const char*>(buffer), got.value);
    }
    EXPECT_TRUE(dos.Close(handle.value).ok());
    return content;
  }

  static DosResult<std::size_t> WriteText(HostDos& dos, DosHandle handle, const std::string& text) {
    return dos.Write(handle,
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  /// Every name a search finds, in order, through an area of its own.
  static std::vector<std::string> Listing(HostDos& dos, const std::string& pattern,
                                          FileAttributes mask = FileAttributes::kNormal) {
    FindArea area;
    dos.SetTransferArea(area);
    std::vector<std::string> names;
    for (DosStatus s = dos.FindFirst(pattern, mask); s.ok(); s = dos.FindNext()) {
      names.push_back(area.Name());
    }
    return names;
  }

  ScopedTempDir dir_;
  std::map<std::string, std::string> variables_;
};

}  // namespace bootline::test
