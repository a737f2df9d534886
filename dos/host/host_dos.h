// DOS services served from host folders.
//
// Drive X is the folder named by BOOTLINE_DRIVE_X; drive C is the working
// directory when BOOTLINE_DRIVE_C is unset. A variable set to "" means there is
// no such drive; one naming a folder that does not exist is a drive with no
// disk in it (drive not ready). The current drive is C:, at its root.
//
// A drive's folder is opened once and every name on it is reached from that
// handle, never out of it (host_drive.h); files are never written in place
// but replaced whole (host_replace.h); runs that reach one file take turns
// through locks on the real folders of the files they write (host_lock.h),
// which the kernel drops when the process ends.
#pragma once

#include <memory>
#include <string>

#include "dos/dos_services.h"
#include "dos/variable_lookup.h"

namespace bootline {

class HostDos : public DosServices {
 public:
  /// `working_directory` stands for drive C when its variable is unset; ""
  /// when it could not be named, which leaves drive C with no disk in it.
  HostDos(VariableLookup lookup, std::string working_directory);
  /// From the process environment and working directory.
  static HostDos FromEnvironment();
  ~HostDos() override;
  HostDos(HostDos&&) noexcept;
  HostDos& operator=(HostDos&&) noexcept;

  DosVersion Version() override;
  char CurrentDrive() override;
  DosStatus DriveExists(char drive) override;
  DosResult<std::string> CurrentDirectory(char drive) override;
  DosResult<DosHandle> Open(std::string_view name) override;
  DosResult<std::size_t> Read(DosHandle handle, std::span<std::uint8_t> buffer) override;
  DosResult<std::size_t> Write(DosHandle handle, std::span<const std::uint8_t> bytes) override;
  DosStatus Close(DosHandle handle) override;
  DosResult<DosHandle> CreateReplacement(std::string_view name, std::string_view model) override;
  DosStatus CommitFile(DosHandle handle) override;
  DosStatus CommitReplacements(std::span<const DosHandle> handles) override;
  DosStatus CopyReadBytes(DosHandle from, DosHandle to) override;
  DosStatus LockFiles(std::span<const std::string_view> names) override;
  void UnlockFiles() override;
  void SetTransferArea(FindArea& area) override;
  DosStatus FindFirst(std::string_view pattern, FileAttributes mask) override;
  DosStatus FindNext() override;
  ExtendedError LastExtendedError() override;
  void DiskReset() override;
  std::string Whereabouts(std::string_view name) override;

  /// What the services keep between calls (host_dos.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace bootline
