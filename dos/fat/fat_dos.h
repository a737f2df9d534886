// DOS services for one drive whose disk holds a FAT volume (image_layout.h): an image file, a block
// device or a disk served over NBD (disk.h); the entries' own attribute bytes are the DOS
// attributes, and files are replaced whole. A replacement's data waits in memory, with free
// clusters set aside for it, until its commit (fat_replace.h) writes it there and syncs it, puts a
// record of it in a free slot of its folder, its new chain into every FAT copy and then its entry,
// switched in one sector write; only once every file of the commit stands are the old chains freed,
// FSInfo updated and the records cleared. A failing commit puts back what it wrote, down to the old
// bytes of the free clusters. The disk is open only for a call made outside the run's turn (let go
// once it answers, unless a handle it gave is still open) and for the turn itself, from LockFiles
// to UnlockFiles: held then as Disk::Lock holds it (an image file's lock and QEMU's locks, a block
// device opened exclusively; a served disk is its server's affair), and what a killed run left is
// mended first, from its records (fat_journal.h).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "dos/dos_services.h"

namespace bootline {

class FatDos : public DosServices {
 public:
  /// Drive `drive` on the disk `path` names (Disk::Open), opened by each
  /// call that needs it; every wait at it is bounded as the environment
  /// says (WaitsFromEnvironment).
  FatDos(char drive, std::string path);
  ~FatDos() override;
  FatDos(FatDos&&) noexcept;
  FatDos& operator=(FatDos&&) noexcept;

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
  DosStatus CopyReadBytes(DosHandle from, DosHandle to) override;
  void SetTransferArea(FindArea& area) override;
  DosStatus FindFirst(std::string_view pattern, FileAttributes mask) override;
  DosStatus FindNext() override;
  ExtendedError LastExtendedError() override;
  void DiskReset() override;
  std::string Whereabouts(std::string_view name) override;

  /// Opens the disk and waits for its lock (within its bound), then mends
  /// what killed runs left in the folders that `names` lead to, and holds
  /// the disk until UnlockFiles.
  DosStatus LockFiles(std::span<const std::string_view> names) override;
  /// Lets the disk go: its locks, its server, its file.
  void UnlockFiles() override;
  /// Commits the replacements `handles` as one, in the order given, under
  /// the image's lock (taken for the commit where the files are not held):
  /// every one's data durable first, then each takes its place durably, the
  /// first before the second; on a refusal none does. Every replacement is
  /// closed whatever the answer.
  DosStatus CommitReplacements(std::span<const DosHandle> handles) override;

  /// What the services keep between calls (fat_dos.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace bootline
