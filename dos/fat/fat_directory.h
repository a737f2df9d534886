// FAT directories: the 32-byte entries of a folder (the fixed root of FAT12
// and FAT16, or a cluster chain), read whole, each
// entry written back in one sector write. Long-name entries and deleted
// entries are kept as they are; only 8.3 entries are files here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_names.h"
#include "dos/dos_services.h"
#include "dos/fat/fat_volume.h"

namespace bootline {

using RawEntry = std::array<std::uint8_t, 32>;

/// What a directory entry holds, as the program uses it.
struct EntryFields {
  FcbName name{};
  FileAttributes attributes = FileAttributes::kNormal;
  Cluster first_cluster = 0;
  std::uint32_t size = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

enum class SlotKind : std::uint8_t { kEnd, kDeleted, kLongName, kLabel, kFile };

/// The kind of the entry `raw`.
SlotKind KindOf(const RawEntry& raw);
/// The fields of entry `raw` (a file, a folder or a label).
EntryFields FieldsOf(const RawEntry& raw, FatType type);
/// `raw` with the name, attributes, first cluster, size and write date and
/// time of `fields`; every other byte as it was.
RawEntry WithFields(const RawEntry& raw, const EntryFields& fields, FatType type);
/// `raw` as written on `date` at `time` (DOS's packed forms): its last
/// access date that day, and, for an entry made now (`made`), its creation
/// date and time too (to two seconds, as the write time).
RawEntry StampedOn(const RawEntry& raw, std::uint16_t date, std::uint16_t time, bool made);
/// The DOS name of an 8.3 entry name ("AUTOEXEC.BAT", "README").
std::string DosNameOfFcb(const FcbName& name);

/// A folder's entries as read, with where each lies on the volume.
class FatFolder {
 public:
  /// Reads the folder whose first cluster is `first` (0 for the root).
  /// Damaged when its chain is broken or loops, or it has more entries
  /// than a FAT folder may.
  static DosResult<FatFolder> Read(FatVolume& volume, Cluster first);

  Cluster first_cluster() const { return first_; }
  /// The count of slots in the folder's sectors, all of them: its entries,
  /// the end mark where there is one, and every slot after it.
  std::size_t size() const { return entries_.size(); }
  const RawEntry& at(std::size_t index) const { return entries_[index]; }
  /// The index of the 8.3 file or folder entry named `name`.
  std::optional<std::size_t> Find(const FcbName& name) const;
  /// Up to `count` free slots, first first, none of `taken`: deleted ones
  /// (none right after a long-name entry that still stands), the end mark's
  /// and those after it. The first is never past the end mark, so an entry
  /// put there is found.
  std::vector<std::size_t> FreeSlots(std::size_t count,
                                     const std::vector<std::size_t>& taken) const;
  /// Writes entry `index` as `raw`: one sector write.
  DosStatus Put(FatVolume& volume, std::size_t index, const RawEntry& raw);

 private:
  struct Place {
    std::uint64_t sector = 0;
    std::uint32_t offset = 0;
  };
  Cluster first_ = 0;
  std::vector<RawEntry> entries_;
  std::vector<Place> places_;
};

/// A prepared name split into its folder's components and its last one.
struct SplitName {
  char drive = 0;
  std::vector<std::string> folders;
  std::string last;
};
SplitName SplitPreparedName(std::string_view name);

/// The first cluster of the folder that `folders` lead to from the root (0
/// for the root); path not found when one is missing or no folder.
DosResult<Cluster> FolderCluster(FatVolume& volume, const std::vector<std::string>& folders);

/// The DOS date and time of now, in the local time zone.
std::pair<std::uint16_t, std::uint16_t> DosDateTimeNow();

}  // namespace bootline
