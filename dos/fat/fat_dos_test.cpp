#include "dos/fat/fat_dos.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "dos/fat/fat_directory.h"
#include "dos/fat/fat_journal.h"
#include "dos/fat/fat_volume.h"
#include "testing/fat_images.h"

namespace bootline {
namespace {

using test::FatImage;

std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class FatDosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveFatTools()) GTEST_SKIP() << "needs dosfstools and mtools";
  }

  // Writes `text` as a replacement of `name` and commits it.
  static DosStatus Replace(FatDos& dos, std::string_view name, std::string_view text) {
    const DosResult<DosHandle> made = dos.CreateReplacement(name, "");
    if (!made.ok()) return made.status;
    const DosResult<std::size_t> wrote = dos.Write(made.value, BytesOf(text));
    if (!wrote.ok()) return wrote.status;
    const DosHandle handles[] = {made.value};
    return dos.CommitReplacements(handles);
  }

  static std::string ReadAll(FatDos& dos, std::string_view name) {
    const DosResult<DosHandle> opened = dos.Open(name);
    if (!opened.ok()) return "<not opened>";
    std::string text;
    std::array<std::uint8_t, 100> buffer{};
    while (true) {
      const DosResult<std::size_t> got = dos.Read(opened.value, buffer);
      if (!got.ok() || got.value == 0) break;
      text.append(buffer.begin(), buffer.begin() + std::ptrdiff_t(got.value));
    }
    dos.Close(opened.value);
    return text;
  }
};

TEST_F(FatDosTest, ReplacesFilesInTheRootAndInFoldersOnEachFatType) {
  for (const std::string options : {"", "-F 16", "-F 32 -s 1", "-F 16 -S 4096"}) {
    FatImage image(options, options.empty() ? 1440 : 64 * 1024);
    ASSERT_TRUE(image.made());
    ASSERT_TRUE(image.Put("AUTOEXEC.BAT", "OLD\r\n"));
    ASSERT_TRUE(image.MakeFolder("DOS"));
    ASSERT_TRUE(image.Put("DOS/A.TXT", std::string(5000, 'a')));
    FatDos dos('C', image.path());
    const std::string_view names[] = {"C:\\AUTOEXEC.BAT", "C:\\DOS\\A.TXT"};
    ASSERT_TRUE(dos.LockFiles(names).ok());
    EXPECT_EQ(ReadAll(dos, "C:\\DOS\\A.TXT"), std::string(5000, 'a'));
    EXPECT_TRUE(Replace(dos, "C:\\AUTOEXEC.BAT", "NEW\r\n").ok());
    EXPECT_TRUE(Replace(dos, "C:\\DOS\\A.TXT", std::string(9000, 'b')).ok());
    EXPECT_TRUE(Replace(dos, "C:\\DOS\\NEW.TXT", "made").ok());
    EXPECT_EQ(ReadAll(dos, "C:\\AUTOEXEC.BAT"), "NEW\r\n");
    dos.UnlockFiles();
    EXPECT_EQ(image.Get("AUTOEXEC.BAT"), "NEW\r\n") << options;
    EXPECT_EQ(image.Get("DOS/A.TXT"), std::string(9000, 'b')) << options;
    EXPECT_EQ(image.Get("DOS/NEW.TXT"), "made") << options;
    EXPECT_TRUE(image.Clean()) << options;
  }
}

// Long-name entries right before the end mark belong to no entry: a new
// entry may take the end mark's slot, and is found there.
TEST_F(FatDosTest, ANewEntryAfterOrphanedLongNamesIsFound) {
  FatImage image("", 1440);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("Some Long Name.txt", "x"));
  std::vector<std::uint8_t> bytes = image.Bytes();
  const std::size_t root = 19 * 512;  // a 1.44 MB floppy's root folder
  std::size_t short_entry = root;
  while (bytes[short_entry + 11] == 0x0F) short_entry += 32;
  std::fill_n(bytes.begin() + std::ptrdiff_t(short_entry), 32, 0);
  test::WriteWholeFile(image.path(), bytes);
  FatDos dos('C', image.path());
  ASSERT_TRUE(Replace(dos, "C:\\NEW.TXT", "new").ok());
  EXPECT_EQ(ReadAll(dos, "C:\\NEW.TXT"), "new");
}

TEST_F(FatDosTest, RefusalsByTheEntrysAttributes) {
  FatImage image("", 1440);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("HIDDEN.TXT", "h", "+h"));
  ASSERT_TRUE(image.Put("SYSTEM.TXT", "s", "+s"));
  ASSERT_TRUE(image.Put("RDONLY.TXT", "r", "+r"));
  ASSERT_TRUE(image.MakeFolder("FOLDER"));
  FatDos dos('C', image.path());
  const struct {
    const char* name;
    DosError error;
  } cases[] = {
      {"C:\\HIDDEN.TXT", DosError::kFileNotFound},      {"C:\\SYSTEM.TXT", DosError::kFileNotFound},
      {"C:\\RDONLY.TXT", DosError::kAccessDenied},      {"C:\\FOLDER", DosError::kAccessDenied},
      {"C:\\NOFOLDER\\A.TXT", DosError::kPathNotFound}, {"C:\\BAD*.TXT", DosError::kPathNotFound}};
  const std::vector<std::uint8_t> before = image.Bytes();
  for (const auto& c : cases) {
    EXPECT_EQ(dos.CreateReplacement(c.name, "").status.error, c.error) << c.name;
  }
  // Hidden files can be read; a folder cannot.
  EXPECT_EQ(ReadAll(dos, "C:\\HIDDEN.TXT"), "h");
  EXPECT_EQ(dos.Open("C:\\FOLDER").status.error, DosError::kAccessDenied);
  EXPECT_EQ(dos.Open("C:\\NONE.TXT").status.error, DosError::kFileNotFound);
  EXPECT_EQ(image.Bytes(), before);
}

TEST_F(FatDosTest, AFullVolumeGivesAShortWriteAndAnAbandonedReplacementWritesNothing) {
  FatImage image("", 1440);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("FILLER", std::string(1457664 - 3 * 512, 'f')));
  const std::vector<std::uint8_t> before = image.Bytes();
  FatDos dos('C', image.path());
  const DosResult<DosHandle> made = dos.CreateReplacement("C:\\A.TXT", "");
  ASSERT_TRUE(made.ok());
  const std::string text(4 * 512, 'x');
  const DosResult<std::size_t> wrote = dos.Write(made.value, BytesOf(text));
  ASSERT_TRUE(wrote.ok());
  EXPECT_LT(wrote.value, text.size());
  EXPECT_TRUE(dos.Close(made.value).ok());
  EXPECT_EQ(image.Bytes(), before);
}

TEST_F(FatDosTest, AGroupWithABadHandleClosesEveryHandleAndChangesNothing) {
  FatImage image("-F 16", 32 * 1024);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("A.TXT", "a"));
  const std::vector<std::uint8_t> before = image.Bytes();
  FatDos dos('C', image.path());
  const DosResult<DosHandle> made = dos.CreateReplacement("C:\\A.TXT", "");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(dos.Write(made.value, BytesOf("new")).ok());
  const DosHandle handles[] = {made.value, DosHandle(200)};
  EXPECT_EQ(dos.CommitReplacements(handles).error, DosError::kInvalidHandle);
  EXPECT_EQ(dos.Write(made.value, BytesOf("x")).status.error, DosError::kInvalidHandle);
  EXPECT_EQ(image.Bytes(), before);
}

// Two new files and a replaced one in one folder, committed as one: each
// record and each new entry takes a slot of its own, and every one stands.
TEST_F(FatDosTest, OneCommitInOneFolderGivesEachReplacementItsOwnSlots) {
  FatImage image("-F 16", 32 * 1024);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.MakeFolder("DOS"));
  ASSERT_TRUE(image.Put("DOS/OLD.TXT", "old"));
  FatDos dos('C', image.path());
  const std::string_view names[] = {"C:\\DOS\\ONE.TXT", "C:\\DOS\\OLD.TXT", "C:\\DOS\\TWO.TXT"};
  const std::string_view texts[] = {"one", "replaced", "two"};
  std::vector<DosHandle> handles;
  for (std::size_t i = 0; i < 3; ++i) {
    const DosResult<DosHandle> made = dos.CreateReplacement(names[i], "");
    ASSERT_TRUE(made.ok()) << names[i];
    ASSERT_TRUE(dos.Write(made.value, BytesOf(texts[i])).ok());
    handles.push_back(made.value);
  }
  ASSERT_TRUE(dos.CommitReplacements(handles).ok());
  EXPECT_EQ(image.Get("DOS/ONE.TXT"), "one");
  EXPECT_EQ(image.Get("DOS/OLD.TXT"), "replaced");
  EXPECT_EQ(image.Get("DOS/TWO.TXT"), "two");
  EXPECT_TRUE(image.Clean());
}

// Another program changed the entry after the run read it: the commit is
// refused before it writes anything, as the host kind refuses it.
TEST_F(FatDosTest, ACommitWhoseEntryChangedSinceItWasReadWritesNothing) {
  FatImage image("-F 16", 32 * 1024);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("A.TXT", "a"));
  FatDos dos('C', image.path());
  const DosResult<DosHandle> made = dos.CreateReplacement("C:\\A.TXT", "");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(dos.Write(made.value, BytesOf("new")).ok());
  ASSERT_TRUE(image.Put("A.TXT", "changed by another"));
  const std::vector<std::uint8_t> before = image.Bytes();
  const DosHandle handles[] = {made.value};
  const DosStatus refused = dos.CommitReplacements(handles);
  EXPECT_EQ(refused.error, DosError::kFileChanged);
  EXPECT_FALSE(refused.critical);
  EXPECT_EQ(dos.LastExtendedError(), ExtendedError::kSharingViolation);
  EXPECT_EQ(image.Bytes(), before);
  EXPECT_EQ(image.Get("A.TXT"), "changed by another");
}

TEST_F(FatDosTest, CopiedBytesGoIntoClustersOfTheirOwn) {
  FatImage image("-F 16", 32 * 1024);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("FROM.TXT", std::string(3000, 'q')));
  FatDos dos('C', image.path());
  const DosResult<DosHandle> from = dos.Open("C:\\FROM.TXT");
  std::array<std::uint8_t, 4096> buffer{};
  ASSERT_EQ(dos.Read(from.value, buffer).value, 3000u);
  const DosResult<DosHandle> to = dos.CreateReplacement("C:\\TO.TXT", "");
  ASSERT_TRUE(dos.CopyReadBytes(from.value, to.value).ok());
  const DosHandle handles[] = {to.value};
  ASSERT_TRUE(dos.CommitReplacements(handles).ok());
  dos.Close(from.value);
  EXPECT_EQ(image.Get("TO.TXT"), std::string(3000, 'q'));
  EXPECT_TRUE(image.Clean());  // a shared cluster would be cross-linked
}

TEST_F(FatDosTest, SearchesFollowTheMaskAndGiveTheEntrysFields) {
  FatImage image("-F 16", 32 * 1024);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("ONE.BAT", "1"));
  ASSERT_TRUE(image.Put("TWO.BAT", "22", "+h"));
  ASSERT_TRUE(image.Put("Long Name.bat", "333"));
  ASSERT_TRUE(image.MakeFolder("SUB.BAT"));
  FatDos dos('C', image.path());
  FindArea area;
  dos.SetTransferArea(area);
  const auto names = [&](FileAttributes mask) {
    std::vector<std::string> found;
    for (DosStatus s = dos.FindFirst("C:\\*.BAT", mask); s.ok(); s = dos.FindNext()) {
      found.push_back(area.Name());
    }
    return found;
  };
  EXPECT_EQ(names(FileAttributes::kNormal), (std::vector<std::string>{"ONE.BAT", "LONGNA~1.BAT"}));
  EXPECT_EQ(names(FileAttributes::kHidden | FileAttributes::kDirectory),
            (std::vector<std::string>{"ONE.BAT", "TWO.BAT", "LONGNA~1.BAT", "SUB.BAT"}));
  ASSERT_TRUE(dos.FindFirst("C:\\TWO.BAT", FileAttributes::kHidden).ok());
  EXPECT_EQ(area.bytes[FindArea::kAttributeOffset] & 0x02, 0x02);
  EXPECT_EQ(area.bytes[26], 2);
  EXPECT_EQ(dos.FindFirst("C:\\NONE.*", FileAttributes::kNormal).error, DosError::kNoMoreFiles);
  EXPECT_EQ(dos.FindFirst("C:\\NODIR\\*.*", FileAttributes::kNormal).error,
            DosError::kPathNotFound);
}

// What a killed run left, a record and a chain no entry reaches, is freed
// under the next lock; a record whose entry took the new chain frees the old.
TEST_F(FatDosTest, TheLockMendsWhatAKilledRunLeft) {
  FatImage image("-F 32 -s 1", 40 * 1024);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("AUTOEXEC.BAT", "OLD\r\n"));
  ASSERT_TRUE(image.Clean());
  {
    DosResult<Disk> file = Disk::Open(image.path(), Waits{});
    DosResult<FatVolume> volume = FatVolume::Mount(std::move(file.value));
    ASSERT_TRUE(volume.ok());
    FatVolume& v = volume.value;
    DosResult<FatFolder> root = FatFolder::Read(v, 0);
    ASSERT_TRUE(root.ok());
    const std::size_t entry = *root.value.Find(FcbOfDosName("AUTOEXEC.BAT"));
    const Cluster old_first = FieldsOf(root.value.at(entry), FatType::kFat32).first_cluster;
    const std::vector<Cluster> free = v.FindFree(2, {}).value;
    const FatChange chain[] = {{free[0], free[1]}, {free[1], v.EndOfChain()}};
    ASSERT_TRUE(v.Apply(chain).ok());
    const std::size_t slot = root.value.FreeSlots(1, {}).front();
    ASSERT_TRUE(
        root.value.Put(v, slot, EncodeRecord({std::uint16_t(entry), free[0], old_first})).ok());
  }
  EXPECT_FALSE(image.Clean());
  FatDos dos('C', image.path());
  const std::string_view names[] = {"C:\\AUTOEXEC.BAT"};
  ASSERT_TRUE(dos.LockFiles(names).ok());
  dos.UnlockFiles();
  EXPECT_TRUE(image.Clean());
  EXPECT_EQ(image.Get("AUTOEXEC.BAT"), "OLD\r\n");
}

}  // namespace
}  // namespace bootline
