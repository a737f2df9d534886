// DOS error returns and critical conditions turned into numbered errors.
#pragma once

#include "runtime/call_site.h"

#include "dos/dos_services.h"
#include "runtime/run_error.h"

namespace bootline {

struct FileLayer;

/// The call whose answer is translated; each has its own table row.
enum class DosCall : std::uint8_t {
  kOpenForReading,
  /// The start of a writing channel's replacement file, which DOS answers as
  /// it answers an open for writing.
  kCreateReplacement,
  kRead,
  kWrite,
  kClose,
  /// A writing channel's file put on stable storage or in its place.
  kCommit,
  /// The files of the run's work held, so that runs take turns.
  kLockFiles,
  kDriveTest,
  kCurrentDirectory,
  kDirectorySearch,
};

/// Raises the error for a failed `call`: the critical-condition table (the
/// sharing test first) when the call was abandoned; else no handle left
/// (kTooManyOpenFiles) is kTooManyFiles and a full disk (DosError::kDiskFull)
/// is ErrorNumber::kDiskFull whatever the call, as a user can act on them;
/// else the table of error returns. After a write-protected
/// disk the disk buffers are reset first.
[[noreturn]] void RaiseDosFailure(FileLayer& files, DosCall call, const DosStatus& status,
                                  const CallSite& site);

/// Raises the error of a critical condition, if `status` holds one.
void RaiseIfCritical(FileLayer& files, DosCall call, const DosStatus& status, const CallSite& site);

}  // namespace bootline
