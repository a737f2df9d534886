// DOS services for one drive whose disk is a FAT volume inside an image file
// (image_layout.h): the entries' own attribute bytes are the DOS attributes,
// files are replaced whole through free clusters (fat_replace.h), and the
// drive is held through an exclusive lock on the image file, under which
// what a killed run left is mended first (fat_journal.h).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "dos/dos_services.h"

namespace bootline {

class ImageDos : public DosServices {
 public:
  /// Drive `drive` on the image at `path`, which is opened at the first call
  /// that needs it.
  ImageDos(char drive, std::string path);
  ~ImageDos() override;
  ImageDos(ImageDos&&) noexcept;
  ImageDos& operator=(ImageDos&&) noexcept;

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

  /// Waits for the image's lock, then mends what killed runs left in the
  /// folders that `names` lead to, and holds the image until UnlockFiles.
  DosStatus LockFiles(std::span<const std::string_view> names) override;
  /// Frees what the replacements committed while held replaced, and lets
  /// the image go.
  void UnlockFiles() override;
  /// Commits the replacements `handles` as one, in their order: every one's
  /// data durable first, then each takes its place durably; on a refusal
  /// none does. Every handle is closed whatever the answer.
  DosStatus CommitReplacements(std::span<const DosHandle> handles) override;

  /// What the services keep between calls (image_dos.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace bootline
