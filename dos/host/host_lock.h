// The turns runs take. A run that is to replace files locks (flock) each
// real folder in which it will rename, in one fixed order (by device and
// inode), so that any two runs that reach one file take turns, whatever
// drive or name each reached it by. Under the locks it looks again: where a
// name no longer leads where it did, it lets go and starts over. Each file
// that stands is then held open for reading under a read lease where the
// kernel gives one, so that a program that has it open for writing, or
// begins to open it so, stops the run before anything changes.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/descriptor.h"
#include "dos/dos_services.h"
#include "dos/host/host_drive.h"
#include "dos/host/host_lease.h"
#include "dos/host/host_replace.h"

namespace bootline {

/// A name to hold and the drive it is on.
struct NameOnDrive {
  const HostDrive* drive = nullptr;
  std::string name;
};

/// One file held: where its name leads, and the file open for reading (with
/// its lease) when a regular file stands there.
struct HeldFile {
  /// Where the file is, when one stands there.
  const HostDrive* drive = nullptr;
  RealPlace place;
  HostFd file;
  struct stat st {};
  ReadLease lease;
};

/// What a run holds; let go when it goes.
/// A folder locked, open for reading, with the host names in it that the
/// run may write.
struct HeldFolder {
  HostFd fd;
  std::vector<std::string> targets;
};

struct HeldFiles {
  std::vector<HeldFolder> folders;
  std::vector<HeldFile> files;

  /// The file held open at `place` on `drive`, if any.
  const HeldFile* At(const HostDrive* drive, const RealPlace& place) const;
  /// kSharingViolation when a lease is no longer whole: another program
  /// began to open a held file for writing.
  DosStatus StillUndisturbed() const;
  /// Whether the run may replace every file it holds (MayReplaceIn for each
  /// folder and name), so that a refusal comes before anything is made.
  DosStatus MayReplaceAll() const;
};

/// Waits for the turn of every file `names` reach, then holds them, for run
/// `run`, with the folders locked tidied (TidyLeftovers): a file a killed
/// run had moved aside put back, the leftovers of dead runs removed. A name
/// that reaches nothing holds its folder only. kSharingViolation when a file
/// is open for writing elsewhere, or the names keep changing under the locks.
DosResult<HeldFiles> HoldFiles(std::span<const NameOnDrive> names, const RunTag& run);

}  // namespace bootline
