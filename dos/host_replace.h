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
// every one synced, then each put in place and its folder synced, in order;
// on any failure those already in place are put back, the last first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"
#include "dos/host_fd.h"
#include "dos/host_files.h"
#include "dos/host_paths.h"

namespace bootline {

/// Every replacement's host name begins with this.
inline constexpr std::string_view kReplacementPrefix = ".bootline-";

/// The host name process `pid` gives its replacement for `target`: the
/// prefix, the process id, a dot and the target's host name.
std::string ReplacementName(pid_t pid, std::string_view target);
/// The host name under which process `pid` keeps the file `target` names
/// while it renames over it: the prefix, the process id, ".old." and the
/// target's host name.
std::string KeptName(pid_t pid, std::string_view target);
/// Whether `name` is of either form, for `target`, of any process.
bool IsLeftoverOf(std::string_view name, std::string_view target);

/// Removes from the open folder `folder`, whose names are `items`, every
/// regular file whose name is a leftover of one of `targets` (what cannot be
/// removed stays). Only while this process holds the folder, when no
/// leftover can be a live run's.
void RemoveLeftovers(int folder, const std::vector<FolderItem>& items,
                     std::span<const std::string> targets);

/// What a replacement is to take the place of: a name in a folder, and
/// whether an entry stands there now.
struct ReplacementGoal {
  std::string target_name;
  bool target_exists = false;
};

/// Makes an empty replacement for `goal` in `folder` (freshly opened), open
/// for writing, under `own_name` (and `kept_name` for the way back), with
/// mode 0600 until its caller gives it what it is to carry. A leftover under
/// `own_name` is a dead run's while the folder is held, and is removed.
DosResult<OpenHostFile> MakeReplacement(HostFd folder, std::string own_name, std::string kept_name,
                                        const ReplacementGoal& goal);

/// Makes replacement `file`, with nothing written to it yet, the very file
/// `source` (open for reading, with status `st`) is: a hard link to it,
/// named `source_name` in the open folder `source_folder`, under the
/// replacement's own name. False, with the replacement as it was, where the
/// file system gives no such link (another file system, links refused); a
/// failing disk is its failure.
DosResult<bool> BecomeLinkOf(OpenHostFile& file, int source_folder, const std::string& source_name,
                             const struct stat& st);

/// Commits `files`, replacements, as one, in order: each synced, then each
/// put in its target's place and its folder synced; `still_allowed`, asked
/// after each is placed (a refusal puts back what stands), may refuse the
/// commit. On any refusal those
/// already in place are put back, the last first, and the rest abandoned.
/// After success the files they replaced go. Every file is closed.
DosStatus CommitReplacementFiles(std::span<OpenHostFile> files,
                                 const std::function<DosStatus()>& still_allowed);

}  // namespace bootline
