// DOS error returns and critical conditions turned into numbered errors.
#pragma once

#include "runtime/call_site.h"

#include "runtime/run_error.h"
#include "dos/dos_services.h"

namespace bootline {

struct FileLayer;

/// The call whose answer is translated; each has its own table row.
enum class DosCall : std::uint8_t {
  kOpenForReading,
  kOpenForWriting,
  kCreate,
  kOpenAfterCreate,
  kRead,
  kWrite,
  kClose,
  kSeekToEndAtClose,
  kDelete,
  kFindFirstForDelete,
  kDriveTest,
  kCurrentDirectory,
  kDirectorySearch,
};

/// The error number for a failed `call`: the critical-condition table (the
/// sharing test first) when the call was abandoned, else the table of error
/// returns.
ErrorNumber TranslateDosFailure(FileLayer& files, DosCall call, const DosStatus& status);

/// Raises the translated error for a failed call. After a write-protected
/// disk the disk buffers are reset first.
[[noreturn]] void RaiseDosFailure(FileLayer& files, DosCall call, const DosStatus& status,
                                  const CallSite& site);

/// Raises the error of a critical condition, if `status` holds one.
void RaiseIfCritical(FileLayer& files, DosCall call, const DosStatus& status, const CallSite& site);

}  // namespace bootline
