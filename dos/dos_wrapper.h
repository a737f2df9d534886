// A DosServices that passes every call to another one. A test double derives
// from it and overrides only the calls it fakes.
#pragma once

#include "dos/dos_services.h"

namespace bootline {

// Forwards each DosServices call unchanged to one target and hands its answer straight back. It
// keeps no state but the reference: handles, the transfer area, locks and the last extended error
// are the target's business. An override in a derived class therefore sees just the calls made
// through the wrapper; those the target makes on itself pass it by.
class DosWrapper : public DosServices {
 public:
  /// `target` must outlive the wrapper.
  explicit DosWrapper(DosServices& target) : target_(target) {}

  DosServices& target() const { return target_; }

  DosVersion Version() override { return target_.Version(); }
  char CurrentDrive() override { return target_.CurrentDrive(); }
  DosStatus DriveExists(char drive) override { return target_.DriveExists(drive); }
  DosResult<std::string> CurrentDirectory(char drive) override {
    return target_.CurrentDirectory(drive);
  }
  DosResult<DosHandle> Open(std::string_view name) override { return target_.Open(name); }
  DosResult<std::size_t> Read(DosHandle handle, std::span<std::uint8_t> buffer) override {
    return target_.Read(handle, buffer);
  }
  DosResult<std::size_t> Write(DosHandle handle, std::span<const std::uint8_t> bytes) override {
    return target_.Write(handle, bytes);
  }
  DosStatus Close(DosHandle handle) override { return target_.Close(handle); }
  DosResult<DosHandle> CreateReplacement(std::string_view name, std::string_view model) override {
    return target_.CreateReplacement(name, model);
  }
  DosStatus CommitFile(DosHandle handle) override { return target_.CommitFile(handle); }
  DosStatus CommitReplacements(std::span<const DosHandle> handles) override {
    return target_.CommitReplacements(handles);
  }
  DosStatus CopyReadBytes(DosHandle from, DosHandle to) override {
    return target_.CopyReadBytes(from, to);
  }
  DosStatus LockFiles(std::span<const std::string_view> names) override {
    return target_.LockFiles(names);
  }
  void UnlockFiles() override { target_.UnlockFiles(); }
  // The target gets the caller's own area, so a derived class that fakes FindFirst has to note the
  // address here to be able to fill it.
  void SetTransferArea(FindArea& area) override { target_.SetTransferArea(area); }
  DosStatus FindFirst(std::string_view pattern, FileAttributes mask) override {
    return target_.FindFirst(pattern, mask);
  }
  DosStatus FindNext() override { return target_.FindNext(); }
  // A failure made up by an override is unknown to the target, so a double that fakes one has to
  // override this too if the code is to match.
  ExtendedError LastExtendedError() override { return target_.LastExtendedError(); }
  void DiskReset() override { target_.DiskReset(); }
  std::string Whereabouts(std::string_view name) override { return target_.Whereabouts(name); }

 private:
  DosServices& target_;
};

}  // namespace bootline
