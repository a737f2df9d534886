/*
 * Runs one DriveServices over a FAT image and a host folder at once, and checks which drive
 * variables count as images. The first test opens, reads, searches, locks and commits through that
 * one object, so each handle and search must find its way back to the drive it came from. Its
 * steps build on each other: read positions, the closed handle and the texts on both drives carry
 * over from one check to the next. The second test needs only files and links, since it opens no
 * image.
 */
#include "dos/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "dos/fat/fat_dos.h"
#include "dos/host/host_dos.h"
#include "testing/fat_images.h"
#include "testing/scoped_temp_dir.h"

namespace bootline {
namespace {

std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Drive C: an image, drive D: a host folder: each call goes to the drive's
// own kind, handles and searches included.
TEST(DriveServicesTest, EachDriveGoesToItsKind) {
  if (!test::HaveFatTools()) GTEST_SKIP() << "needs dosfstools and mtools";
  test::FatImage image("", 1440);
  ASSERT_TRUE(image.made());
  ASSERT_TRUE(image.Put("A.TXT", "on the image"));
  ASSERT_TRUE(image.Put("Z.TXT", "z"));
  test::ScopedTempDir folder;
  // The lookup below holds this map by reference, so the map must outlive the services made with
  // it.
  const std::map<std::string, std::string> variables = {{"BOOTLINE_DRIVE_C", image.path()},
                                                        {"BOOTLINE_DRIVE_D", folder.path()}};
  const VariableLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  // D: is missing from the result because its variable names a folder.
  const std::map<char, std::string> images = DriveServices::ImageDrives(lookup);
  EXPECT_EQ(images, (std::map<char, std::string>{{'C', image.path()}}));

  test::WriteWholeFile(folder.Join("B.TXT"), {'o', 'n', ' ', 'd'});
  std::map<char, std::unique_ptr<DosServices>> image_drives;
  // FatDos opens no disk when it is made: the first call that needs the volume mounts it.
  image_drives.emplace('C', std::make_unique<FatDos>('C', image.path()));
  DriveServices dos(std::make_unique<HostDos>(lookup, ""), std::move(image_drives));
  const DosResult<DosHandle> on_c = dos.Open("C:\\A.TXT");
  const DosResult<DosHandle> on_d = dos.Open("D:\\B.TXT");
  ASSERT_TRUE(on_c.ok() && on_d.ok());
  // Read and Close are given nothing but the handle, so one number for both files would leave them
  // unable to tell the drives apart.
  EXPECT_NE(on_c.value, on_d.value);
  std::array<std::uint8_t, 64> buffer{};
  EXPECT_EQ(dos.Read(on_d.value, buffer).value, 4u);
  // "on the image" is 12 bytes, "on d" is 4: the counts alone show which file was read.
  EXPECT_EQ(dos.Read(on_c.value, buffer).value, 12u);
  EXPECT_TRUE(dos.Close(on_c.value).ok());
  EXPECT_EQ(dos.Read(on_c.value, buffer).status.error, DosError::kInvalidHandle);
  // The 4 bytes were read above, so the position is at the end and 0 is a success. It also shows
  // that closing C:'s handle left D:'s open.
  EXPECT_EQ(dos.Read(on_d.value, buffer).value, 0u);
  // A search goes on where it started.
  FindArea area;
  dos.SetTransferArea(area);
  ASSERT_TRUE(dos.FindFirst("C:\\*.*", FileAttributes::kNormal).ok());
  EXPECT_EQ(area.Name(), "A.TXT");
  // FindNext takes no name: the drive has to be remembered from the FindFirst before it.
  ASSERT_TRUE(dos.FindNext().ok());
  EXPECT_EQ(area.Name(), "Z.TXT");
  EXPECT_EQ(dos.FindNext().error, DosError::kNoMoreFiles);
  ASSERT_TRUE(dos.FindFirst("D:\\*.TXT", FileAttributes::kNormal).ok());
  EXPECT_EQ(area.Name(), "B.TXT");
  // Each drive's files are locked and replaced by their own kind; one commit
  // on two kinds, which could not be taken back together, is refused with
  // nothing changed.
  const std::string_view names[] = {"C:\\A.TXT", "D:\\B.TXT"};
  ASSERT_TRUE(dos.LockFiles(names).ok());
  // Opens a replacement of each file and writes to it, leaving both uncommitted. The second use of
  // it relies on the refused commit having closed its handles, since FatDos denies a second open
  // replacement of the same name.
  const auto replace_both = [&](std::string_view c_text, std::string_view d_text) {
    const DosResult<DosHandle> new_c = dos.CreateReplacement("C:\\A.TXT", "");
    const DosResult<DosHandle> new_d = dos.CreateReplacement("D:\\B.TXT", "");
    EXPECT_TRUE(new_c.ok() && new_d.ok());
    EXPECT_TRUE(dos.Write(new_c.value, BytesOf(c_text)).ok());
    EXPECT_TRUE(dos.Write(new_d.value, BytesOf(d_text)).ok());
    return std::array<DosHandle, 2>{new_c.value, new_d.value};
  };
  const std::array<DosHandle, 2> refused = replace_both("refused c", "refused d");
  EXPECT_EQ(dos.CommitReplacements(refused).error, DosError::kNotSameDevice);
  EXPECT_EQ(image.Get("A.TXT"), "on the image");
  EXPECT_EQ(test::ReadWholeFile(folder.Join("B.TXT")),
            (std::vector<std::uint8_t>{'o', 'n', ' ', 'd'}));
  // The distance to the end iterator is the number of entries: 1 is B.TXT alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "the refused replacement is left in the folder";
  const std::array<DosHandle, 2> both = replace_both("new c", "new d");
  // One handle a commit, C:'s first and then D:'s, keeps each commit on one kind of drive.
  EXPECT_TRUE(dos.CommitReplacements(std::span(both).first(1)).ok());
  EXPECT_TRUE(dos.CommitReplacements(std::span(both).last(1)).ok());
  dos.UnlockFiles();
  EXPECT_EQ(image.Get("A.TXT"), "new c");
  const std::vector<std::uint8_t> d = test::ReadWholeFile(folder.Join("B.TXT"));
  EXPECT_EQ(std::string(d.begin(), d.end()), "new d");
  EXPECT_TRUE(image.Clean());
}

// A drive is an image when its variable names a regular file, directly or
// through links (a profile's "current.img" re-pointed at another disk); a
// folder, a link to one, a link to nothing and a FIFO are not.
TEST(DriveServicesTest, ALinkToAnImageFileIsAnImageDrive) {
  test::ScopedTempDir dir;
  // The text is no boot sector, so the choice cannot depend on the contents.
  test::WriteFileBytes(dir.Join("disk.img"), "any bytes: the image is looked into later");
  std::filesystem::create_directory(dir.Join("folder"));
  // Opening a FIFO for reading normally waits for a writer, so a check that opened it could hang
  // here.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // A relative target is resolved from the link's own folder, whatever the working directory is.
  std::filesystem::create_symlink("disk.img", dir.Join("link.img"));
  std::filesystem::create_symlink(dir.Join("link.img"), dir.Join("chain.img"));
  std::filesystem::create_symlink("folder", dir.Join("folder.lnk"));
  std::filesystem::create_symlink("missing.img", dir.Join("dangling.img"));
  const std::map<std::string, std::string> variables = {
      {"BOOTLINE_DRIVE_A", dir.Join("disk.img")},   {"BOOTLINE_DRIVE_B", dir.Join("link.img")},
      {"BOOTLINE_DRIVE_C", dir.Join("chain.img")},  {"BOOTLINE_DRIVE_D", dir.Join("folder")},
      {"BOOTLINE_DRIVE_E", dir.Join("folder.lnk")}, {"BOOTLINE_DRIVE_F", dir.Join("dangling.img")},
      {"BOOTLINE_DRIVE_G", dir.Join("fifo")},       {"BOOTLINE_DRIVE_H", ""},
  };
  const VariableLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  // The paths expected are those the variables hold, not the targets: B: stays link.img although
  // it leads to disk.img.
  EXPECT_EQ(
      DriveServices::ImageDrives(lookup),
      (std::map<char, std::string>{
          {'A', dir.Join("disk.img")}, {'B', dir.Join("link.img")}, {'C', dir.Join("chain.img")}}));
}

}  // namespace
}  // namespace bootline
