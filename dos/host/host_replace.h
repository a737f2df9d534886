// Files written whole and put in place in one step. A replacement is made
// new beside the file it replaces, under a host name that begins with a dot
// (so no DOS name matches it and no listing shows it), written, put on
// stable storage, and swapped with its target; the folder is then synced so
// that the swap lasts. Until the swap the target is untouched; after it the
// target is the whole new file, and the file it replaced waits under the
// replacement's name until every file of the commit stands, so that a
// failure puts all of them back. Where names cannot be swapped, the file it
// replaces is moved aside to a second name, and the replacement takes the
// target's name only where nothing stands by then (a save that arrived
// meanwhile stays, and the commit answers kFileChanged).
//
// The replacements of a commit go in one sequence (CommitReplacementFiles):
// every one synced, then each put in place, checked and its folder synced,
// in order; on any failure those already in place are put back, the last
// first. The check: what stands at the target just before, and what left
// it, must be the very file the run read there (the same device and inode,
// its size, modification and change time as then). An editor that saved by
// renaming a new file over the target, a write that kept size and time, a
// run through another view of the folder, a link re-pointed: the other
// program's file is put back at once, and the commit answers kFileChanged.
//
// Nothing another program made is removed: a name of the run's is removed
// only where it holds the run's own file (by device and inode), or the file
// it was to replace; another program's file that comes under it goes back
// to its target, or where something stands there by then, is kept under a
// KeptName.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/descriptor.h"
#include "dos/dos_services.h"
#include "dos/host/host_files.h"
#include "dos/host/host_paths.h"

namespace bootline {

/// Every replacement's host name begins with this.
inline constexpr std::string_view kReplacementPrefix = ".bootline-";
/// Another program's file that came under a run's own name and could not
/// be given back its place is kept under a name that begins with this, and
/// no run ever removes it.
inline constexpr std::string_view kKeptPrefix = ".bootline-kept-";

/// A run as its names show it to other runs: its process id and, where the
/// system tells them, the host it runs on (its boot and its process-id
/// namespace, 8 hex digits each) and its start there (clock ticks after boot),
/// so that a run on that host can tell a live run's names from a dead one's,
/// by whatever route it reaches them. Without a host, the names have the
/// short form of earlier versions.
struct RunTag {
  pid_t pid = 0;
  std::string host;
  std::uint64_t start = 0;
  bool operator==(const RunTag&) const = default;
};

/// This process, as /proc tells it (no host where it cannot).
RunTag ThisRun();

/// The host name run `run` gives its replacement for `target`: the prefix,
/// the process id, then for a tagged run a dash, the serial, the host and the
/// start, dash-separated (for an untagged one the serial alone, after a dash,
/// where it is not 0), a dot and the target's host name. A serial but 0 is
/// for a name whose first form is taken.
std::string ReplacementName(const RunTag& run, unsigned serial, std::string_view target);
/// The host name under which run `run` keeps the file `target` names while
/// it takes its place without a swap: as ReplacementName, with ".old." in
/// place of the dot before the target's name.
std::string SecondName(const RunTag& run, unsigned serial, std::string_view target);
/// The host name under which process `pid` keeps another program's file for
/// `target`: kKeptPrefix, the process id, a dash, the serial, a dot and the
/// target's host name.
std::string KeptName(pid_t pid, unsigned serial, std::string_view target);

/// A name of a run's for a target: whose it is, and whether it is the second
/// name.
struct LeftoverName {
  RunTag run;
  bool second = false;
};
/// The run whose name for `target` `name` is, of either form; none where it
/// is no such name.
std::optional<LeftoverName> LeftoverOf(std::string_view name, std::string_view target);
/// Whether `name` is of either form, for `target`, of any run.
bool IsLeftoverOf(std::string_view name, std::string_view target);

/// How long the names of a run that no look can show to be alive or dead (a
/// run on another host or in another process-id namespace) are left alone,
/// after the last change to the file under them.
inline constexpr std::int64_t kUnseenRunSeconds = 3600;

/// Whether run `theirs` may still be alive, as run `mine` can tell, where
/// its file under the name, `marked` or not by a live process (MarkLive),
/// last changed `age_seconds` ago. A run of this host (the same boot and
/// process-id namespace) is alive exactly while a process of its id and
/// start runs; an untagged one (of an earlier version) is taken for dead, as
/// it always was under the folder's lock; any other is alive while its mark
/// shows, else dead where it ran since this boot (in another namespace,
/// whose mark a live run would show on this route), else alive until
/// kUnseenRunSeconds have passed (a run on another host, whose mark may not
/// reach this one).
bool MayBeAlive(const RunTag& theirs, const RunTag& mine, bool marked, std::int64_t age_seconds);

/// Where a run marks the files under its names as its own while it lives:
/// an open-file-description lock on one byte this far out, which no program
/// reads or locks and the kernel drops when the run ends.
inline constexpr off_t kLiveMarkOffset = off_t(0x7ffffffffffffff0);

/// Marks the open file `fd` (open for writing where `writable`) as a live
/// run's, for as long as it is open: best effort, since not every file
/// system keeps such locks.
void MarkLive(int fd, bool writable);

/// Whether the open folder `folder` shows, under names for any of
/// `targets`, a run other than `mine` that is alive for sure: a run of this
/// host whose process runs, or one whose file is marked (MarkLive). A run
/// that reached the folder by another route (a FUSE view of it, a mount in a
/// container) takes no lock this run sees; its names show its turn instead.
bool OtherRunIn(int folder, std::span<const std::string> targets, const RunTag& mine);
/// The same, of the folder's names `items` as a listing gave them.
bool OtherRunAmong(int folder, const std::vector<FolderItem>& items,
                   std::span<const std::string> targets, const RunTag& mine);

/// Tidies the open folder `folder`, whose names are `items`, for each of
/// `targets`: a run's second name whose target is missing is moved back
/// there where nothing stands by then (a run killed while it had the file
/// moved aside), whoever the run is; every regular file of a dead run's (see
/// MayBeAlive) under either name is removed. What cannot be moved or
/// removed stays. True when anything was moved back: the folder's names are
/// then to be looked at again. Only while this process holds the folder.
bool TidyLeftovers(int folder, const std::vector<FolderItem>& items,
                   std::span<const std::string> targets, const RunTag& mine);

/// What a replacement is to take the place of: a name in a folder, and the
/// entry that stands there now as the run read it, or looked at it under
/// its lock (none where nothing stood).
struct ReplacementGoal {
  std::string target_name;
  std::optional<FileVersion> replaced;
};

/// Whether the run may make its names in the open folder `folder` and take
/// them away again, and rename over each of `target_names` there:
/// kAccessDenied in a folder that is append-only or immutable, and in a
/// sticky folder where a target is another user's (its rename would be
/// refused, and a link made to it could never be removed again).
DosStatus MayReplaceIn(int folder, std::span<const std::string> target_names);

/// Makes an empty replacement for `goal` in `folder` (freshly opened), open
/// for writing, under run `run`'s names for it, with mode 0600 until its
/// caller gives it what it is to carry; the caller has asked MayReplaceIn.
/// Where anything stands under either name (an earlier round's file, or
/// anything else), it stays, and the names with the next serial are taken.
DosResult<OpenHostFile> MakeReplacement(HostFd folder, const RunTag& run,
                                        const ReplacementGoal& goal);

/// What a commit asks of its caller on the way.
struct CommitSteps {
  /// Gives a replacement, its bytes written, what it is to carry, where that
  /// is still due.
  std::function<DosStatus(OpenHostFile&)> carry;
  /// Asked after each file is placed; a refusal takes the commit back.
  std::function<DosStatus()> still_allowed;
};

/// Commits `files`, replacements, as one, in the order given: each written,
/// carried and synced; then each put in its target's place, what left the
/// target's name checked to be the entry the replacement was to replace
/// (kFileChanged where it is not), its folder synced and the commit still
/// allowed. On any refusal those already in place are put back, the last
/// first, and the rest abandoned. Once every one stands the commit has
/// succeeded: the files they replaced go, and nothing that fails after that
/// is a failure. Every file is closed.
DosStatus CommitReplacementFiles(std::span<OpenHostFile> files, const CommitSteps& steps);

}  // namespace bootline
