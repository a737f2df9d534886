#include "dos/host/host_drive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_temp_dir.h"

namespace bootline {
namespace {

using test::ScopedTempDir;
using test::WriteFileBytes;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// How the folders beneath a drive are opened: by the kernel (openat2), or by
// the program's own walk, one component at a time, where the kernel has no
// openat2.
enum class Resolver { kKernel, kWalk };

void PrintTo(Resolver resolver, std::ostream* out) {
  *out << (resolver == Resolver::kKernel ? "openat2" : "own walk");
}

// From now on the calling thread, and it alone, gets ENOSYS from openat2, as
// from a kernel that has none. False where the filter cannot be set.
bool TakeOpenat2Away() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  return ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) < 0 && errno == ENOSYS;
}

// Runs `body` on a thread of its own, where openat2 is taken away for the
// walk. The filter stays with that thread and ends with it.
void WithResolver(Resolver resolver, const std::function<void()>& body) {
  if (resolver == Resolver::kWalk && kAuditArch == 0) {
    ADD_FAILURE() << "no seccomp architecture known for this machine";
    return;
  }
  std::thread([&] {
    if (resolver == Resolver::kWalk && !TakeOpenat2Away()) {
      ADD_FAILURE() << "openat2 could not be taken away: " << std::strerror(errno);
      return;
    }
    body();
  }).join();
}

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::optional<Identity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// A drive folder beside a folder outside it:
//   <dir>/drive/REAL/INNER/, <dir>/drive/OTHER/INNER/, <dir>/OUT/INNER/
// and links in the drive of every kind: to a folder inside it (relative and
// absolute), out of it, and up from its root.
class HostDriveLinkTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    for (const char* folder : {"drive/REAL/INNER", "drive/OTHER/INNER", "OUT/INNER"}) {
      std::filesystem::create_directories(dir_.Join(folder));
    }
    const std::string drive = dir_.Join("drive");
    std::filesystem::create_directory_symlink("REAL", drive + "/LINK");
    std::filesystem::create_directory_symlink(drive + "/REAL", drive + "/ABS");
    std::filesystem::create_directory_symlink("INNER", drive + "/OTHER/ILINK");
    std::filesystem::create_directory_symlink("../OUT", drive + "/OUTREL");
    std::filesystem::create_directory_symlink(dir_.Join("OUT"), drive + "/OUTABS");
    std::filesystem::create_directory_symlink("..", drive + "/UP");
  }

  std::string Drive() const { return dir_.Join("drive"); }

  ScopedTempDir dir_;
};

// A folder on the way that is a link, which a swap may have put there since
// the folder was listed, is never opened through, whichever resolver opens
// it and wherever the link leads; real folders are opened as they are.
TEST_P(HostDriveLinkTest, AFolderOpenPassesThroughNoLink) {
  struct Case {
    HostPath path;
    /// The folder opened, from <dir>; empty when the open must fail.
    std::string opens;
  };
  const std::vector<Case> cases = {
      {{"REAL"}, "drive/REAL"},
      {{"REAL", "INNER"}, "drive/REAL/INNER"},
      // The last component a link that stays in the drive.
      {{"LINK"}, ""},
      {{"OTHER", "ILINK"}, ""},
      // A link in the middle of the path, inside the drive or out of it.
      {{"LINK", "INNER"}, ""},
      {{"ABS", "INNER"}, ""},
      {{"OUTREL", "INNER"}, ""},
      {{"OUTABS", "INNER"}, ""},
      {{"UP", "OUT", "INNER"}, ""},
      {{"UP", "drive", "REAL"}, ""},
  };
  DosResult<HostDrive> drive = HostDrive::Open(Drive());
  ASSERT_TRUE(drive.ok());
  WithResolver(GetParam(), [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(JoinHostPath(c.path));
      const DosResult<HostFd> opened = drive.value.OpenFolder(c.path, O_RDONLY);
      const DosResult<FolderToLook> at = drive.value.At(c.path);
      if (c.opens.empty()) {
        EXPECT_FALSE(opened.ok()) << "opened " << JoinHostPath(c.path) << " through a link";
        EXPECT_FALSE(at.ok()) << "looked at " << JoinHostPath(c.path) << " through a link";
        continue;
      }
      ASSERT_TRUE(opened.ok() && at.ok());
      EXPECT_EQ(IdentityOf(opened.value.get()), IdentityOf(dir_.Join(c.opens)));
      EXPECT_EQ(IdentityOf(at.value.get()), IdentityOf(dir_.Join(c.opens)));
    }
  });
}

// A folder swapped for a link to another folder of the drive, after the run
// listed it and before it lists it again, is not the folder listed: the
// names in the other folder stay unseen.
TEST_P(HostDriveLinkTest, AFolderSwappedForALinkIsNotListedThroughIt) {
  WriteFileBytes(Drive() + "/OTHER/INNER/X.BAT", "other");
  DosResult<HostDrive> drive = HostDrive::Open(Drive());
  ASSERT_TRUE(drive.ok());
  WithResolver(GetParam(), [&] {
    const DosResult<FolderView> before = ViewFolder(drive.value, "C:\\REAL\\INNER\\X.BAT");
    ASSERT_TRUE(before.ok());
    EXPECT_FALSE(before.value.Named().has_value());
    std::filesystem::rename(Drive() + "/REAL", Drive() + "/REAL.OLD");
    std::filesystem::create_directory_symlink("OTHER", Drive() + "/REAL");
    const DosResult<std::vector<HostEntry>> listed = drive.value.List(before.value.folder);
    EXPECT_FALSE(listed.ok()) << "listed OTHER\\INNER as REAL\\INNER";
  });
}

INSTANTIATE_TEST_SUITE_P(EitherResolver, HostDriveLinkTest,
                         ::testing::Values(Resolver::kKernel, Resolver::kWalk),
                         [](const auto& info) {
                           return info.param == Resolver::kKernel ? std::string("Kernel")
                                                                  : std::string("OwnWalk");
                         });

// Where a link leads, for readable comparisons.
std::string Describe(const std::optional<RealPlace>& place) {
  if (!place) return "nowhere";
  HostPath path = place->folder;
  path.push_back(place->name);
  return JoinHostPath(path);
}

// ".." at the drive's root leads out of the drive, as on a file server: a
// link that goes up from the root is no file, even where the root holds a
// file of the name it names next. Below the root ".." is the folder above.
TEST(HostDriveFollowTest, UpFromTheRootLeadsOutOfTheDrive) {
  ScopedTempDir dir;
  const std::string root = dir.Join("drive");
  std::filesystem::create_directories(root + "/SUB/DEEP");
  for (const std::string& file : {dir.Join("X.BAT"), root + "/X.BAT", root + "/SUB/Y.BAT"}) {
    WriteFileBytes(file, "x");
  }
  std::filesystem::create_directory_symlink("..", root + "/UP");
  std::filesystem::create_directory_symlink("../..", root + "/SUB/UP2");
  DosResult<HostDrive> drive = HostDrive::Open(root);
  ASSERT_TRUE(drive.ok());
  // An absolute target counts by the drive's real path.
  const std::string real_root = std::filesystem::canonical(root).string();
  struct Case {
    HostPath from;
    std::string target;
    /// Where it leads ("SUB/Y.BAT"), or "nowhere".
    std::string leads_to;
  };
  const std::vector<Case> cases = {
      {{}, "../X.BAT", "nowhere"},
      {{}, "./../X.BAT", "nowhere"},
      {{}, "SUB/../../X.BAT", "nowhere"},
      {{"SUB"}, "../../X.BAT", "nowhere"},
      {{"SUB", "DEEP"}, "../../../X.BAT", "nowhere"},
      {{}, real_root + "/../X.BAT", "nowhere"},
      {{}, "UP/X.BAT", "nowhere"},
      {{}, "SUB/UP2/X.BAT", "nowhere"},
      // Inside the drive.
      {{"SUB"}, "../X.BAT", "X.BAT"},
      {{}, "SUB/../X.BAT", "X.BAT"},
      {{"SUB", "DEEP"}, "../../SUB/Y.BAT", "SUB/Y.BAT"},
      {{"SUB"}, "..", "nowhere"},  // the drive's folder itself is no entry
      {{"SUB", "DEEP"}, "..", "SUB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from \"" + JoinHostPath(c.from) + "\" to " + c.target);
    EXPECT_EQ(Describe(drive.value.Follow(c.from, c.target)), c.leads_to);
  }
}

}  // namespace
}  // namespace bootline
