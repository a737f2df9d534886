// Host files behind DOS handles: opening with the DOS refusals, moving
// bytes, and closing with the commit to stable storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "dos/dos_services.h"
#include "dos/host_fd.h"

namespace bootline {

/// One open host file; its descriptor closes with it.
struct OpenHostFile {
  HostFd fd;
  /// Written, created or cut: closing it syncs it.
  bool written = false;
  /// Made by this open: closing it also syncs the folder that holds it.
  bool created = false;
  std::string folder;
};

/// The open files by DOS handle number, numbered from 5 as DOS numbers them
/// (0 to 4 are the standard handles).
struct HandleTable {
  static constexpr std::uint16_t kFirstHandle = 5;
  static constexpr std::uint16_t kLastHandle = 254;
  std::map<std::uint16_t, OpenHostFile> files;
};

/// Gives `file` the lowest free handle; kTooManyOpenFiles (and the file
/// closed) when none is left.
DosResult<DosHandle> AddHandle(HandleTable& table, OpenHostFile file);
/// The file under `handle`, or nullptr.
OpenHostFile* FindHandle(HandleTable& table, DosHandle handle);

/// Opens the existing entry at `path` for `access`. kAccessDenied for a
/// folder, for anything that is no regular file, and for writing to a
/// read-only file (whoever runs the program).
DosResult<HostFd> OpenExisting(const std::string& path, OpenAccess access);
/// Opens the existing file at `path` for reading and writing and cuts it
/// to length 0; refused as OpenExisting refuses a write.
DosResult<HostFd> OpenAndCut(const std::string& path);
/// A file made by CreateNew, or why not.
struct NewHostFile {
  DosResult<HostFd> file;
  /// The file system had no room for it: to DOS, a full directory.
  bool no_room = false;
};
/// Makes a new file at `path`, for reading and writing. A full file system
/// is kAccessDenied, with `no_room` set.
NewHostFile CreateNew(const std::string& path);

/// Reads until `buffer` is full or the file ends.
DosResult<std::size_t> ReadHostFile(OpenHostFile& file, std::span<std::uint8_t> buffer);
/// Writes `bytes`: fewer when the disk fills up. No bytes cut the file at
/// its position.
DosResult<std::size_t> WriteHostFile(OpenHostFile& file, std::span<const std::uint8_t> bytes);
DosStatus SeekHostFileToEnd(OpenHostFile& file);
/// Syncs a file that was written, and the folder of one that was created,
/// then closes it. The descriptor is closed whatever fails.
DosStatus CloseHostFile(OpenHostFile& file);

/// Puts the entries of `folder` on stable storage.
DosStatus SyncFolder(const std::string& folder);

}  // namespace bootline
