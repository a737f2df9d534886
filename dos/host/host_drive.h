// A drive's host folder, opened once: every name on the drive is reached
// from that one handle, never by a path looked up again, so that a drive
// whose path is re-pointed or renamed while a run goes on is still the
// folder the run opened.
//
// Names are found among the entries that readdir lists, by DOS name; a link
// among them is followed only while it stays beneath the drive's folder, as
// a file server follows it; one that leads out of the drive, dangles or
// loops stands for no file at all. The folders on the way are opened by the
// kernel beneath the drive's handle (openat2 with RESOLVE_BENEATH, no link
// followed), or one component at a time where the kernel lacks openat2.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/descriptor.h"
#include "dos/dos_services.h"
#include "dos/host/host_paths.h"

namespace bootline {

/// A real folder beneath a drive's folder: the host names of the folders
/// from the drive's folder down, none of them a link ({} is the drive's
/// folder itself).
using HostPath = std::vector<std::string>;

/// The host path as text, for messages and keys ("" or "A/B").
std::string JoinHostPath(const HostPath& path);

/// Where an entry really is: its real folder and its host name there.
struct RealPlace {
  HostPath folder;
  std::string name;
  auto operator<=>(const RealPlace&) const = default;
};

/// What a process knows of an entry it looked at: its status and its DOS
/// attributes.
struct EntryStatus {
  struct stat st {};
  FileAttributes attributes = FileAttributes::kNormal;
};

/// Looks at `name` in the folder `folder` (at `folder` itself where `name`
/// is empty), never through a link, as the file system holds it now: a FUSE
/// or network file system keeps what it last saw of a file for a while, and
/// another route to the same folder (the folder itself under a FUSE view of
/// it, another client) may have changed it since. nullopt, with errno set,
/// where it cannot be looked at.
std::optional<struct stat> StatNow(int folder, const char* name);

/// A folder to look at, open for no more than that (O_PATH): the drive's
/// own handle for its folder, else one opened for the purpose.
class FolderToLook {
 public:
  explicit FolderToLook(int borrowed) : fd_(borrowed) {}
  explicit FolderToLook(HostFd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  int get() const { return fd_; }

 private:
  HostFd owned_;
  int fd_ = -1;
};

class HostDrive {
 public:
  /// Opens the folder `folder` names. Critical(kDriveNotReady) when it is
  /// not there or is no folder; the host's answer otherwise.
  static DosResult<HostDrive> Open(const std::string& folder);

  /// The drive's folder, open for reading.
  int root() const { return root_.get(); }
  /// The drive's folder as it was named when it was opened.
  const std::string& path() const { return path_; }
  /// The host path of `place`, for messages: the drive's folder as named,
  /// then the real folders and the name.
  std::string HostPathOf(const RealPlace& place) const;

  /// Opens the real folder `path` with `flags` (open(2)'s; O_DIRECTORY is
  /// added), beneath the drive's folder and through no link: a link put in
  /// its way since it was found makes the open fail.
  DosResult<HostFd> OpenFolder(const HostPath& path, int flags) const;

  /// The real folder `path` to look at (O_PATH), as OpenFolder opens it.
  DosResult<FolderToLook> At(const HostPath& path) const;

  /// The DOS entries of the real folder `path`, read through a handle opened
  /// now (as DosEntriesOf gives them), or as kept (KeepListings).
  DosResult<std::vector<HostEntry>> List(const HostPath& path) const;

  /// Every name the folder `path` holds, dot names included, read as List
  /// reads them (and kept with them).
  DosResult<std::vector<FolderItem>> Items(const HostPath& path) const;

  /// While the files of a run are held, nothing but the run changes what DOS
  /// sees of their folders: each folder is read once, and each entry looked
  /// at once, and kept until ForgetListings (which a change of the run's own
  /// calls for too). A look that must agree with itself (one name after
  /// another) keeps them for its length.
  void KeepListings() const { keeping_ = true; }
  void ForgetListings() const {
    keeping_ = false;
    kept_.clear();
    kept_facts_.clear();
  }

  /// Follows `target`, the text of a link in the real folder `from`, and
  /// every link after it (at most 40), beneath the drive's folder: the real
  /// place it leads to, or nullopt when it leads out of the drive, to
  /// nothing, or loops. An absolute target counts when it names a place
  /// beneath the drive's folder as that folder's real path reads now.
  std::optional<RealPlace> Follow(const HostPath& from, std::string_view target) const;

  /// The status of the entry at `place`, not followed if it is a link, and
  /// its DOS attributes. kFileNotFound when nothing is there.
  DosResult<EntryStatus> FactsAt(const RealPlace& place) const;

 private:
  HostDrive(HostFd root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  /// The real path of the drive's folder now, if it can be read.
  std::optional<std::string> RootPath() const;

  HostFd root_;
  std::string path_;
  struct Listing {
    std::vector<FolderItem> items;
    std::vector<HostEntry> entries;
  };
  /// The folder `path` read, or as kept.
  DosResult<const Listing*> Read(const HostPath& path) const;

  mutable bool keeping_ = false;
  mutable std::map<HostPath, Listing> kept_;
  mutable std::map<RealPlace, EntryStatus> kept_facts_;
  /// The last listing read while nothing was kept.
  mutable Listing last_;
};

/// The folder a name's last component is in, and what DOS sees there.
struct FolderView {
  const HostDrive* drive = nullptr;
  NameParts parts;
  /// The real folder of the last component.
  HostPath folder;
  std::vector<HostEntry> entries;

  RealPlace PlaceOf(const HostEntry& entry) const { return {folder, entry.host_name}; }
  /// The entry the last component names; nullopt when it names none or is
  /// no plain DOS name.
  std::optional<HostEntry> Named() const;
};

/// Walks `name` on `drive` down to the folder of its last component and
/// lists that folder. kPathNotFound for a folder on the way that is missing,
/// is no folder, or is a link that leads out of the drive.
DosResult<FolderView> ViewFolder(const HostDrive& drive, std::string_view name);

/// Where `entry` of `view` leads: its own place for a file or a folder, the
/// place a link leads to, or nullopt for a link that leads out of the drive
/// or nowhere.
std::optional<RealPlace> ResolveEntry(const FolderView& view, const HostEntry& entry);

}  // namespace bootline
