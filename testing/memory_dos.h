// A DosServices that keeps a few named files in memory, for targets that go
// through the file layer many thousand times a second (the line reader's
// fuzz target), where a host folder would cost each run a trip to the disk.
//
// There is one drive, C:, its root the current directory; files are put in
// and read back by their prepared names ("C:\AUTOEXEC.BAT"). It serves what
// reading and writing text files through channels calls: the drive test,
// opening, reading and closing a file, and writing one as a replacement with
// its commit. A handle open for reading keeps the bytes the file had when it
// was opened, as a host file does once it has been replaced. Searches, locks
// and the copy of read bytes are not served (kInvalidFunction), so a path
// that comes to need them fails at once instead of passing unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dos/dos_services.h"
#include "dos/handle_table.h"

namespace bootline::test {

class MemoryDos final : public DosServices {
 public:
  /// Makes file `name` (a prepared name) hold `bytes`, in place of any it held.
  void Put(std::string_view name, std::string bytes);
  /// The bytes of file `name`; nullopt when there is no such file.
  std::optional<std::string> Contents(std::string_view name) const;
  /// Whether a handle is still open (for reading or as a replacement).
  bool AnyHandleOpen() const { return !handles_.entries().empty(); }

  DosVersion Version() override { return {5}; }
  char CurrentDrive() override { return 'C'; }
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
  void UnlockFiles() override {}
  void SetTransferArea(FindArea&) override {}
  DosStatus FindFirst(std::string_view pattern, FileAttributes mask) override;
  DosStatus FindNext() override;
  ExtendedError LastExtendedError() override { return ExtendedError::kNone; }
  void DiskReset() override {}
  std::string Whereabouts(std::string_view name) override { return std::string(name); }

 private:
  using Bytes = std::shared_ptr<const std::string>;

  /// What a handle stands for: a file open for reading, with the bytes it
  /// had when opened, or a replacement being written for file `name`.
  struct OpenFile {
    std::string name;
    bool replacing = false;
    Bytes data;
    std::size_t position = 0;
    std::string written;
  };

  std::map<std::string, Bytes, std::less<>> files_;
  HandleTable<OpenFile> handles_;
};

}  // namespace bootline::test
