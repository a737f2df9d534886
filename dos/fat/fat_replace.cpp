#include "dos/fat/fat_replace.h"

#include <algorithm>
#include <map>

#include "dos/fat/fat_journal.h"

namespace bootline {
namespace {

std::size_t EntryIndexOf(const PlacedReplacement& p) {
  return p.entry_index;
}

// The slots a record already holds in `folder` are not free.
std::vector<std::size_t> RecordSlots(const FatFolder& folder) {
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (DecodeRecord(folder.at(i))) slots.push_back(i);
  }
  return slots;
}

// What free clusters held before a replacement's data went there: put back
// when the replacement fails, so that a failed run changes no byte.
struct OldContent {
  std::uint64_t sector = 0;
  std::vector<std::uint8_t> bytes;
};

// The data of `r`, zero-padded to whole clusters, into its clusters: one
// write for each run of neighbouring clusters, each after a read of what
// the run's clusters held, kept in `old`.
DosStatus WriteData(FatVolume& volume, const PendingReplacement& r, std::vector<OldContent>& old) {
  const std::uint32_t cluster_bytes = volume.geometry().cluster_bytes();
  std::size_t i = 0;
  while (i < r.clusters.size()) {
    std::size_t j = i + 1;
    while (j < r.clusters.size() && r.clusters[j] == r.clusters[j - 1] + 1) ++j;
    std::vector<std::uint8_t> bytes((j - i) * cluster_bytes, 0);
    const std::uint64_t sector = volume.ClusterSector(r.clusters[i]);
    OldContent before{sector, bytes};
    if (const DosStatus read = volume.ReadSectors(sector, before.bytes); !read.ok()) return read;
    const std::size_t from = i * cluster_bytes;
    const std::size_t count = std::min(bytes.size(), r.data.size() - std::min(from, r.data.size()));
    std::copy_n(r.data.begin() + std::ptrdiff_t(from), count, bytes.begin());
    old.push_back(std::move(before));
    if (const DosStatus wrote = volume.WriteSectors(sector, bytes); !wrote.ok()) return wrote;
    i = j;
  }
  return DosStatus::Ok();
}

std::vector<FatChange> LinkingChanges(const FatVolume& volume, const std::vector<Cluster>& chain) {
  std::vector<FatChange> changes;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    changes.push_back({chain[i], i + 1 < chain.size() ? chain[i + 1] : volume.EndOfChain()});
  }
  return changes;
}

// A group member with its folder, as read now, and the slots it takes.
struct Staged {
  PendingReplacement* pending = nullptr;
  PlacedReplacement placed;
  RawEntry new_entry{};
};

class GroupCommit {
 public:
  GroupCommit(FatVolume& volume, std::span<PendingReplacement> group)
      : volume_(volume), group_(group) {}

  DosStatus Run(std::vector<PlacedReplacement>& placed) {
    if (const DosStatus staged = Stage(); !staged.ok()) return staged;
    DosStatus status = WriteAllData();
    if (status.ok()) status = WriteRecords();
    if (status.ok()) status = WriteChains();
    if (status.ok()) status = SwitchEntries();
    if (!status.ok()) {
      Undo();
      return status;
    }
    for (Staged& s : staged_) placed.push_back(std::move(s.placed));
    return DosStatus::Ok();
  }

 private:
  FatFolder& Folder(Cluster first) { return folders_.at(first); }

  DosStatus Stage() {
    const FatType type = volume_.geometry().type;
    const auto [date, time] = DosDateTimeNow();
    std::map<Cluster, std::vector<std::size_t>> taken;
    for (PendingReplacement& r : group_) {
      if (!folders_.contains(r.folder)) {
        DosResult<FatFolder> folder = FatFolder::Read(volume_, r.folder);
        if (!folder.ok()) return folder.status;
        taken[r.folder] = RecordSlots(folder.value);
        folders_.emplace(r.folder, std::move(folder.value));
      }
      FatFolder& folder = Folder(r.folder);
      std::vector<std::size_t>& used = taken[r.folder];
      Staged s;
      s.pending = &r;
      s.placed.folder = r.folder;
      s.placed.new_chain = r.clusters;
      s.placed.had_entry = r.entry_index.has_value();
      if (r.entry_index) {
        if (*r.entry_index >= folder.size() || folder.at(*r.entry_index) != r.old_entry) {
          return DosStatus::Critical(CriticalCondition::kGeneralFailure);
        }
        s.placed.entry_index = *r.entry_index;
        s.placed.old_entry = r.old_entry;
        s.placed.old_chain = r.old_chain;
      }
      const std::vector<std::size_t> slots = folder.FreeSlots(SlotsNeeded(r), used);
      if (slots.size() < SlotsNeeded(r)) return DosStatus::Error(DosError::kDiskFull);
      std::size_t next = 0;
      if (!r.entry_index) {
        s.placed.entry_index = slots[next++];
        s.placed.old_entry = folder.at(s.placed.entry_index);
      }
      used.push_back(s.placed.entry_index);
      if (next < slots.size()) {
        s.placed.record_slot = slots[next];
        used.push_back(slots[next]);
      }
      EntryFields fields;
      if (r.entry_index) fields = FieldsOf(r.old_entry, type);
      fields.name = r.name;
      fields.attributes = r.attributes | FileAttributes::kArchive;
      fields.first_cluster = r.clusters.empty() ? 0 : r.clusters.front();
      fields.size = std::uint32_t(r.data.size());
      fields.date = date;
      fields.time = time;
      RawEntry base = s.placed.old_entry;
      if (!r.entry_index) base = RawEntry{};
      s.new_entry = WithFields(base, fields, type);
      staged_.push_back(std::move(s));
    }
    return DosStatus::Ok();
  }

  DosStatus WriteAllData() {
    for (const Staged& s : staged_) {
      if (const DosStatus wrote = WriteData(volume_, *s.pending, old_content_); !wrote.ok()) {
        return wrote;
      }
    }
    return volume_.image().Sync();
  }

  DosStatus WriteRecords() {
    for (Staged& s : staged_) {
      if (!s.placed.record_slot) continue;
      FatFolder& folder = Folder(s.placed.folder);
      record_old_[&s] = folder.at(*s.placed.record_slot);
      const JournalRecord record{std::uint16_t(s.placed.entry_index),
                                 s.placed.new_chain.empty() ? 0 : s.placed.new_chain.front(),
                                 s.placed.old_chain.empty() ? 0 : s.placed.old_chain.front()};
      if (const DosStatus put = folder.Put(volume_, *s.placed.record_slot, EncodeRecord(record));
          !put.ok()) {
        return put;
      }
    }
    return volume_.image().Sync();
  }

  DosStatus WriteChains() {
    std::vector<FatChange> changes;
    for (const Staged& s : staged_) {
      const std::vector<FatChange> links = LinkingChanges(volume_, s.placed.new_chain);
      changes.insert(changes.end(), links.begin(), links.end());
    }
    chains_written_ = true;
    if (const DosStatus applied = volume_.Apply(changes); !applied.ok()) return applied;
    return volume_.image().Sync();
  }

  DosStatus SwitchEntries() {
    for (Staged& s : staged_) {
      FatFolder& folder = Folder(s.placed.folder);
      if (const DosStatus put = folder.Put(volume_, s.placed.entry_index, s.new_entry); !put.ok()) {
        return put;
      }
      switched_.push_back(&s);
      if (const DosStatus synced = volume_.image().Sync(); !synced.ok()) return synced;
    }
    return DosStatus::Ok();
  }

  // Puts back what the group changed, the free clusters' old bytes last, as
  // far as the disk lets it; a run killed meanwhile is mended by the next
  // one from the records.
  void Undo() {
    for (auto it = switched_.rbegin(); it != switched_.rend(); ++it) {
      Staged& s = **it;
      (void)Folder(s.placed.folder).Put(volume_, s.placed.entry_index, s.placed.old_entry);
    }
    (void)volume_.image().Sync();
    if (chains_written_) {
      std::vector<FatChange> changes;
      for (const Staged& s : staged_) {
        for (auto c = s.placed.new_chain.rbegin(); c != s.placed.new_chain.rend(); ++c) {
          changes.push_back({*c, 0});
        }
      }
      (void)volume_.Apply(changes);
      (void)volume_.image().Sync();
    }
    for (Staged& s : staged_) {
      const auto old = record_old_.find(&s);
      if (old == record_old_.end()) continue;
      (void)Folder(s.placed.folder).Put(volume_, *s.placed.record_slot, old->second);
    }
    for (const OldContent& before : old_content_) {
      (void)volume_.WriteSectors(before.sector, before.bytes);
    }
    (void)volume_.image().Sync();
  }

  FatVolume& volume_;
  std::span<PendingReplacement> group_;
  std::map<Cluster, FatFolder> folders_;
  std::vector<Staged> staged_;
  std::map<const Staged*, RawEntry> record_old_;
  std::vector<Staged*> switched_;
  std::vector<OldContent> old_content_;
  bool chains_written_ = false;
};

DosStatus ClearRecords(FatVolume& volume, const std::vector<PlacedReplacement>& placed) {
  std::map<Cluster, FatFolder> folders;
  for (const PlacedReplacement& p : placed) {
    if (!p.record_slot) continue;
    if (!folders.contains(p.folder)) {
      DosResult<FatFolder> folder = FatFolder::Read(volume, p.folder);
      if (!folder.ok()) return folder.status;
      folders.emplace(p.folder, std::move(folder.value));
    }
    FatFolder& folder = folders.at(p.folder);
    if (const DosStatus put =
            folder.Put(volume, *p.record_slot, ClearedSlot(folder, *p.record_slot));
        !put.ok()) {
      return put;
    }
  }
  return volume.image().Sync();
}

}  // namespace

std::size_t SlotsNeeded(const PendingReplacement& replacement) {
  return replacement.entry_index ? 1 : 2;
}

DosStatus CommitGroup(FatVolume& volume, std::span<PendingReplacement> group,
                      std::vector<PlacedReplacement>& placed) {
  GroupCommit commit(volume, group);
  return commit.Run(placed);
}

DosStatus Settle(FatVolume& volume, std::vector<PlacedReplacement>& placed) {
  std::vector<FatChange> changes;
  std::int64_t balance = 0;
  Cluster next = 0;
  for (const PlacedReplacement& p : placed) {
    balance -= std::int64_t(p.new_chain.size());
    if (!p.new_chain.empty()) next = std::max(next, p.new_chain.back() + 1);
    for (auto c = p.old_chain.rbegin(); c != p.old_chain.rend(); ++c) changes.push_back({*c, 0});
    balance += std::int64_t(p.old_chain.size());
  }
  DosStatus status = volume.Apply(changes);
  if (status.ok()) status = volume.image().Sync();
  if (status.ok()) status = volume.UpdateFsInfo(balance, next);
  if (status.ok()) status = ClearRecords(volume, placed);
  placed.clear();
  return status;
}

DosStatus TakeBack(FatVolume& volume, std::vector<PlacedReplacement>& placed) {
  std::map<Cluster, FatFolder> folders;
  DosStatus status = DosStatus::Ok();
  for (auto it = placed.rbegin(); it != placed.rend() && status.ok(); ++it) {
    if (!folders.contains(it->folder)) {
      DosResult<FatFolder> folder = FatFolder::Read(volume, it->folder);
      if (!folder.ok()) return folder.status;
      folders.emplace(it->folder, std::move(folder.value));
    }
    status = folders.at(it->folder).Put(volume, EntryIndexOf(*it), it->old_entry);
  }
  if (status.ok()) status = volume.image().Sync();
  std::vector<FatChange> changes;
  for (const PlacedReplacement& p : placed) {
    for (auto c = p.new_chain.rbegin(); c != p.new_chain.rend(); ++c) changes.push_back({*c, 0});
  }
  if (status.ok()) status = volume.Apply(changes);
  if (status.ok()) status = volume.image().Sync();
  if (status.ok()) status = ClearRecords(volume, placed);
  placed.clear();
  return status;
}

}  // namespace bootline
