// The drives of a run, each served by the kind of DOS services its disk
// needs: a host folder (HostDos) or a FAT volume inside an image file
// (FatDos). Every call goes to the services of the drive its name, its
// handle or its search belongs to; nothing above dos/ learns which kind a
// drive is.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "dos/dos_services.h"
#include "dos/handle_table.h"
#include "dos/variable_lookup.h"

namespace bootline {

class DriveServices : public DosServices {
 public:
  /// `host` serves every drive that `images` (by upper-case letter) does
  /// not.
  DriveServices(std::unique_ptr<DosServices> host,
                std::map<char, std::unique_ptr<DosServices>> images);
  /// From the process environment: drive L is a disk when
  /// BOOTLINE_DRIVE_<L> names a regular file or a block device (or a link
  /// to one), or is an NBD URI; else what HostDos makes of the variable.
  static DriveServices FromEnvironment();
  /// The disk drives `lookup` names: the letters whose variable names a
  /// regular file or a block device, with its path, or is an NBD URI.
  static std::map<char, std::string> ImageDrives(const VariableLookup& lookup);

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

 private:
  /// Behind a handle given out: the services of the drive's kind and the
  /// handle they gave.
  struct KindHandle {
    DosServices* kind = nullptr;
    DosHandle handle{};
  };
  DosServices& ForDrive(char drive);
  DosServices& ForName(std::string_view name);
  /// A handle of this dispatch for `inner`, a handle that `services` gave.
  DosResult<DosHandle> HandleFor(DosServices& services, DosResult<DosHandle> inner);
  /// `status`, remembered as the last failure when it is one, for
  /// LastExtendedError.
  DosStatus Answer(DosServices& services, DosStatus status);

  std::unique_ptr<DosServices> host_;
  std::map<char, std::unique_ptr<DosServices>> images_;
  HandleTable<KindHandle> handles_;
  FindArea default_area_;
  FindArea* area_ = &default_area_;
  std::map<const FindArea*, DosServices*> searches_;
  DosServices* last_failed_ = nullptr;
  /// The services that hold files for this process.
  std::vector<DosServices*> locked_;
};

}  // namespace bootline
