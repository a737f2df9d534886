/*
 * Keeps records of file replacements in directory slots that look deleted, and finishes or undoes
 * the replacements whose records still stand. A record names an entry, its old chain and its new
 * one. MendFolder sees which chain the entry now has, frees the other through FreeingChanges, and
 * clears the record last, so that an interrupted mend can be run again.
 */
#include "dos/fat/fat_journal.h"

#include <algorithm>
#include <set>

#include "dos/little_endian.h"

namespace bootline {
namespace {

constexpr std::uint8_t kDeletedMark = 0xE5;
constexpr std::uint32_t kCheckSeed = 0x424C4A31;  // "1JLB"
constexpr std::uint8_t kMagic[] = {'B', 'L', 'J'};

std::uint32_t CheckOf(const JournalRecord& r) {
  return kCheckSeed ^ (std::uint32_t(r.entry_index) * 2654435761u) ^ (r.new_first * 40503u) ^
         ~r.old_first;
}

void Put(RawEntry& raw, std::size_t offset, std::size_t width, std::uint32_t value) {
  PutLittleEndian(std::span(raw).subspan(offset, width), value);
}

std::uint32_t Get(const RawEntry& raw, std::size_t offset, std::size_t width) {
  return GetLittleEndian(std::span(raw).subspan(offset, width));
}

}  // namespace

// The deleted mark and the zero attribute byte make other readers skip the slot, and the bytes for
// an entry's first cluster and size stay 0. The check is written over the record's fields, so
// DecodeRecord can reject a slot that only starts like a record.
RawEntry EncodeRecord(const JournalRecord& record) {
  RawEntry raw{};
  raw[0] = kDeletedMark;
  std::copy(std::begin(kMagic), std::end(kMagic), raw.begin() + 1);
  Put(raw, 4, 4, record.new_first);
  Put(raw, 12, 2, record.entry_index);
  Put(raw, 14, 4, record.old_first);
  Put(raw, 22, 4, CheckOf(record));
  return raw;
}

std::optional<JournalRecord> DecodeRecord(const RawEntry& raw) {
  if (raw[0] != kDeletedMark ||
      !std::equal(std::begin(kMagic), std::end(kMagic), raw.begin() + 1)) {
    return std::nullopt;
  }
  JournalRecord record;
  record.new_first = Get(raw, 4, 4);
  record.entry_index = std::uint16_t(Get(raw, 12, 2));
  record.old_first = Get(raw, 14, 4);
  if (raw[11] != 0 || Get(raw, 22, 4) != CheckOf(record)) return std::nullopt;
  return record;
}

// FreeSlots counts these slots as free, so a caller that must keep the records has to pass them as
// `taken`.
std::vector<std::size_t> RecordSlots(const FatFolder& folder) {
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (DecodeRecord(folder.at(i))) slots.push_back(i);
  }
  return slots;
}

// A slot just before the end mark, or the folder's last, becomes the end mark itself; before
// anything else it must stay deleted, as a zero byte there would hide the entries that follow.
RawEntry ClearedSlot(const FatFolder& folder, std::size_t index) {
  RawEntry raw{};
  const bool last = index + 1 >= folder.size();
  if (!last && KindOf(folder.at(index + 1)) != SlotKind::kEnd) raw[0] = kDeletedMark;
  return raw;
}

DosResult<std::vector<FatChange>> FreeingChanges(FatVolume& volume, Cluster first) {
  const FatGeometry& g = volume.geometry();
  std::vector<Cluster> order;
  std::set<Cluster> seen;
  // The copies may differ after an interrupted write, so each is walked and a cluster found in
  // more than one is listed once.
  for (const std::uint32_t copy : g.live_fats) {
    Cluster cluster = first;
    std::set<Cluster> walked;
    while (cluster >= 2 && cluster <= g.max_cluster() && walked.insert(cluster).second) {
      const DosResult<std::uint32_t> entry = volume.EntryInCopy(copy, cluster);
      if (!entry.ok()) return {{}, entry.status};
      if (entry.value == 0) break;
      if (seen.insert(cluster).second) order.push_back(cluster);
      if (volume.IsEndOfChain(entry.value)) break;
      cluster = entry.value;
    }
  }
  std::vector<FatChange> changes;
  // Last cluster first: for 5, 6, 7 the changes free 7, 6, 5, so a stop between them leaves the
  // rest reachable from the first.
  for (auto it = order.rbegin(); it != order.rend(); ++it) changes.push_back({*it, 0});
  return {std::move(changes), DosStatus::Ok()};
}

namespace {

// Whether the entry a record names took the replacement's new chain.
bool NewChainPlaced(const FatFolder& folder, const JournalRecord& record, FatType type) {
  if (record.entry_index >= folder.size()) return false;
  const RawEntry& raw = folder.at(record.entry_index);
  if (KindOf(raw) != SlotKind::kFile) return false;
  const Cluster first = FieldsOf(raw, type).first_cluster;
  if (record.new_first != 0) return first == record.new_first;
  // An empty new file has no chain to compare, so a zero cluster counts as placed only if there
  // was an old chain; with neither, there is nothing to free.
  return first == 0 && record.old_first != 0;
}

}  // namespace

DosResult<bool> MendFolder(FatVolume& volume, FatFolder& folder) {
  bool mended = false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const std::optional<JournalRecord> record = DecodeRecord(folder.at(i));
    if (!record) continue;
    if (!mended) {
      if (const DosStatus forgot = volume.ForgetFreeCount(); !forgot.ok()) return {false, forgot};
    }
    const bool placed = NewChainPlaced(folder, *record, volume.geometry().type);
    // With old chain 40 and new chain 90, an entry that starts at 90 frees 40, and one still at 40
    // frees 90.
    const Cluster drop = placed ? record->old_first : record->new_first;
    if (drop != 0) {
      const DosResult<std::vector<FatChange>> changes = FreeingChanges(volume, drop);
      if (!changes.ok()) return {false, changes.status};
      if (const DosStatus applied = volume.Apply(changes.value); !applied.ok()) {
        return {false, applied};
      }
      // The freed chain must reach the disk before the record goes, since the record may be all
      // that still leads to it.
      if (const DosStatus synced = volume.disk().Sync(); !synced.ok()) return {false, synced};
    }
    if (const DosStatus put = folder.Put(volume, i, ClearedSlot(folder, i)); !put.ok()) {
      return {false, put};
    }
    mended = true;
  }
  return {mended, DosStatus::Ok()};
}

}  // namespace bootline
