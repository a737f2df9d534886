/*
 * Decodes and encodes 32-byte directory entries, reads whole folders and follows a path of folder
 * names down from the root. FatFolder::Read keeps each slot along with its place on the volume, so
 * an index from Find or FreeSlots can go straight to Put. Only Put changes that copy afterwards,
 * so a folder written through another FatFolder has to be read again. FolderCluster reads one
 * folder for each component, and cluster 0 stands for the root throughout.
 */
#include "dos/fat/fat_directory.h"

#include <algorithm>
#include <ctime>

#include "dos/dos_case.h"
#include "dos/little_endian.h"

namespace bootline {
namespace {

constexpr std::size_t kEntryBytes = 32;
// A folder holds at most 65536 entries.
constexpr std::uint64_t kMaxFolderBytes = 65536 * kEntryBytes;
// Read-only, hidden, system and label bits together, a mix that marks a long-name entry.
constexpr std::uint8_t kLongNameAttributes = 0x0F;
constexpr std::uint8_t kDeletedMark = 0xE5;
// A name whose first byte is E5h (a lead byte in Shift JIS) is stored with
// 05h in its place, since E5h marks a deleted entry.
constexpr std::uint8_t kStoredE5 = 0x05;

std::uint32_t Get(const RawEntry& raw, std::size_t offset, std::size_t width) {
  return GetLittleEndian(std::span(raw).subspan(offset, width));
}

void Put(RawEntry& raw, std::size_t offset, std::size_t width, std::uint32_t value) {
  PutLittleEndian(std::span(raw).subspan(offset, width), value);
}

}  // namespace

SlotKind KindOf(const RawEntry& raw) {
  // The order of the tests matters. The first byte decides before the attributes, which a deleted
  // entry still has, and long names come before labels because 0Fh includes the label bit.
  if (raw[0] == 0x00) return SlotKind::kEnd;
  if (raw[0] == kDeletedMark) return SlotKind::kDeleted;
  if ((raw[11] & 0x3F) == kLongNameAttributes) return SlotKind::kLongName;
  if ((raw[11] & std::uint8_t(FileAttributes::kVolumeLabel)) != 0) return SlotKind::kLabel;
  return SlotKind::kFile;
}

EntryFields FieldsOf(const RawEntry& raw, FatType type) {
  EntryFields fields;
  std::copy(raw.begin(), raw.begin() + 11, fields.name.begin());
  if (std::uint8_t(fields.name[0]) == kStoredE5) fields.name[0] = char(kDeletedMark);
  fields.attributes = FileAttributes(raw[11]);
  fields.first_cluster = Get(raw, 26, 2);
  // The upper half of the cluster counts on FAT32 only: 0001h at offset 20 and 2345h at 26 give
  // 00012345h. On FAT12 and FAT16 those bytes are left out of the number.
  if (type == FatType::kFat32) fields.first_cluster |= Get(raw, 20, 2) << 16;
  fields.time = std::uint16_t(Get(raw, 22, 2));
  fields.date = std::uint16_t(Get(raw, 24, 2));
  fields.size = Get(raw, 28, 4);
  return fields;
}

RawEntry WithFields(const RawEntry& raw, const EntryFields& fields, FatType type) {
  // Starting from the old bytes keeps what EntryFields does not carry, such as the creation and
  // last access dates.
  RawEntry out = raw;
  std::copy(fields.name.begin(), fields.name.end(), out.begin());
  // Undoes what FieldsOf did: unchanged, the E5h would make the entry a deleted one.
  if (out[0] == kDeletedMark) out[0] = kStoredE5;
  out[11] = std::uint8_t(fields.attributes);
  Put(out, 26, 2, fields.first_cluster & 0xFFFF);
  if (type == FatType::kFat32) Put(out, 20, 2, fields.first_cluster >> 16);
  Put(out, 22, 2, fields.time);
  Put(out, 24, 2, fields.date);
  Put(out, 28, 4, fields.size);
  return out;
}

RawEntry StampedOn(const RawEntry& raw, std::uint16_t date, std::uint16_t time, bool made) {
  RawEntry out = raw;
  if (made) {
    out[13] = 0;  // hundredths of the creation time past its two seconds
    Put(out, 14, 2, time);
    Put(out, 16, 2, date);
  }
  // The last access has a date but no time. The write date and time are not set here; they come
  // through WithFields.
  Put(out, 18, 2, date);
  return out;
}

std::string DosNameOfFcb(const FcbName& name) {
  const std::string_view all(name.data(), name.size());
  std::string base(all.substr(0, 8));
  std::string ext(all.substr(8, 3));
  // For a part that is all spaces the search gives npos, and npos + 1 wraps to 0, so the whole
  // part is erased.
  base.erase(base.find_last_not_of(' ') + 1);
  ext.erase(ext.find_last_not_of(' ') + 1);
  return ext.empty() ? base : base + "." + ext;
}

DosResult<FatFolder> FatFolder::Read(FatVolume& volume, Cluster first) {
  const FatGeometry& g = volume.geometry();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> runs;  // first sector, sector count
  if (first == 0 && g.type != FatType::kFat32) {
    // The root of FAT12 and FAT16 is one run of sectors before the data area, with no chain to
    // follow.
    runs.emplace_back(g.first_root_sector, g.root_dir_sectors);
  } else {
    const Cluster start = first == 0 ? g.root_cluster : first;
    const std::string owner = first == 0 ? std::string("the root folder")
                                         : "the folder at cluster " + std::to_string(first);
    // The limit is what 65536 entries fill, and one cluster more: with 4096-byte clusters, 2 MiB /
    // 4096 + 1 = 513.
    const DosResult<std::vector<Cluster>> chain =
        volume.Chain(start, kMaxFolderBytes / g.cluster_bytes() + 1, owner);
    if (!chain.ok()) return {{}, chain.status};
    for (const Cluster c : chain.value)
      runs.emplace_back(volume.ClusterSector(c), g.sectors_per_cluster);
  }
  FatFolder folder;
  folder.first_ = first;
  // The whole folder, each run in one read: the slots after the end mark
  // are free to write into, and a new entry with its records may need more
  // of them than the end mark's sector holds.
  std::vector<std::uint8_t> bytes;
  for (const auto& [start, count] : runs) {
    bytes.resize(std::size_t(count) * g.bytes_per_sector);
    // One unreadable run fails the whole folder, so no caller works on a partial one.
    if (const DosStatus read = volume.ReadSectors(start, bytes); !read.ok()) return {{}, read};
    for (std::size_t at = 0; at < bytes.size(); at += kEntryBytes) {
      RawEntry raw{};
      std::copy_n(bytes.begin() + std::ptrdiff_t(at), kEntryBytes, raw.begin());
      folder.entries_.push_back(raw);
      // Byte 1056 of a run with 512-byte sectors is offset 32 in the run's third sector. No entry
      // crosses sectors, as their size is a multiple of 32.
      folder.places_.push_back(
          {start + at / g.bytes_per_sector, std::uint32_t(at % g.bytes_per_sector)});
    }
  }
  return {std::move(folder), DosStatus::Ok()};
}

std::optional<std::size_t> FatFolder::Find(const FcbName& name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const SlotKind kind = KindOf(entries_[i]);
    // Slots past the end mark may hold stale bytes, so a name that matches there is not an entry.
    if (kind == SlotKind::kEnd) return std::nullopt;
    if (kind != SlotKind::kFile) continue;
    // The FAT type only affects the cluster number, so any type will do for comparing names.
    if (FieldsOf(entries_[i], FatType::kFat16).name == name) return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> FatFolder::FreeSlots(std::size_t count,
                                              const std::vector<std::size_t>& taken) const {
  std::vector<std::size_t> slots;
  bool ended = false;
  for (std::size_t i = 0; i < entries_.size() && slots.size() < count; ++i) {
    const SlotKind kind = KindOf(entries_[i]);
    // The end mark's own slot is free even after long-name entries: with
    // the end right after them they belong to no entry.
    const bool end = !ended && kind == SlotKind::kEnd;
    // From the end mark on, each slot counts as free, whatever its bytes say.
    ended = ended || end;
    // A new entry put right after long-name entries would seem to belong to them.
    const bool after_long_name = i > 0 && KindOf(entries_[i - 1]) == SlotKind::kLongName;
    const bool free = end || ended || (kind == SlotKind::kDeleted && !after_long_name);
    if (free && std::find(taken.begin(), taken.end(), i) == taken.end()) slots.push_back(i);
  }
  // May hold fewer than `count` slots: the caller has to compare the size.
  return slots;
}

// Builds the sector from the entries in memory instead of reading it, so a stale copy would write
// old neighbours back. For index 37 with 512-byte sectors the offset is 160, five entries in, so
// entries 32 to 47 are written.
DosStatus FatFolder::Put(FatVolume& volume, std::size_t index, const RawEntry& raw) {
  const std::uint32_t bytes_per_sector = volume.geometry().bytes_per_sector;
  const Place place = places_.at(index);
  std::vector<std::uint8_t> sector;
  sector.reserve(bytes_per_sector);
  const std::size_t first = index - place.offset / kEntryBytes;
  for (std::size_t i = first; i < first + bytes_per_sector / kEntryBytes; ++i) {
    const RawEntry& e = i == index ? raw : entries_.at(i);
    sector.insert(sector.end(), e.begin(), e.end());
  }
  const DosStatus wrote = volume.WriteSectors(place.sector, sector);
  // The copy changes only once the write succeeded, so after a failure it still holds the old
  // entry.
  if (wrote.ok()) entries_[index] = raw;
  return wrote;
}

SplitName SplitPreparedName(std::string_view name) {
  SplitName split;
  if (name.size() >= 2 && name[1] == ':') {
    split.drive = DosUpperCase(name[0]);
    name.remove_prefix(2);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of(kPathSeparators, start);
    const std::size_t stop = end == std::string_view::npos ? name.size() : end;
    // Leading and doubled separators give empty parts, which are dropped.
    if (stop > start) parts.emplace_back(name.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A name that ends in a separator is all folders: "C:\DOS\" gives the folder DOS and an empty
  // last part, "C:\DOS\A.TXT" gives DOS and A.TXT.
  if (!parts.empty() && !(name.empty() || IsPathSeparator(name.back()))) {
    split.last = parts.back();
    parts.pop_back();
  }
  split.folders = std::move(parts);
  return split;
}

DosResult<Cluster> FolderCluster(FatVolume& volume, const std::vector<std::string>& folders) {
  // With no folders the loop does not run, and the 0 returned is the root.
  Cluster current = 0;
  for (const std::string& component : folders) {
    const std::optional<std::string> dos_name = DosNameOfComponent(component);
    if (!dos_name)
      return {0, DosStatus::Error(DosError::kPathNotFound).Because("no plain DOS name")};
    const DosResult<FatFolder> folder = FatFolder::Read(volume, current);
    if (!folder.ok()) return {0, folder.status};
    const std::optional<std::size_t> index = folder.value.Find(FcbOfDosName(*dos_name));
    // Find returns files as well as folders, so the directory attribute has to be checked too.
    const bool is_folder =
        index && HasAny(FieldsOf(folder.value.at(*index), volume.geometry().type).attributes,
                        FileAttributes::kDirectory);
    if (!is_folder) {
      return {0, DosStatus::Error(DosError::kPathNotFound)
                     .Because("no folder " + component + " on the way")};
    }
    const EntryFields fields = FieldsOf(folder.value.at(*index), volume.geometry().type);
    // The next Read would take 0 for the root and the path would quietly go on there, so it is
    // reported as damage.
    if (fields.first_cluster == 0) {
      return {0, Damaged("the folder " + component + " has no first cluster")};
    }
    current = fields.first_cluster;
  }
  return {current, DosStatus::Ok()};
}

std::pair<std::uint16_t, std::uint16_t> DosDateTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The year has seven bits counted from 1980, which end at 2107; a clock outside that range is
  // held at the nearer end.
  const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
  const auto date = std::uint16_t(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  // Seconds are stored halved to fit five bits: 13:45:31 is kept as 13, 45 and 15, and reads back
  // as 13:45:30.
  const auto time = std::uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return {date, time};
}

}  // namespace bootline
