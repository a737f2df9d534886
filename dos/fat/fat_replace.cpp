#include "dos/fat/fat_replace.h"

#include <algorithm>
#include <map>

#include "dos/fat/fat_journal.h"

namespace bootline {
namespace {

std::vector<FatChange> LinkingChanges(const FatVolume& volume, const std::vector<Cluster>& chain) {
  std::vector<FatChange> changes;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    changes.push_back({chain[i], i + 1 < chain.size() ? chain[i + 1] : volume.EndOfChain()});
  }
  return changes;
}

// The FAT changes that free `chain`, its last cluster first, so that a
// kill in between leaves what is still linked reachable from its first.
std::vector<FatChange> UnlinkingChanges(const std::vector<Cluster>& chain) {
  std::vector<FatChange> changes;
  for (auto c = chain.rbegin(); c != chain.rend(); ++c) changes.push_back({*c, 0});
  return changes;
}

Cluster FirstOf(const std::vector<Cluster>& chain) {
  return chain.empty() ? 0 : chain.front();
}

// Sectors the commit wrote over, with what they held: free clusters, put
// back when the commit is taken back, so that a failed run changes no byte.
struct SectorsBefore {
  std::uint64_t sector = 0;
  std::vector<std::uint8_t> bytes;
};

// The two slots a replacement takes in its folder (its entry and its
// record), chosen before anything is written, and what they held.
struct ReplacementSlots {
  /// The slot its entry takes (that of the entry it replaces, or a free
  /// one), what the slot holds before, and the entry it gets.
  std::size_t entry_slot = 0;
  RawEntry entry_before{};
  RawEntry new_entry{};
  /// The free slot its record takes, and what it held, once the record is
  /// written there.
  std::size_t record_slot = 0;
  std::optional<RawEntry> record_slot_before;
  /// Whether its entry took the new chain.
  bool switched = false;
};

// The steps of one commit on the volume (CommitFatReplacements runs them in
// order), each keeping what it wrote over so that the commit can be taken
// back.
class CommitWrites {
 public:
  CommitWrites(FatVolume& volume, std::span<FatReplacement> replacements)
      : volume_(volume), replacements_(replacements) {}

  // Reads the folder of each replacement (once for those of one folder:
  // they share its sectors), finds the entry it replaces as the run read it
  // (kFileChanged where another program changed it since, as the host kind
  // answers, so that the work is done again on what stands now), chooses free slots for its
  // record and, for a new file, its entry (kDiskFull where there are too
  // few), and makes its new entry. Writes nothing.
  DosStatus LayOut() {
    const FatType type = volume_.geometry().type;
    const auto [date, time] = DosDateTimeNow();
    std::map<Cluster, std::vector<std::size_t>> taken;
    for (const FatReplacement& r : replacements_) {
      if (!folders_.contains(r.folder)) {
        DosResult<FatFolder> folder = FatFolder::Read(volume_, r.folder);
        if (!folder.ok()) return PlacedAt(folder.status, r.where);
        taken[r.folder] = RecordSlots(folder.value);
        folders_.emplace(r.folder, std::move(folder.value));
      }
      const FatFolder& folder = folders_.at(r.folder);
      std::vector<std::size_t>& used = taken[r.folder];
      ReplacementSlots p;
      if (r.entry_index) {
        if (*r.entry_index >= folder.size() || folder.at(*r.entry_index) != r.old_entry) {
          return PlacedAt(DosStatus::Error(DosError::kFileChanged)
                              .Because("its entry was changed by another program since the "
                                       "run read it"),
                          r.where);
        }
        p.entry_slot = *r.entry_index;
        p.entry_before = r.old_entry;
      }
      const std::vector<std::size_t> slots = folder.FreeSlots(SlotsNeeded(r), used);
      if (slots.size() < SlotsNeeded(r)) {
        return PlacedAt(DosStatus::Error(DosError::kDiskFull)
                            .Because("its folder has no free slot left for its record"),
                        r.where);
      }
      if (!r.entry_index) {
        p.entry_slot = slots.front();
        p.entry_before = folder.at(p.entry_slot);
      }
      p.record_slot = slots.back();
      used.push_back(p.entry_slot);
      used.push_back(p.record_slot);
      EntryFields fields;
      if (r.entry_index) fields = FieldsOf(r.old_entry, type);
      fields.name = r.name;
      fields.attributes = r.attributes | FileAttributes::kArchive;
      fields.first_cluster = FirstOf(r.clusters);
      fields.size = std::uint32_t(r.data.size());
      fields.date = date;
      fields.time = time;
      p.new_entry = StampedOn(WithFields(r.entry_index ? r.old_entry : RawEntry{}, fields, type),
                              date, time, !r.entry_index);
      slots_.push_back(p);
    }
    return DosStatus::Ok();
  }

  // The data of replacement `i`, zero-padded to whole clusters, into its
  // clusters: one write for each run of neighbouring clusters, each after a
  // read of what the run's clusters held.
  DosStatus WriteData(std::size_t i) {
    const FatReplacement& r = replacements_[i];
    const std::uint32_t cluster_bytes = volume_.geometry().cluster_bytes();
    std::size_t first = 0;
    while (first < r.clusters.size()) {
      std::size_t end = first + 1;
      while (end < r.clusters.size() && r.clusters[end] == r.clusters[end - 1] + 1) ++end;
      std::vector<std::uint8_t> bytes((end - first) * cluster_bytes, 0);
      SectorsBefore before{volume_.ClusterSector(r.clusters[first]), bytes};
      if (const DosStatus read = volume_.ReadSectors(before.sector, before.bytes); !read.ok()) {
        return read;
      }
      const std::size_t from = first * cluster_bytes;
      const std::size_t count =
          std::min(bytes.size(), r.data.size() - std::min(from, r.data.size()));
      std::copy_n(r.data.begin() + std::ptrdiff_t(from), count, bytes.begin());
      const std::uint64_t sector = before.sector;
      clusters_before_.push_back(std::move(before));
      if (const DosStatus wrote = volume_.WriteSectors(sector, bytes); !wrote.ok()) return wrote;
      first = end;
    }
    return DosStatus::Ok();
  }

  // The record of replacement `i` (fat_journal.h) into its free slot.
  DosStatus WriteRecord(std::size_t i) {
    const FatReplacement& r = replacements_[i];
    ReplacementSlots& p = slots_[i];
    FatFolder& folder = folders_.at(r.folder);
    p.record_slot_before = folder.at(p.record_slot);
    const JournalRecord record{std::uint16_t(p.entry_slot), FirstOf(r.clusters),
                               FirstOf(r.old_chain)};
    return folder.Put(volume_, p.record_slot, EncodeRecord(record));
  }

  // The new chains of all into every FAT copy.
  DosStatus LinkNewChains() {
    std::vector<FatChange> changes;
    for (const FatReplacement& r : replacements_) {
      const std::vector<FatChange> links = LinkingChanges(volume_, r.clusters);
      changes.insert(changes.end(), links.begin(), links.end());
    }
    chains_linked_ = true;
    return volume_.Apply(changes);
  }

  // The entry of replacement `i` switched to its new chain: one sector
  // write.
  DosStatus SwitchEntry(std::size_t i) {
    ReplacementSlots& p = slots_[i];
    const DosStatus put =
        folders_.at(replacements_[i].folder).Put(volume_, p.entry_slot, p.new_entry);
    p.switched = put.ok();
    return put;
  }

  // Puts back what the commit wrote, as far as the disk lets it: the
  // entries switched, the last first, then the FAT entries of the new
  // chains, then the records' slots and the free clusters' old bytes, each
  // step synced. A run killed meanwhile is mended by the next one from the
  // records.
  void TakeBack() {
    for (std::size_t i = slots_.size(); i-- > 0;) {
      const ReplacementSlots& p = slots_[i];
      if (!p.switched) continue;
      (void)folders_.at(replacements_[i].folder).Put(volume_, p.entry_slot, p.entry_before);
    }
    (void)volume_.disk().Sync();
    if (chains_linked_) {
      std::vector<FatChange> changes;
      for (const FatReplacement& r : replacements_) {
        const std::vector<FatChange> freeing = UnlinkingChanges(r.clusters);
        changes.insert(changes.end(), freeing.begin(), freeing.end());
      }
      (void)volume_.Apply(changes);
      (void)volume_.disk().Sync();
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const ReplacementSlots& p = slots_[i];
      if (!p.record_slot_before) continue;
      (void)folders_.at(replacements_[i].folder).Put(volume_, p.record_slot, *p.record_slot_before);
    }
    for (const SectorsBefore& before : clusters_before_) {
      (void)volume_.WriteSectors(before.sector, before.bytes);
    }
    (void)volume_.disk().Sync();
  }

  // The old chains of all freed in every FAT copy.
  DosStatus FreeOldChains() {
    std::vector<FatChange> changes;
    for (const FatReplacement& r : replacements_) {
      const std::vector<FatChange> freeing = UnlinkingChanges(r.old_chain);
      changes.insert(changes.end(), freeing.begin(), freeing.end());
    }
    return volume_.Apply(changes);
  }

  // FSInfo (FAT32) told the clusters freed less those taken, and the
  // cluster after the last one taken as where to look next.
  DosStatus UpdateFsInfo() {
    std::int64_t freed_minus_taken = 0;
    Cluster next = 0;
    for (const FatReplacement& r : replacements_) {
      freed_minus_taken += std::int64_t(r.old_chain.size()) - std::int64_t(r.clusters.size());
      if (!r.clusters.empty()) next = std::max(next, r.clusters.back() + 1);
    }
    return volume_.UpdateFsInfo(freed_minus_taken, next);
  }

  // Each record's slot cleared, in its folder read again from the disk.
  DosStatus ClearRecords() {
    std::map<Cluster, FatFolder> folders;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Cluster first = replacements_[i].folder;
      if (!folders.contains(first)) {
        DosResult<FatFolder> folder = FatFolder::Read(volume_, first);
        if (!folder.ok()) return folder.status;
        folders.emplace(first, std::move(folder.value));
      }
      FatFolder& folder = folders.at(first);
      const std::size_t slot = slots_[i].record_slot;
      if (const DosStatus put = folder.Put(volume_, slot, ClearedSlot(folder, slot)); !put.ok()) {
        return put;
      }
    }
    return DosStatus::Ok();
  }

 private:
  FatVolume& volume_;
  std::span<FatReplacement> replacements_;
  /// The folders of the replacements, as read and as written since.
  std::map<Cluster, FatFolder> folders_;
  /// One for each replacement, in their order, once laid out.
  std::vector<ReplacementSlots> slots_;
  std::vector<SectorsBefore> clusters_before_;
  /// Whether the new chains went (or began to go) into the FAT.
  bool chains_linked_ = false;
};

}  // namespace

std::size_t SlotsNeeded(const FatReplacement& replacement) {
  return replacement.entry_index ? 1 : 2;
}

DosStatus CommitFatReplacements(FatVolume& volume, std::span<FatReplacement> replacements) {
  CommitWrites commit(volume, replacements);
  const std::size_t count = replacements.size();
  // Laid out, each one still as made: its folder read, the entry it
  // replaces found as the run read it, its slots chosen. Nothing is
  // written yet.
  DosStatus status = commit.LayOut();
  if (!status.ok()) return status;
  // Written, then synced: each one's data whole in its free clusters on
  // stable storage before anything points at them.
  for (std::size_t i = 0; i < count; ++i) {
    if (status.ok())
      KeepFirstFailure(status, PlacedIfCaused(commit.WriteData(i), replacements[i].where));
  }
  if (status.ok()) KeepFirstFailure(status, volume.disk().Sync());
  // Recorded, then synced: from here on a run killed leaves records from
  // which the next run frees what this one allocated.
  for (std::size_t i = 0; i < count; ++i) {
    if (status.ok()) {
      KeepFirstFailure(status, PlacedIfCaused(commit.WriteRecord(i), replacements[i].where));
    }
  }
  if (status.ok()) KeepFirstFailure(status, volume.disk().Sync());
  // Placed, in order: the new chains into every FAT copy, synced; then each
  // entry switched to its chain and synced, the moment its file changes,
  // the first before the second.
  if (status.ok()) KeepFirstFailure(status, commit.LinkNewChains());
  if (status.ok()) KeepFirstFailure(status, volume.disk().Sync());
  for (std::size_t i = 0; i < count; ++i) {
    if (status.ok()) {
      KeepFirstFailure(status, PlacedIfCaused(commit.SwitchEntry(i), replacements[i].where));
    }
    if (status.ok()) KeepFirstFailure(status, volume.disk().Sync());
  }
  // Taken back, when any step failed: the volume as it was.
  if (!status.ok()) {
    commit.TakeBack();
    return status;
  }
  // Settled: every file stands in its place, so the commit has succeeded.
  // Each step waits for the one before (a record goes only once its old
  // chain is freed), and what fails from here on fails nothing: the records
  // still standing tell the next run which old chains to free.
  DosStatus settled = commit.FreeOldChains();
  if (settled.ok()) KeepFirstFailure(settled, volume.disk().Sync());
  if (settled.ok()) KeepFirstFailure(settled, commit.UpdateFsInfo());
  if (settled.ok()) KeepFirstFailure(settled, commit.ClearRecords());
  if (settled.ok()) KeepFirstFailure(settled, volume.disk().Sync());
  return DosStatus::Ok();
}

}  // namespace bootline
