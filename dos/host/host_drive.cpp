/*
 * Resolves DOS names and host links beneath one open drive folder, and reads listings and entry
 * facts there. ViewFolder drives the walk: for each folder component it lists the current folder,
 * picks the entry by DOS name and lets ResolveEntry turn it into a real place, through Follow if
 * it is a link. That real place becomes the next folder, so the paths handed to OpenFolder hold no
 * link names and a link met there is an error. Read and FactsAt share the keeping switch and fill
 * their maps from const methods.
 */
#include "dos/host/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include "dos/dos_names.h"
#include "dos/host/host_attributes.h"
#include "dos/host/host_errors.h"

namespace bootline {
namespace {

// How many links one name may pass through, as Linux allows.
constexpr int kMaxLinks = 40;

// Reads errno itself, so it has to run straight after the failed host call, before anything else
// can overwrite errno.
DosStatus LookupFailure(std::string_view call) {
  return StatusFromErrno(errno, HostSide::kLookup, call);
}

// Empty components are kept, except after a final slash: "/A//B" gives "", "A", "", "B", and "A/"
// gives just "A". Follow skips the empty ones.
std::deque<std::string> SplitHostPath(std::string_view text) {
  std::deque<std::string> parts;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    parts.emplace_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

// The kernel resolves `path` beneath `root`, through no link at all; -1 with
// errno ENOSYS where it cannot.
int OpenBeneathByKernel(int root, const std::string& path, int flags) {
  // Zeroed because openat2 rejects a nonzero mode when the flags create no file.
  open_how how{};
  how.flags = std::uint64_t(flags | O_CLOEXEC);
  // Unlike O_NOFOLLOW, which guards only the last component, RESOLVE_NO_SYMLINKS refuses a link
  // anywhere in the path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return int(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
}

// The same, one component at a time, none of them followed if it is a link.
HostFd OpenBeneathByWalk(int root, const HostPath& path, int flags) {
  // O_PATH with O_NOFOLLOW alone would succeed on a link and give a handle to the link itself;
  // O_DIRECTORY makes that open fail.
  constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  HostFd folder;
  int at = root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // The open runs before the assignment, so `at` still names the parent's live handle while the
    // child is looked up.
    folder = HostFd(::openat(at, path[i].c_str(), kStep));
    if (!folder.valid()) return folder;
    at = folder.get();
  }
  return HostFd(::openat(at, path.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

// The link's text, read through an open folder.
std::optional<std::string> ReadLinkAt(int folder, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    // readlinkat cuts a long text short without an error, so a full buffer may mean a truncated
    // one. A text of exactly 256 bytes is read again with room for 512.
    if (std::size_t(n) < text.size()) {
      text.resize(std::size_t(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

}  // namespace

std::string JoinHostPath(const HostPath& path) {
  std::string text;
  for (const std::string& part : path) {
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

std::optional<struct stat> StatNow(int folder, const char* name) {
  // An empty name needs AT_EMPTY_PATH to mean the descriptor itself; FactsAt looks at its open
  // entry this way.
  const int empty = *name == '\0' ? AT_EMPTY_PATH : 0;
  struct stat st {};
  struct statx now {};
  if (::statx(folder, name, empty | AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
              &now) != 0) {
    // A kernel without statx has no such cache to pass either.
    if (errno != ENOSYS || ::fstatat(folder, name, &st, empty | AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    return st;
  }
  st.st_dev = makedev(now.stx_dev_major, now.stx_dev_minor);
  st.st_ino = now.stx_ino;
  st.st_mode = now.stx_mode;
  st.st_nlink = now.stx_nlink;
  st.st_uid = now.stx_uid;
  st.st_gid = now.stx_gid;
  st.st_rdev = makedev(now.stx_rdev_major, now.stx_rdev_minor);
  st.st_size = off_t(now.stx_size);
  st.st_blksize = blksize_t(now.stx_blksize);
  st.st_blocks = blkcnt_t(now.stx_blocks);
  st.st_atim = {now.stx_atime.tv_sec, now.stx_atime.tv_nsec};
  st.st_mtim = {now.stx_mtime.tv_sec, now.stx_mtime.tv_nsec};
  st.st_ctim = {now.stx_ctime.tv_sec, now.stx_ctime.tv_nsec};
  return st;
}

DosResult<HostDrive> HostDrive::Open(const std::string& folder) {
  HostFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.valid()) return {HostDrive(std::move(root), folder), DosStatus::Ok()};
  // A folder that is not there (or is no folder) is a drive with no disk.
  if (errno == ENOENT || errno == ENOTDIR) {
    // The drive comes back with an invalid handle but keeps its path, so the caller can still name
    // it in a message.
    return {
        HostDrive(HostFd(), folder),
        DosStatus::Critical(CriticalCondition::kDriveNotReady).Because(FailedCall("open", errno))};
  }
  return {HostDrive(HostFd(), folder), LookupFailure("open")};
}

// Builds text only and looks nothing up. A separator is added only where the text lacks one, so
// "/d/" with folder A and name X gives "/d/A/X".
std::string HostDrive::HostPathOf(const RealPlace& place) const {
  std::string path = path_;
  for (const std::string& folder : place.folder) {
    if (path.empty() || path.back() != '/') path += '/';
    path += folder;
  }
  if (!place.name.empty()) {
    if (path.empty() || path.back() != '/') path += '/';
    path += place.name;
  }
  return path;
}

DosResult<HostFd> HostDrive::OpenFolder(const HostPath& path, int flags) const {
  flags |= O_DIRECTORY;
  if (path.empty()) {
    // Opening "." makes a new open description with a read position of its own, so reading this
    // folder does not move that of the root handle. Both helpers below need at least one
    // component.
    HostFd self(::openat(root(), ".", flags | O_CLOEXEC));
    if (!self.valid()) return {{}, LookupFailure("openat")};
    return {std::move(self), DosStatus::Ok()};
  }
  HostFd folder(OpenBeneathByKernel(root(), JoinHostPath(path), flags));
  // ENOSYS means the kernel has no openat2, E2BIG that it does not support the structure as
  // passed. Other errors, such as ELOOP for a link in the way, are final and must not lead to a
  // second try.
  if (!folder.valid() && (errno == ENOSYS || errno == E2BIG)) {
    folder = OpenBeneathByWalk(root(), path, flags);
  }
  if (!folder.valid()) return {{}, LookupFailure("openat2")};
  return {std::move(folder), DosStatus::Ok()};
}

DosResult<FolderToLook> HostDrive::At(const HostPath& path) const {
  // The root handle is only borrowed here, so this result must not outlive the drive; for other
  // paths it owns its handle.
  if (path.empty()) return {FolderToLook(root()), DosStatus::Ok()};
  DosResult<HostFd> folder = OpenFolder(path, O_PATH);
  if (!folder.ok()) return {FolderToLook(-1), folder.status};
  return {FolderToLook(std::move(folder.value)), DosStatus::Ok()};
}

// The pointer leads into `kept_` or `last_`: it holds until ForgetListings, or until the next read
// while nothing is kept. List and Items therefore hand out copies. A failed read is not kept, so
// the next call tries again.
DosResult<const HostDrive::Listing*> HostDrive::Read(const HostPath& path) const {
  if (const auto it = kept_.find(path); keeping_ && it != kept_.end()) {
    return {&it->second, DosStatus::Ok()};
  }
  const DosResult<HostFd> folder = OpenFolder(path, O_RDONLY);
  if (!folder.ok()) return {nullptr, folder.status};
  DosResult<std::vector<FolderItem>> items = ReadFolder(folder.value.get());
  if (!items.ok()) return {nullptr, items.status};
  Listing listing{std::move(items.value), {}};
  // Works from `listing.items`, since `items.value` has been moved from by now.
  listing.entries = DosEntriesOf(listing.items);
  if (!keeping_) {
    last_ = std::move(listing);
    return {&last_, DosStatus::Ok()};
  }
  // Map nodes stay where they are, so reading further folders leaves this address valid.
  return {&kept_.insert_or_assign(path, std::move(listing)).first->second, DosStatus::Ok()};
}

DosResult<std::vector<HostEntry>> HostDrive::List(const HostPath& path) const {
  const DosResult<const Listing*> listing = Read(path);
  if (!listing.ok()) return {{}, listing.status};
  return {listing.value->entries, DosStatus::Ok()};
}

DosResult<std::vector<FolderItem>> HostDrive::Items(const HostPath& path) const {
  const DosResult<const Listing*> listing = Read(path);
  if (!listing.ok()) return {{}, listing.status};
  return {listing.value->items, DosStatus::Ok()};
}

std::optional<std::string> HostDrive::RootPath() const {
  // The kernel gives the open folder's present path here, which follows a rename where `path_`
  // does not.
  const std::string self = "/proc/self/fd/" + std::to_string(root());
  std::string text(4096, '\0');
  const ssize_t n = ::readlink(self.c_str(), text.data(), text.size());
  // A filled buffer may hold a truncated path, and a wrong prefix would misjudge absolute links,
  // so it counts as unreadable.
  if (n <= 0 || std::size_t(n) >= text.size() || text[0] != '/') return std::nullopt;
  text.resize(std::size_t(n));
  return text;
}

// `folder` holds real folders already passed and `rest` the components still to come. From SUB,
// "../X.BAT" first drops SUB, then finds X.BAT in the drive's folder, giving an empty folder and
// the name X.BAT.
std::optional<RealPlace> HostDrive::Follow(const HostPath& from, std::string_view target) const {
  HostPath folder = from;
  std::deque<std::string> rest;
  int links = 0;
  // Takes a link's text in front of what is left; an absolute one starts at
  // the drive's folder, when it names a place beneath it.
  const auto splice = [&](std::string_view text) {
    if (text.starts_with('/')) {
      const std::optional<std::string> root = RootPath();
      if (!root) return false;
      // With "/" as the root the prefix is empty; otherwise "/A" would fail the test for a slash
      // after the prefix.
      const std::string_view prefix = *root == "/" ? std::string_view() : std::string_view(*root);
      // The slash test keeps "/srv/cd/X" from passing as a place beneath "/srv/c".
      if (!text.starts_with(prefix) || (text.size() > prefix.size() && text[prefix.size()] != '/'))
        return false;
      text.remove_prefix(prefix.size());
      folder.clear();
    }
    std::deque<std::string> parts = SplitHostPath(text);
    // Link text goes before the remaining components: a link to INNER met with X still to come
    // leaves INNER, X.
    rest.insert(rest.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!splice(target)) return std::nullopt;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (folder.empty()) return std::nullopt;  // out of the drive
      // Dropping the last name is a true step up only because `folder` never contains a link.
      folder.pop_back();
      continue;
    }
    const DosResult<FolderToLook> at = At(folder);
    struct stat st {};
    if (!at.ok() || ::fstatat(at.value.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      const std::optional<std::string> text = ReadLinkAt(at.value.get(), part);
      // The count runs over the whole call, so links that lead to each other end here at the 41st.
      if (++links > kMaxLinks || !text || !splice(*text)) return std::nullopt;
      continue;
    }
    // The last component may be of any type but a link; those before it must be folders.
    if (rest.empty()) return RealPlace{std::move(folder), part};
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    folder.push_back(part);
  }
  // The target ended in a separator or a "..": it names a folder.
  if (folder.empty()) return std::nullopt;
  // From SUB/DEEP, ".." leaves SUB, which is returned as the name SUB in the drive's folder. The
  // drive's folder itself has no name to return.
  std::string last = std::move(folder.back());
  folder.pop_back();
  return RealPlace{std::move(folder), std::move(last)};
}

DosResult<EntryStatus> HostDrive::FactsAt(const RealPlace& place) const {
  if (const auto it = kept_facts_.find(place); keeping_ && it != kept_facts_.end()) {
    return {it->second, DosStatus::Ok()};
  }
  const DosResult<FolderToLook> folder = At(place.folder);
  if (!folder.ok()) return {{}, folder.status};
  // O_PATH with O_NOFOLLOW opens a link itself, so a dangling link still has a status.
  const HostFd entry(
      ::openat(folder.value.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return {{}, LookupFailure("openat")};
  EntryStatus facts;
  const std::optional<struct stat> now = StatNow(entry.get(), "");
  if (!now) return {{}, LookupFailure("statx")};
  facts.st = *now;
  // The attributes are read through the open entry, whatever its name leads
  // to by now; a link has none of its own.
  if (!S_ISLNK(facts.st.st_mode)) {
    const DosResult<FileAttributes> attributes =
        AttributesAt("/proc/self/fd/" + std::to_string(entry.get()), facts.st);
    if (!attributes.ok()) return {{}, attributes.status};
    facts.attributes = attributes.value;
  }
  // Reached only with complete facts, so a failure is looked at afresh next time.
  if (keeping_) kept_facts_.insert_or_assign(place, facts);
  return {facts, DosStatus::Ok()};
}

std::optional<HostEntry> FolderView::Named() const {
  const std::optional<std::string> dos_name = DosNameOfComponent(parts.last);
  return dos_name ? FindEntry(entries, *dos_name) : std::nullopt;
}

std::optional<RealPlace> ResolveEntry(const FolderView& view, const HostEntry& entry) {
  // The listed type settles plain files and folders without another look. Anything else is
  // checked, because some file systems report DT_UNKNOWN, which may hide a link.
  if (entry.type == DT_REG || entry.type == DT_DIR) return view.PlaceOf(entry);
  struct stat st {};
  const DosResult<FolderToLook> folder = view.drive->At(view.folder);
  if (!folder.ok() ||
      ::fstatat(folder.value.get(), entry.host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (!S_ISLNK(st.st_mode)) return view.PlaceOf(entry);
  const std::optional<std::string> text = ReadLinkAt(folder.value.get(), entry.host_name);
  if (!text) return std::nullopt;
  return view.drive->Follow(view.folder, *text);
}

// The view keeps a pointer to `drive`, which must outlive it. The last component is not looked up:
// a missing file still gives a good view, and Named returns nullopt.
DosResult<FolderView> ViewFolder(const HostDrive& drive, std::string_view name) {
  FolderView view{&drive, SplitDosName(name), {}, {}};
  for (const std::string& component : view.parts.folders) {
    DosResult<std::vector<HostEntry>> listing = drive.List(view.folder);
    if (!listing.ok()) return {{}, FolderStatus(listing.status)};
    view.entries = std::move(listing.value);
    const std::optional<std::string> dos_name = DosNameOfComponent(component);
    const std::optional<HostEntry> entry =
        dos_name ? FindEntry(view.entries, *dos_name) : std::nullopt;
    // `view.folder` must still be the folder that lists the entry, as a relative link is read and
    // followed from there.
    const std::optional<RealPlace> real = entry ? ResolveEntry(view, *entry) : std::nullopt;
    if (!real) {
      return {{},
              DosStatus::Error(DosError::kPathNotFound)
                  .Because("no folder " + component + " on the way, or a link out of the drive")};
    }
    HostPath next = real->folder;
    next.push_back(real->name);
    // A folder that is no link is where it is listed; anything else is
    // looked at.
    if (entry->type != DT_DIR && !drive.At(next).ok()) {
      return {{}, DosStatus::Error(DosError::kPathNotFound).Because(component + " is no folder")};
    }
    // A link is replaced by where it leads: LINK pointing to REAL leaves REAL here, which
    // OpenFolder will accept.
    view.folder = std::move(next);
  }
  DosResult<std::vector<HostEntry>> listing = drive.List(view.folder);
  if (!listing.ok()) return {{}, FolderStatus(listing.status)};
  view.entries = std::move(listing.value);
  return {std::move(view), DosStatus::Ok()};
}

}  // namespace bootline
