/*
 * Checks boot sector parsing, the finding of a volume on a disk, FAT entries and chains, free
 * clusters and journal records, mostly on images that dosfstools makes. A test patches an image's
 * bytes or changes its FAT through Apply, then asks the volume code what it finds and, on a
 * refusal, which condition or cause it gives. Written entries are looked up in the image's bytes
 * or through a second mount, so that the answer comes from the file and not from sectors the first
 * mount keeps. The fixture skips its tests where the tools are missing.
 */
#include "dos/fat/fat_volume.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dos/fat/fat_boot.h"
#include "dos/fat/fat_journal.h"
#include "dos/fat/image_layout.h"
#include "dos/little_endian.h"
#include "testing/fat_images.h"

namespace bootline {
namespace {

using test::FatImage;

// Cuts the image to 512 bytes whatever its sector size: the fields that are parsed lie within
// them, also on the volume made with 4096-byte sectors.
std::vector<std::uint8_t> BootSectorOf(const FatImage& image) {
  std::vector<std::uint8_t> bytes = image.Bytes();
  bytes.resize(512);
  return bytes;
}

// The clusters of the data area that a FAT12 or FAT16 boot sector's fields
// give, counted here as the format counts them.
std::uint64_t BootSectorClusters(const std::vector<std::uint8_t>& s) {
  // Reads the field of `width` bytes at offset `at`, widened to 64 bits so that the sums below
  // cannot overflow.
  const auto field = [&s](std::size_t at, std::size_t width) {
    return std::uint64_t(GetLittleEndian(std::span(s).subspan(at, width)));
  };
  // The 16-bit sector count at 19 is 0 where the count does not fit, and the 32-bit one at 32
  // holds it: 32 MiB in sectors of 512 bytes are 65536, one too many for 16 bits.
  const std::uint64_t total = field(19, 2) != 0 ? field(19, 2) : field(32, 4);
  const std::uint64_t before_data =
      field(14, 2) + field(16, 1) * field(22, 2) + field(17, 2) * 32 / field(11, 2);
  // The division drops a last cluster that is not whole, which the format does not count either.
  return (total - before_data) / field(13, 1);
}

// Opens the file anew at each call, so a second mount of the same path shares no kept FAT sectors
// with the first.
FatVolume MountOrDie(const std::string& path) {
  DosResult<Disk> image = Disk::Open(path, Waits{});
  EXPECT_TRUE(image.ok());
  DosResult<FatVolume> volume = FatVolume::Mount(std::move(image.value));
  EXPECT_TRUE(volume.ok());
  return std::move(volume.value);
}

class FatVolumeTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so the bodies may take the tools for
  // granted.
  void SetUp() override {
    if (!test::HaveFatTools()) GTEST_SKIP() << "needs dosfstools and mtools";
  }
};

// FAT32 needs at least 65525 clusters, hence one sector a cluster at 40 MiB: 81920 sectors leave
// enough of them after the two FATs. The last case shows that sectors of 4096 bytes are taken as
// well.
TEST_F(FatVolumeTest, TheClusterCountDecidesTheFatType) {
  const struct {
    std::string options;
    int kib;
    FatType type;
  } cases[] = {{"", 1440, FatType::kFat12},
               {"-F 16", 32 * 1024, FatType::kFat16},
               {"-F 32 -s 1", 40 * 1024, FatType::kFat32},
               {"-F 16 -S 4096", 64 * 1024, FatType::kFat16}};
  for (const auto& c : cases) {
    FatImage image(c.options, c.kib);
    ASSERT_TRUE(image.made()) << c.options;
    const std::optional<FatGeometry> g = ParseBootSector(BootSectorOf(image));
    ASSERT_TRUE(g) << c.options;
    EXPECT_EQ(g->type, c.type) << c.options;
    EXPECT_EQ(g->live_fats.size(), 2u);
    // The volume may end before its file does, but must not reach past it.
    EXPECT_LE(g->volume_bytes(), std::uint64_t(c.kib) * 1024);
  }
}

// Patches one field of a good boot sector at a time and compares the refusal's text. Numbers are
// little-endian, so the bytes 01 02 at offset 11 make 0201h, 513. A root folder entry takes 32
// bytes: 17 of them make 544, which is 32 more than a sector of 512.
TEST_F(FatVolumeTest, InconsistentBootSectorsAreNoFatVolume) {
  FatImage image("-F 16", 32 * 1024);
  ASSERT_TRUE(image.made());
  const std::vector<std::uint8_t> good = BootSectorOf(image);
  // Each with what the cause of its refusal says of it.
  const struct {
    // Names the case in a failure's output, and also picks out the exFAT case in the loop.
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    // The whole text expected of BootSectorProblem. CLUSTERS in it stands for a count known only
    // once the image is made; the exFAT case's text is not compared.
    std::string problem;
  } cases[] = {
      {"no jump", 0, {0x00}, "no jump to boot code at its start"},
      {"sector size 0", 11, {0, 0}, "a sector size of 0 bytes (512, 1024, 2048 or 4096 are FAT's)"},
      {"sector size 513",
       11,
       {0x01, 0x02},
       "a sector size of 513 bytes (512, 1024, 2048 or 4096 are FAT's)"},
      {"3 sectors a cluster",
       13,
       {3},
       "3 sectors a cluster (a power of two, at most 64 KiB, is FAT's)"},
      {"no reserved sector", 14, {0, 0}, "no reserved sector"},
      {"no FAT", 16, {0}, "0 FATs"},
      {"no root entries",
       17,
       {0, 0},
       "no root folder on a volume of FAT12's or FAT16's cluster count"},
      // A root folder that is no whole number of sectors.
      {"17 root entries",
       17,
       {17, 0},
       "a root folder of 17 entries, which do not fill whole sectors"},
      {"200 root entries",
       17,
       {200, 0},
       "a root folder of 200 entries, which do not fill whole sectors"},
      {"223 root entries",
       17,
       {223, 0},
       "a root folder of 223 entries, which do not fill whole sectors"},
      {"65535 root entries",
       17,
       {0xFF, 0xFF},
       "a root folder of 65535 entries, which do not fill whole sectors"},
      {"FAT of one sector", 22, {1, 0}, "FATs of 1 sector, too small for CLUSTERS clusters"},
      {"regions past the volume",
       19,
       {0x10, 0},
       "FATs and a root folder that fill the volume's 16 sectors"},
      {"exFAT name", 3, {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '}, ""}};
  // The unpatched sector has to parse first, or the refusals below would prove nothing about the
  // patches.
  const std::optional<FatGeometry> geometry = ParseBootSector(good);
  ASSERT_TRUE(geometry);
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one patch does not carry over into the next.
    std::vector<std::uint8_t> bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + std::ptrdiff_t(c.offset));
    // An exFAT sector is told by its name field, through a function of its own, so this case
    // leaves the loop before the parser is asked.
    if (std::string(c.what) == "exFAT name") {
      EXPECT_TRUE(IsExFatBootSector(bad));
      continue;
    }
    EXPECT_FALSE(ParseBootSector(bad)) << c.what;
    std::string problem = c.problem;
    // Counted from the patched sector, not the good one: FATs of one sector leave more sectors to
    // the data area, and so more clusters.
    if (const std::size_t at = problem.find("CLUSTERS"); at != std::string::npos) {
      // The count of clusters a FAT of one sector would have to hold.
      problem.replace(at, 8, std::to_string(BootSectorClusters(bad)));
    }
    EXPECT_EQ(BootSectorProblem(bad), problem) << c.what;
  }
  EXPECT_TRUE(ParseBootSector(good));
  EXPECT_EQ(BootSectorProblem(good), "");
}

// With mirroring off, the active copy is both the one read and the sole one kept, so copy 0 must
// be missing from live_fats.
TEST_F(FatVolumeTest, Fat32RootClusterAndActiveCopy) {
  FatImage image("-F 32 -s 1", 40 * 1024);
  ASSERT_TRUE(image.made());
  std::vector<std::uint8_t> boot = BootSectorOf(image);
  PutLittleEndian(std::span(boot).subspan(40, 2), 0x81);  // mirroring off, copy 1 active
  const std::optional<FatGeometry> g = ParseBootSector(boot);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->read_fat, 1u);
  EXPECT_EQ(g->live_fats, std::vector<std::uint32_t>{1});
  // The field at 44 is the root folder's first cluster. 7FFFFFFh is 134217727, far past the last
  // cluster of a volume of 81920 sectors, so the sector is refused.
  PutLittleEndian(std::span(boot).subspan(44, 4), 0x7FFFFFF);
  EXPECT_FALSE(ParseBootSector(boot));
}

// A partition table of one entry of `type` at sector 2048, in front of a
// FAT16 volume made there.
std::string PartitionedImage(const FatImage& volume, std::uint8_t type, std::uint8_t status) {
  // The 2048 sectors before the volume stay zero but for the table's first entry and the
  // signature, so no boot sector at the disk's start can be taken for a volume.
  std::vector<std::uint8_t> disk(2048 * 512, 0);
  const std::vector<std::uint8_t> bytes = volume.Bytes();
  disk.insert(disk.end(), bytes.begin(), bytes.end());
  std::uint8_t* entry = disk.data() + 446;
  entry[0] = status;
  entry[4] = type;
  // The entry holds the volume's first sector at 8 and its length in sectors at 12, both counted
  // in units of 512 bytes.
  PutLittleEndian({entry + 8, 4}, 2048);
  PutLittleEndian({entry + 12, 4}, std::uint32_t(bytes.size() / 512));
  disk[510] = 0x55;
  disk[511] = 0xAA;
  const std::string path = volume.Join("disk.img");
  test::WriteWholeFile(path, disk);
  return path;
}

// How LocateVolume answers for the image at `path`.
DosStatus LocateStatus(const std::string& path) {
  // A failure to open is passed on as it is, which lets a missing image be told from one that
  // opens but holds no volume.
  DosResult<Disk> image = Disk::Open(path, Waits{});
  if (!image.ok()) return image.status;
  return LocateVolume(image.value).status;
}

// The volume behind the table is the same good FAT16 one throughout, so the type and status bytes
// alone decide the answer.
TEST_F(FatVolumeTest, PartitionTypesOfTheMbr) {
  FatImage volume("-F 16", 32 * 1024);
  ASSERT_TRUE(volume.made());
  // The type need not match the FAT's width: 0Bh and 0Ch are FAT32's types, yet the FAT16 volume
  // is located under them too.
  for (const std::uint8_t type : {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E}) {
    const std::string path = PartitionedImage(volume, type, 0x80);
    DosResult<Disk> image = Disk::Open(path, Waits{});
    const DosResult<VolumeExtent> extent = LocateVolume(image.value);
    ASSERT_TRUE(extent.ok()) << int(type);
    EXPECT_EQ(extent.value.offset, 2048u * 512);
    EXPECT_EQ(extent.value.kind, ImageKind::kPartitioned);
  }
  // Extended partitions (05h, 0Fh), types of other file systems (07h, 83h) and an empty entry
  // (00h) are refused, though a FAT volume does lie at the sector they give.
  for (const std::uint8_t type : {0x05, 0x0F, 0x07, 0x83, 0x00}) {
    EXPECT_EQ(LocateStatus(PartitionedImage(volume, type, 0)).critical,
              CriticalCondition::kUnknownMedia)
        << int(type);
  }
  // A status byte that is neither 00h nor 80h is no partition table.
  EXPECT_EQ(LocateStatus(PartitionedImage(volume, 0x06, 0x12)).critical,
            CriticalCondition::kUnknownMedia);
}

TEST_F(FatVolumeTest, VhdFootersAndOtherFormats) {
  FatImage volume("-F 16", 32 * 1024);
  ASSERT_TRUE(volume.made());
  const std::vector<std::uint8_t> raw = volume.Bytes();
  // Appends a VHD footer of 512 bytes to the raw image. The disk type at offset 60 is big-endian,
  // unlike FAT's fields: the shifts run 24, 16, 8, 0, so type 2 is written as 00 00 00 02.
  const auto with_footer = [&](std::uint32_t disk_type) {
    std::vector<std::uint8_t> bytes = raw;
    std::vector<std::uint8_t> footer(512, 0);
    std::memcpy(footer.data(), "conectix", 8);
    for (int i = 0; i < 4; ++i) footer[60 + i] = std::uint8_t(disk_type >> (24 - 8 * i));
    bytes.insert(bytes.end(), footer.begin(), footer.end());
    const std::string path = volume.Join("disk.vhd");
    test::WriteWholeFile(path, bytes);
    return path;
  };
  {
    DosResult<Disk> image = Disk::Open(with_footer(2), Waits{});
    const DosResult<VolumeExtent> extent = LocateVolume(image.value);
    ASSERT_TRUE(extent.ok());
    EXPECT_EQ(extent.value.kind, ImageKind::kFixedVhd);
    // The length leaves the footer out, so that no sector of the volume can reach into it.
    EXPECT_EQ(extent.value.length, raw.size());
  }
  // Types 3 and 4 are dynamic and differencing disks, whose sectors do not lie in the file in
  // plain order, so they are refused even with a FAT volume at the start.
  EXPECT_EQ(LocateStatus(with_footer(3)).critical, CriticalCondition::kUnknownMedia);
  EXPECT_EQ(LocateStatus(with_footer(4)).critical, CriticalCondition::kUnknownMedia);
  std::vector<std::uint8_t> qcow = raw;
  // The signature replaces the boot sector's jump, while the rest of the FAT16 volume stays in
  // place behind it.
  std::memcpy(qcow.data(), "QFI\xFB", 4);
  test::WriteWholeFile(volume.Join("q.img"), qcow);
  EXPECT_EQ(LocateStatus(volume.Join("q.img")).critical, CriticalCondition::kUnknownMedia);
  // A file of 100 bytes is too short for even one sector; it opens, but is unknown media.
  test::WriteWholeFile(volume.Join("tiny.img"), std::vector<std::uint8_t>(100, 0));
  EXPECT_EQ(LocateStatus(volume.Join("tiny.img")).critical, CriticalCondition::kUnknownMedia);
  EXPECT_EQ(LocateStatus(volume.Join("missing.img")).critical, CriticalCondition::kDriveNotReady);
  // A volume longer than its image.
  std::vector<std::uint8_t> cut = raw;
  // The boot sector survives the cut and still gives the full length, so it is Mount, comparing
  // that length with the disk's end, that must refuse.
  cut.resize(raw.size() / 2);
  test::WriteWholeFile(volume.Join("cut.img"), cut);
  DosResult<Disk> image = Disk::Open(volume.Join("cut.img"), Waits{});
  EXPECT_EQ(FatVolume::Mount(std::move(image.value)).status.critical,
            CriticalCondition::kUnknownMedia);
}

// Entries written through Apply, read back by the volume and by another
// mount, in every FAT copy, for each FAT width; neighbours of FAT12's
// shared bytes keep their values, and FAT32's top four bits stay.
TEST_F(FatVolumeTest, EntriesAreWrittenAlikeIntoEveryCopy) {
  for (const std::string options : {"", "-F 16", "-F 32 -s 1"}) {
    FatImage image(options, options.empty() ? 1440 : 40 * 1024);
    ASSERT_TRUE(image.made());
    FatVolume volume = MountOrDie(image.path());
    // Clusters 10 and 11 are FAT12 neighbours: entry n starts at byte n * 3 / 2, so they take
    // bytes 15-16 and 16-17 and share byte 16. The value 123h fits the 12 bits of the narrowest
    // FAT.
    const std::vector<FatChange> changes = {
        {10, 11}, {11, 12}, {12, volume.EndOfChain()}, {200, 0x123}};
    ASSERT_TRUE(volume.Apply(changes).ok());
    FatVolume again = MountOrDie(image.path());
    for (const FatChange& change : changes) {
      for (std::uint32_t copy = 0; copy < 2; ++copy) {
        EXPECT_EQ(again.EntryInCopy(copy, change.cluster).value, change.value) << options;
      }
      EXPECT_EQ(again.Entry(change.cluster).value, change.value);
    }
    // In FAT12, entry 13 shares byte 19 with entry 12, and 201 shares byte 301 with 200; both must
    // still be free after the writes beside them. Entry 9 ends just before entry 10 begins.
    EXPECT_EQ(again.Entry(9).value, 0u);
    EXPECT_EQ(again.Entry(13).value, 0u);
    EXPECT_EQ(again.Entry(201).value, 0u);
    // A limit equal to the chain's length is enough: three clusters pass with limit 3.
    const DosResult<std::vector<Cluster>> chain = again.Chain(10, 3, "X");
    ASSERT_TRUE(chain.ok());
    EXPECT_EQ(chain.value, (std::vector<Cluster>{10, 11, 12}));
  }
  FatImage image("-F 32 -s 1", 40 * 1024);
  ASSERT_TRUE(image.made());
  std::vector<std::uint8_t> bytes = image.Bytes();
  const std::optional<FatGeometry> g = ParseBootSector(bytes);
  // The byte offset of entry 20 in the first FAT copy: past the reserved sectors, at 4 bytes an
  // entry.
  const std::size_t at = g->reserved_sectors * 512 + 4 * 20;
  // Sets the top four bits of the 32-bit entry, which are no part of the cluster's value; the
  // entry must still read as 0, a free cluster.
  bytes[at + 3] = 0xF0;
  test::WriteWholeFile(image.path(), bytes);
  FatVolume volume = MountOrDie(image.path());
  EXPECT_EQ(volume.Entry(20).value, 0u);
  ASSERT_TRUE(volume.Apply(std::vector<FatChange>{{20, 0x0FFFFFFF}}).ok());
  // The new value's top byte is 0Fh; with the F0h kept from before, the disk holds FFh, while
  // Entry gives 0FFFFFFFh without those bits.
  EXPECT_EQ(image.Bytes()[at + 3], 0xFF);
  EXPECT_EQ(volume.Entry(20).value, 0x0FFFFFFFu);
}

// Each chain breaks one rule of Chain, and the cause must name the cluster where it breaks. The
// entries lie apart from each other, so one mount serves all the cases.
TEST_F(FatVolumeTest, ChainsThatLoopOrLeaveAreDamaged) {
  FatImage image("-F 16", 32 * 1024);
  ASSERT_TRUE(image.made());
  FatVolume volume = MountOrDie(image.path());
  const FatChange loop[] = {{30, 31}, {31, 30}};
  // FFF0h, 65520, lies past this volume's last cluster and is neither the bad mark FFF7h nor an
  // end mark.
  const FatChange out[] = {{40, 0xFFF0}};
  // Entry 51 is left at 0, so the chain leads from 50 to a cluster that is free.
  const FatChange to_free[] = {{50, 51}};
  const FatChange to_bad[] = {{60, 0xFFF7}};
  // A sound chain of three clusters, damaged in the test's eyes merely because it is followed with
  // a limit of 2.
  const FatChange long_chain[] = {{70, 71}, {71, 72}, {72, 0xFFFF}};
  ASSERT_TRUE(volume.Apply(loop).ok() && volume.Apply(out).ok() && volume.Apply(to_free).ok() &&
              volume.Apply(to_bad).ok() && volume.Apply(long_chain).ok());
  // The format tool chooses the cluster size, so the last cluster is taken from the geometry and
  // not written out.
  const std::string max = std::to_string(volume.geometry().max_cluster());
  const struct {
    Cluster first;
    std::uint64_t limit;
    std::string why;
  } cases[] = {
      {30, 1000, "it loops back to cluster 30"},
      {40, 1000, "cluster 40 leads to cluster 65520, outside the data area (2 to " + max + ")"},
      {50, 1000, "cluster 51 leads to a free cluster"},
      {60, 1000, "cluster 60 leads to a cluster marked bad"},
      {70, 2, "it runs on past 2 clusters"},
      {1, 1000, "it begins at cluster 1, outside the data area (2 to " + max + ")"},
      {0xFFFF, 1000, "it begins at cluster 65535, outside the data area (2 to " + max + ")"},
  };
  for (const auto& c : cases) {
    const DosStatus status = volume.Chain(c.first, c.limit, "AUTOEXEC.BAT").status;
    EXPECT_EQ(status.critical, CriticalCondition::kDataError) << c.why;
    EXPECT_EQ(CauseLine(status), "the FAT chain of AUTOEXEC.BAT is damaged: " + c.why);
  }
}

TEST_F(FatVolumeTest, FreeClustersSkipTakenOnesAndAFullVolumeGivesFewer) {
  FatImage image("", 1440);
  ASSERT_TRUE(image.made());
  FatVolume volume = MountOrDie(image.path());
  // On an empty FAT12 volume the search starts at cluster 2. With 2 and 3 taken, the next three
  // are 4, 5 and 6.
  const DosResult<std::vector<Cluster>> found = volume.FindFree(3, {2, 3});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value, (std::vector<Cluster>{4, 5, 6}));
  const std::uint32_t all = volume.geometry().cluster_count;
  // Asking for five more than there are is no error. That all are found also shows that the first
  // FindFree reserved nothing.
  const DosResult<std::vector<Cluster>> every = volume.FindFree(all + 5, {});
  ASSERT_TRUE(every.ok());
  EXPECT_EQ(every.value.size(), all);
}

TEST_F(FatVolumeTest, RecordsAreFoundOnlyWhereWritten) {
  const JournalRecord record{7, 1234, 99};
  const RawEntry raw = EncodeRecord(record);
  // E5h is the mark of a deleted folder entry, so a reader that knows nothing of records passes
  // over this one.
  EXPECT_EQ(raw[0], 0xE5);
  EXPECT_EQ(raw[11], 0x00);
  const std::optional<JournalRecord> back = DecodeRecord(raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entry_index, 7);
  EXPECT_EQ(back->new_first, 1234u);
  EXPECT_EQ(back->old_first, 99u);
  // One flipped bit in any of these four bytes must make the record unreadable, so that a damaged
  // one is not acted on.
  for (const std::size_t byte : {4u, 12u, 14u, 22u}) {
    RawEntry changed = raw;
    changed[byte] ^= 1;
    EXPECT_FALSE(DecodeRecord(changed)) << byte;
  }
  // An ordinary deleted entry begins with the same E5h, which alone must not make it a record.
  RawEntry deleted{};
  deleted[0] = 0xE5;
  EXPECT_FALSE(DecodeRecord(deleted));
}

// After a kill, one FAT copy may hold a chain's first links only; what is
// freed is what any copy still holds, the last cluster first.
TEST_F(FatVolumeTest, FreeingFollowsTheChainInEveryCopy) {
  FatImage image("-F 16", 32 * 1024);
  ASSERT_TRUE(image.made());
  {
    FatVolume volume = MountOrDie(image.path());
    // Apply writes 60-61-62 into both copies and leaves entry 62 free, as a run killed before the
    // next link would.
    const FatChange prefix[] = {{60, 61}, {61, 62}};
    ASSERT_TRUE(volume.Apply(prefix).ok());
  }
  // The second copy holds the whole chain 60-61-62-63.
  std::vector<std::uint8_t> bytes = image.Bytes();
  const std::optional<FatGeometry> g = ParseBootSector(bytes);
  // The second copy follows the first directly, so it starts one FAT's length after the reserved
  // sectors. Entries are 2 bytes wide here.
  const std::size_t second = (g->reserved_sectors + g->fat_sectors) * 512;
  PutLittleEndian(std::span(bytes).subspan(second + 62 * 2, 2), 63);
  PutLittleEndian(std::span(bytes).subspan(second + 63 * 2, 2), 0xFFFF);
  test::WriteWholeFile(image.path(), bytes);
  FatVolume volume = MountOrDie(image.path());
  const DosResult<std::vector<FatChange>> changes = FreeingChanges(volume, 60);
  ASSERT_TRUE(changes.ok());
  std::vector<Cluster> freed;
  for (const FatChange& c : changes.value) freed.push_back(c.cluster);
  // Cluster 63 hangs on the second copy alone, yet must be freed. Going from the last to the first
  // keeps the links from 60 to whatever is not yet freed, should the freeing itself be cut short.
  EXPECT_EQ(freed, (std::vector<Cluster>{63, 62, 61, 60}));
  ASSERT_TRUE(volume.Apply(changes.value).ok());
  EXPECT_TRUE(image.Clean());
}

}  // namespace
}  // namespace bootline
