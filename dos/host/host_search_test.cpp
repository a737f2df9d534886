/*
 * Runs find first and find next through HostDos against real files in a temporary folder, and
 * checks how DOS attributes decide what may be found, opened or replaced. Each test puts its files
 * in `dir_`, makes a HostDos and compares DOS names, find-data bytes or described statuses.
 * FindFirst and FindNext write both their result and the search mark into the area last given to
 * SetTransferArea, so that area must outlive its search and be set again when a test switches
 * searches.
 */
#include "dos/host/host_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "dos/host/host_attributes.h"
#include "dos/host/host_dos.h"
#include "testing/host_dos_fixture.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {
namespace {

constexpr FileAttributes kHidden = FileAttributes::kHidden;
constexpr FileAttributes kSystem = FileAttributes::kSystem;
constexpr FileAttributes kFolder = FileAttributes::kDirectory;

// Files with every kind of attribute, and entries that are not files.
class HostAttributeTest : public HostDosTest {
 protected:
  void SetUp() override {
    for (const char* name : {"plain.txt", "ro.txt", "hid.txt", "sys.txt", "hidsys.txt", "arc.txt",
                             "blob.txt", "mode.txt"}) {
      // Each file holds its own host name, so a later read shows which file was reached.
      WriteFileBytes(dir_.Join(name), name);
    }
    SetDosAttrib(dir_.Join("ro.txt"), "0x1");
    // The explicit length keeps the zero byte in the value; ParseDosAttrib stops there and still
    // gives 0x2.
    SetDosAttrib(dir_.Join("hid.txt"), std::string("0x2\0", 4));
    SetDosAttrib(dir_.Join("sys.txt"), "0x4");
    SetDosAttrib(dir_.Join("hidsys.txt"), "0x6");
    SetDosAttrib(dir_.Join("arc.txt"), "0x20");
    // This value does not begin with "0x" text, so ParseDosAttrib gives nullopt and the file
    // counts as ordinary.
    SetDosAttrib(dir_.Join("blob.txt"), std::string("\x03\x00\x03\x00\x06\x00", 6));
    ::chmod(dir_.Join("mode.txt").c_str(), 0444);
    std::filesystem::create_directory(dir_.Join("subdir"));
    ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0644), 0);
  }
};

TEST_F(HostAttributeTest, TheMaskDecidesWhichEntriesAreFound) {
  HostDos dos = MakeDos();
  const std::vector<std::string> ordinary = {"ARC.TXT", "BLOB.TXT", "MODE.TXT", "PLAIN.TXT",
                                             "RO.TXT"};
  EXPECT_EQ(Listing(dos, "C:\\*.*"), ordinary);
  EXPECT_EQ(Listing(dos, "C:\\*.*", FileAttributes::kReadOnly | FileAttributes::kArchive),
            ordinary);
  // HIDSYS.TXT stays out: with only the hidden bit in the mask, 0x06 & ~0x02 leaves the system bit
  // 0x04 over.
  EXPECT_EQ(Listing(dos, "C:\\*.*", kHidden),
            (std::vector<std::string>{"ARC.TXT", "BLOB.TXT", "HID.TXT", "MODE.TXT", "PLAIN.TXT",
                                      "RO.TXT"}));
  EXPECT_EQ(Listing(dos, "C:\\*.*", kSystem),
            (std::vector<std::string>{"ARC.TXT", "BLOB.TXT", "MODE.TXT", "PLAIN.TXT", "RO.TXT",
                                      "SYS.TXT"}));
  EXPECT_EQ(Listing(dos, "C:\\*.*", kHidden | kSystem),
            (std::vector<std::string>{"ARC.TXT", "BLOB.TXT", "HID.TXT", "HIDSYS.TXT", "MODE.TXT",
                                      "PLAIN.TXT", "RO.TXT", "SYS.TXT"}));
  // A pattern without an extension leaves out the .TXT files. The FIFO has no extension either,
  // but is passed over as neither file nor folder.
  EXPECT_EQ(Listing(dos, "C:\\*", kFolder), std::vector<std::string>{"SUBDIR"});
  // The volume label alone: a host folder has none.
  EXPECT_TRUE(Listing(dos, "C:\\*.*", FileAttributes::kVolumeLabel).empty());
}

TEST_F(HostAttributeTest, FindDataCarriesTheAttributes) {
  HostDos dos = MakeDos();
  FindArea area;
  dos.SetTransferArea(area);
  std::vector<std::pair<std::string, int>> seen;
  for (DosStatus s = dos.FindFirst("C:\\*.*", kHidden | kSystem | kFolder); s.ok();
       s = dos.FindNext()) {
    seen.emplace_back(area.Name(), area.bytes[FindArea::kAttributeOffset]);
  }
  // Files get archive 0x20 plus their stored bits, so HIDSYS.TXT is 0x20 | 0x06 = 0x26; the folder
  // has 0x10 and no archive bit. MODE.TXT gets its 0x01 from the cleared owner write bit alone.
  const std::vector<std::pair<std::string, int>> expected = {
      {"ARC.TXT", 0x20},    {"BLOB.TXT", 0x20}, {"HID.TXT", 0x22},
      {"HIDSYS.TXT", 0x26}, {"MODE.TXT", 0x21}, {"PLAIN.TXT", 0x20},
      {"RO.TXT", 0x21},     {"SUBDIR", 0x10},   {"SYS.TXT", 0x24}};
  EXPECT_EQ(seen, expected);  // never the FIFO
}

// ReplaceableFile refuses by the attribute bits before a new file is made, so the result does not
// depend on permission checks that root would pass. RO.TXT is read-only by its stored attribute,
// MODE.TXT by its mode.
TEST_F(HostAttributeTest, ReadOnlyFilesAreRefusedToWritersEvenForRoot) {
  HostDos dos = MakeDos();
  const std::string denied = Describe(DosError::kAccessDenied);
  for (const char* name : {"RO.TXT", "MODE.TXT"}) {
    SCOPED_TRACE(name);
    const std::string host = dir_.Join(name == std::string("RO.TXT") ? "ro.txt" : "mode.txt");
    const std::string before = ReadFileBytes(host);
    const std::string dos_name = std::string("C:\\") + name;
    EXPECT_EQ(Describe(dos.CreateReplacement(dos_name, "").status), denied);
    EXPECT_EQ(dos.LastExtendedError(), ExtendedError(0x05));
    EXPECT_EQ(ReadFileBytes(host), before);
    EXPECT_EQ(ReadThrough(dos, dos_name), before);  // reading is fine
  }
}

TEST_F(HostAttributeTest, FoldersAndSpecialFilesCannotBeOpenedOrReplaced) {
  HostDos dos = MakeDos();
  const std::string denied = Describe(DosError::kAccessDenied);
  for (const char* name : {"C:\\SUBDIR", "C:\\FIFO"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Describe(dos.Open(name).status), denied);
    EXPECT_EQ(Describe(dos.CreateReplacement(name, "").status), denied);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Join("subdir")));
  EXPECT_TRUE(std::filesystem::is_fifo(dir_.Join("fifo")));
}

// OpenNamed tests no hidden or system bit, unlike ReplaceableFile, which answers file not found
// for such files.
TEST_F(HostAttributeTest, HiddenAndSystemFilesOpenByName) {
  HostDos dos = MakeDos();
  EXPECT_EQ(ReadThrough(dos, "C:\\HID.TXT"), "hid.txt");
  EXPECT_EQ(ReadThrough(dos, "C:\\HIDSYS.TXT"), "hidsys.txt");
}

using HostSearchTest = HostDosTest;

// Joins up to 4 bytes, lowest first: 0x2C 0x01 gives 0x012C, which is 300. The cast comes before
// the shift so that a high fourth byte is not shifted into the sign of an int.
std::uint32_t Little(const FindArea& area, std::size_t offset, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint32_t(area.bytes[offset + i]) << (8 * i);
  return value;
}

// A failed ASSERT_EQ leaves only this helper; the calling test goes on.
void SetModificationTime(const std::string& path, std::time_t when) {
  const timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST_F(HostSearchTest, FindDataHoldsTimeDateSizeAndTheEndedName) {
  WriteFileBytes(dir_.Join("Data.Txt"), std::string(300, 'd'));
  std::tm local{};
  local.tm_year = 2021 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 5;
  local.tm_min = 6;
  local.tm_sec = 8;
  // Lets mktime work out daylight saving, so that localtime_r in DosStampOf gets the same clock
  // time back in the machine's own zone.
  local.tm_isdst = -1;
  SetModificationTime(dir_.Join("Data.Txt"), std::mktime(&local));
  HostDos dos = MakeDos();
  FindArea area;
  // With this filler, zeros found after the name must have been written by the search. DropSearch
  // also reads the filler as a search number, which the still empty table does not hold.
  area.bytes.fill(0xEE);
  dos.SetTransferArea(area);
  ASSERT_EQ(Describe(dos.FindFirst("C:\\DATA.TXT", FileAttributes::kNormal)), "ok");
  EXPECT_EQ(area.bytes[FindArea::kAttributeOffset], 0x20);
  // Seconds are kept in steps of two, so 8 is stored as 4: 10240 + 192 + 4 = 0x28C4.
  EXPECT_EQ(Little(area, 22, 2), (5u << 11) | (6u << 5) | 4u);
  // Years count from 1980 and months from 1, so 41, 3 and 4 give 0x5264.
  EXPECT_EQ(Little(area, 24, 2), (41u << 9) | (3u << 5) | 4u);
  EXPECT_EQ(Little(area, 26, 4), 300u);
  EXPECT_EQ(area.Name(), "DATA.TXT");
  for (std::size_t i = FindArea::kNameOffset + 8; i < area.bytes.size(); ++i) {
    EXPECT_EQ(area.bytes[i], 0) << "byte " << i;
  }
}

TEST_F(HostSearchTest, TimesBeforeDosBeganAreZero) {
  WriteFileBytes(dir_.Join("old.txt"), "");
  // One year after the start of 1970 is well before 1980 in every time zone.
  SetModificationTime(dir_.Join("old.txt"), 86400 * 365);
  HostDos dos = MakeDos();
  FindArea area;
  dos.SetTransferArea(area);
  ASSERT_EQ(Describe(dos.FindFirst("C:\\OLD.TXT", FileAttributes::kNormal)), "ok");
  EXPECT_EQ(Little(area, 22, 4), 0u);
}

// The files are made out of order. '.' sorts before the letters and '_' after 'Z', so AB.BAT comes
// before ABC.BAT and _X comes last.
TEST_F(HostSearchTest, EntriesComeInByteOrderOfTheirDosNames) {
  for (const char* name : {"zeta", "beta.BAT", "_x", "Alpha.bat", "b", "ab.bat", "abc.bat"}) {
    WriteFileBytes(dir_.Join(name), "");
  }
  HostDos dos = MakeDos();
  EXPECT_EQ(Listing(dos, "C:\\*.*"), (std::vector<std::string>{"AB.BAT", "ABC.BAT", "ALPHA.BAT",
                                                               "B", "BETA.BAT", "ZETA", "_X"}));
  EXPECT_EQ(Listing(dos, "C:\\*"), (std::vector<std::string>{"B", "ZETA", "_X"}));
  // ABC.BAT is left out because its name has a third character where the pattern has none.
  EXPECT_EQ(Listing(dos, "c:\\a?.bat"), (std::vector<std::string>{"AB.BAT"}));
  EXPECT_EQ(Listing(dos, "C:\\?.*"), (std::vector<std::string>{"B"}));
  // The star must also match nothing at all, or AB.BAT would be missing.
  EXPECT_EQ(Listing(dos, "C:\\AB*.BAT"), (std::vector<std::string>{"AB.BAT", "ABC.BAT"}));
}

TEST_F(HostSearchTest, SearchesInSubfoldersSeeThoseFoldersOnly) {
  std::filesystem::create_directories(dir_.Join("Dos"));
  WriteFileBytes(dir_.Join("Dos/edit.com"), "");
  WriteFileBytes(dir_.Join("top.com"), "");
  HostDos dos = MakeDos();
  EXPECT_EQ(Listing(dos, "C:\\DOS\\*.COM"), std::vector<std::string>{"EDIT.COM"});
  EXPECT_EQ(Listing(dos, "C:\\*.COM"), std::vector<std::string>{"TOP.COM"});
}

TEST_F(HostSearchTest, FailedSearchesSayWhy) {
  WriteFileBytes(dir_.Join("a.txt"), "");
  HostDos dos = MakeDos();
  FindArea area;
  dos.SetTransferArea(area);
  const std::string no_more = Describe(DosError::kNoMoreFiles);
  EXPECT_EQ(Describe(dos.FindNext()), no_more);  // no search yet
  EXPECT_EQ(Describe(dos.FindFirst("C:\\*.BAT", FileAttributes::kNormal)), no_more);
  EXPECT_EQ(dos.LastExtendedError(), ExtendedError(0x12));
  // The failed FindFirst had already dropped the area's old search and stored no new mark, so
  // there is nothing to go on with.
  EXPECT_EQ(Describe(dos.FindNext()), no_more);
  // FcbOfPattern takes no name with two dots, and StartSearch reports that as no more files, not
  // as a bad path.
  EXPECT_EQ(Describe(dos.FindFirst("C:\\A.B.C", FileAttributes::kNormal)), no_more);
  EXPECT_EQ(Describe(dos.FindFirst("C:\\NODIR\\*.*", FileAttributes::kNormal)),
            Describe(DosError::kPathNotFound));
  EXPECT_EQ(Describe(dos.FindFirst("C:\\A.TXT\\*.*", FileAttributes::kNormal)),
            Describe(DosError::kPathNotFound));
  // A single match leaves no mark in the area and nothing in the table, so each FindNext after it
  // fails alike.
  EXPECT_EQ(Describe(dos.FindFirst("C:\\A.TXT", FileAttributes::kNormal)), "ok");
  EXPECT_EQ(Describe(dos.FindNext()), no_more);
  EXPECT_EQ(Describe(dos.FindNext()), no_more);
}

// Each area carries its own search number and next index. The first goes through A, B and C.TXT,
// the second through B.BAT, B.TXT and BB.BAT, and neither moves the other on.
TEST_F(HostSearchTest, TwoAreasCarryTwoSearches) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "b.bat", "bb.bat"}) {
    WriteFileBytes(dir_.Join(name), "");
  }
  HostDos dos = MakeDos();
  FindArea first;
  FindArea second;
  dos.SetTransferArea(first);
  ASSERT_EQ(Describe(dos.FindFirst("C:\\*.TXT", FileAttributes::kNormal)), "ok");
  dos.SetTransferArea(second);
  ASSERT_EQ(Describe(dos.FindFirst("C:\\B*.*", FileAttributes::kNormal)), "ok");
  EXPECT_EQ(second.Name(), "B.BAT");
  dos.SetTransferArea(first);
  ASSERT_EQ(Describe(dos.FindNext()), "ok");
  EXPECT_EQ(first.Name(), "B.TXT");
  EXPECT_EQ(second.Name(), "B.BAT");  // untouched
  dos.SetTransferArea(second);
  ASSERT_EQ(Describe(dos.FindNext()), "ok");
  EXPECT_EQ(second.Name(), "B.TXT");
  dos.SetTransferArea(first);
  ASSERT_EQ(Describe(dos.FindNext()), "ok");
  EXPECT_EQ(first.Name(), "C.TXT");
  EXPECT_EQ(Describe(dos.FindNext()), Describe(DosError::kNoMoreFiles));
  // The first search is used up and erased by now; the second is kept under another number and
  // still has its last entry to give.
  dos.SetTransferArea(second);
  ASSERT_EQ(Describe(dos.FindNext()), "ok");
  EXPECT_EQ(second.Name(), "BB.BAT");
  EXPECT_EQ(Describe(dos.FindNext()), Describe(DosError::kNoMoreFiles));
}

TEST_F(HostSearchTest, ANewFindFirstStartsAFreshSearchInTheArea) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFileBytes(dir_.Join(name), "");
  HostDos dos = MakeDos();
  FindArea area;
  dos.SetTransferArea(area);
  ASSERT_EQ(Describe(dos.FindFirst("C:\\*.TXT", FileAttributes::kNormal)), "ok");
  ASSERT_EQ(Describe(dos.FindNext()), "ok");
  // FindFirst drops the old search, whose next entry was C.TXT, before it starts a new one, so the
  // FindNext below gives B.TXT.
  ASSERT_EQ(Describe(dos.FindFirst("C:\\*.TXT", FileAttributes::kNormal)), "ok");
  EXPECT_EQ(area.Name(), "A.TXT");
  ASSERT_EQ(Describe(dos.FindNext()), "ok");
  EXPECT_EQ(area.Name(), "B.TXT");
}

// The matches are collected once, at FindFirst, so files replaced during the loop are neither
// skipped nor found twice.
TEST_F(HostSearchTest, ReplacingEachMatchAsItIsFoundGoesOnWithTheSearch) {
  for (const char* name : {"a.tmp", "b.tmp", "c.tmp", "keep.txt"}) {
    WriteFileBytes(dir_.Join(name), "");
  }
  HostDos dos = MakeDos();
  FindArea area;
  dos.SetTransferArea(area);
  std::vector<std::string> replaced;
  for (DosStatus s = dos.FindFirst("C:\\*.TMP", FileAttributes::kNormal); s.ok();
       s = dos.FindNext()) {
    DosResult<DosHandle> made = dos.CreateReplacement("C:\\" + area.Name(), "");
    ASSERT_EQ(Describe(made.status), "ok");
    // No drive is locked here, so CommitHandle settles each replacement at once and does not keep
    // it to be taken back.
    ASSERT_EQ(Describe(dos.CommitReplacements(std::array{made.value})), "ok");
    replaced.push_back(area.Name());
  }
  EXPECT_EQ(replaced, (std::vector<std::string>{"A.TMP", "B.TMP", "C.TMP"}));
  EXPECT_EQ(Listing(dos, "C:\\*.*"),
            (std::vector<std::string>{"A.TMP", "B.TMP", "C.TMP", "KEEP.TXT"}));
}

// Until SetTransferArea is called, the state's `area` points at its own default area, which
// carries the mark from one call to the next.
TEST_F(HostSearchTest, WithoutATransferAreaSearchesStillWork) {
  WriteFileBytes(dir_.Join("a.txt"), "");
  WriteFileBytes(dir_.Join("b.txt"), "");
  HostDos dos = MakeDos();
  EXPECT_EQ(Describe(dos.FindFirst("C:\\*.*", FileAttributes::kNormal)), "ok");
  EXPECT_EQ(Describe(dos.FindNext()), "ok");
  EXPECT_EQ(Describe(dos.FindNext()), Describe(DosError::kNoMoreFiles));
}

}  // namespace
}  // namespace bootline::test
