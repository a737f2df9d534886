// Files written whole and put in place in one step. A replacement is made
// new beside the file it replaces, under a host name that begins with a dot
// (so no DOS name matches it and no listing shows it), written, put on
// stable storage, and swapped with its target; the folder is then synced so
// that the swap lasts. Until the swap the target is untouched; after it the
// target is the whole new file, and the file it replaced waits under the
// replacement's name until every file of the commit stands, so that a
// failure puts all of them back.
//
// The replacements of a commit go in one sequence (CommitReplacementFiles):
// every one synced, then each put in place, checked and its folder synced,
// in order; on any failure those already in place are put back, the last
// first. The check: what left the target's name must be the very file the
// run read there (the same device and inode, its size and modification time
// as then). An editor that saved by renaming a new file over the target, a
// run through another view of the folder, a link re-pointed: the other
// program's file is put back at once, and the commit answers kFileChanged.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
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

/// The host name process `pid` gives its replacement for `target`: the
/// prefix, the process id (and, for any `serial` but 0, a dash and the
/// serial: the name of the first try is taken by something that is no file),
/// a dot and the target's host name.
std::string ReplacementName(pid_t pid, unsigned serial, std::string_view target);
/// The host name under which process `pid` keeps the file `target` names
/// while it renames over it: as ReplacementName, with ".old." in place of
/// the dot before the target's name.
std::string SecondName(pid_t pid, unsigned serial, std::string_view target);
/// Whether `name` is of either form, for `target`, of any process.
bool IsLeftoverOf(std::string_view name, std::string_view target);

/// Removes from the open folder `folder`, whose names are `items`, every
/// regular file whose name is a leftover of one of `targets` (what cannot be
/// removed stays). Only while this process holds the folder, when no
/// leftover can be a live run's.
void RemoveLeftovers(int folder, const std::vector<FolderItem>& items,
                     std::span<const std::string> targets);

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
/// for writing, under process `pid`'s names for it, with mode 0600 until its
/// caller gives it what it is to carry; the caller has asked MayReplaceIn.
/// A regular file under those names is a dead run's while the folder is
/// held, and is removed; anything else there stays, and the names with the
/// next serial are taken instead.
DosResult<OpenHostFile> MakeReplacement(HostFd folder, pid_t pid, const ReplacementGoal& goal);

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
