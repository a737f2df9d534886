// What a new file takes from the file it replaces: owner and group, every
// extended attribute (the POSIX ACL and Samba's Windows ACL among them), the
// DOS attributes marked for archiving, and the mode with its set-id bits. A
// file that cannot be given all that limits who may read or write it is
// never made: access only ever narrows.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "dos/dos_services.h"

namespace bootline {

/// The host calls that carrying makes, one method each, so that a test can
/// put a fault between them and the kernel. These make the real calls.
class CarryCalls {
 public:
  virtual ~CarryCalls() = default;
  virtual int Fchown(int fd, uid_t owner, gid_t group);
  virtual int Fchmod(int fd, mode_t mode);
  virtual ssize_t Flistxattr(int fd, char* list, std::size_t size);
  virtual ssize_t Fgetxattr(int fd, const char* name, void* value, std::size_t size);
  virtual int Fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
  virtual int Fremovexattr(int fd, const char* name);
};

/// Gives `to_fd` (a new file just made by this process, mode 0600, its data
/// already written) what `from_fd` carries: `from_fd` is the file it
/// replaces, or the model a new file takes after, open for reading, and
/// `from` its status. Call it after the last write and before the sync: a
/// write to the file strips its file capabilities (security.capability) and,
/// for a process without CAP_FSETID, its set-id bits. In this order:
/// 1. Owner and group. A process that may not give the file away keeps its
///    own owner (and the set-user-id bit goes); where the group cannot be
///    kept either (the set-group-id bit goes), the mode must grant the group
///    nothing, else the file is refused.
/// 2. Every extended attribute, whatever its size: user.* and trusted.*;
///    security.* where the process may set them (others are left out, except
///    Samba's Windows ACL security.NTACL); the POSIX ACL as it is. An ACL that
///    cannot be given is a refusal. A file with no ACL leaves the new file
///    none either (not one inherited from the folder's default ACL).
/// 3. user.DOSATTRIB in its own form with the archive bit set ("0x20" where
///    there was none; see DosAttribWithArchive).
/// 4. The mode, set-id bits included, last, so that the ACL's mask is the
///    old one.
/// A file system that keeps no owners, modes or attributes (ENOSYS, ENOTSUP,
/// EOPNOTSUPP) is no failure where the old file carried none of them. A
/// refusal is AccessDenied(); other failures are the host's, as
/// StatusFromErrno gives them (reading `from_fd` as kRead, the rest kWrite).
/// On a failure `to_fd` is left half made: the caller removes it.
DosStatus CarryOver(int from_fd, const struct stat& from, int to_fd);
/// What a new file that takes after no other gets instead: the host's
/// usual mode (0666 less the umask) and user.DOSATTRIB "0x20". A file
/// system that keeps neither is no failure.
DosStatus MarkNewFile(int to_fd);
/// The same through `calls`.
DosStatus CarryOver(int from_fd, const struct stat& from, int to_fd, CarryCalls& calls);

}  // namespace bootline
