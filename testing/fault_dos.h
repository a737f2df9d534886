// A DosServices in front of another one (normally a HostDos on a temporary
// folder) that records the calls and answers those a test has programmed: the
// conditions Linux cannot make on demand (sharing, no unit, media, write
// fault, ...). Every other call passes on.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos_services.h"
#include "dos/dos_wrapper.h"
#include "dos/host/host_dos.h"
#include "testing/map_lookup.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {

/// The calls that can be programmed and that the record names.
enum class DosOp {
  kDriveExists,
  kCurrentDirectory,
  kOpen,
  kRead,
  kWrite,
  kClose,
  kCreateReplacement,
  kCommitFile,
  kCommitReplacements,
  kCopyReadBytes,
  kLockFiles,
  kUnlockFiles,
  kFindFirst,
  kFindNext,
  kSetTransferArea,
  kDiskReset,
};

/// One call as it reached the double, programmed or passed on.
struct DosCallRecord {
  DosOp op;
  /// The name or pattern, for the calls that take one.
  std::string name;
  /// The handle, for the calls that take one.
  DosHandle handle{};
  /// Bytes asked for (Read, Write); the number of handles or names
  /// (CommitReplacements, LockFiles).
  std::size_t size = 0;
};

class FaultDos : public DosWrapper {
 public:
  explicit FaultDos(DosServices& inner) : DosWrapper(inner) {}

  /// Call `nth` (counted from 1 over the double's life) of `op` answers
  /// `status` without reaching the inner services.
  void FailCall(DosOp op, int nth, DosStatus status);
  /// Every later call of `op` answers `status`.
  void FailEveryCall(DosOp op, DosStatus status);
  /// Write call `nth` passes on only its first `count` bytes and answers
  /// that count, as a full disk does.
  void ShortWrite(int nth, std::size_t count);
  /// The version and extended error answered from now on.
  void SetVersion(DosVersion version) { version_ = version; }
  void SetExtendedError(ExtendedError error) { extended_ = error; }
  /// The current directory answered for every drive from now on ("DOS").
  void SetCurrentDirectory(std::string path) { current_directory_ = std::move(path); }

  const std::vector<DosCallRecord>& calls() const { return calls_; }
  /// The records of `op` only, in order.
  std::vector<DosCallRecord> CallsOf(DosOp op) const;
  int disk_resets() const { return disk_resets_; }

  DosVersion Version() override;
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

 private:
  /// Records the call and gives its programmed answer, if any.
  std::optional<DosStatus> Enter(DosCallRecord record);

  std::map<std::pair<DosOp, int>, DosStatus> nth_faults_;
  std::map<DosOp, DosStatus> every_faults_;
  std::map<int, std::size_t> short_writes_;
  std::map<DosOp, int> counts_;
  std::vector<DosCallRecord> calls_;
  std::optional<DosVersion> version_;
  std::optional<ExtendedError> extended_;
  std::optional<std::string> current_directory_;
  int disk_resets_ = 0;
};

/// Drive C: on a temporary folder, served by a real HostDos with a FaultDos
/// in front. Every other drive is absent until `variables` names its folder
/// (BOOTLINE_DRIVE_D); a variable may also be set to "" or to a folder that is
/// not there.
class DosBench {
 public:
  DosBench();
  DosBench(const DosBench&) = delete;
  DosBench& operator=(const DosBench&) = delete;

  /// The host path of a name on drive C ("AUTOEXEC.BAT", "DOS/X.BAT").
  std::string OnC(const std::string& relative) const { return drive_c.Join(relative); }

  ScopedTempDir drive_c;
  std::map<std::string, std::string> variables;
  HostDos host;
  FaultDos dos;
};

}  // namespace bootline::test
