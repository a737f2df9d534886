/*
 * Checks CarryOver on real files and DosAttribWithArchive on bytes alone. For the file tests,
 * CarryFiles holds an old file and makes its replacement: a test first sets the old file's owner,
 * mode and attributes, then calls Carry once, then compares the new file through its descriptor or
 * path. Subclasses of CarryCalls stand between CarryOver and the kernel to make a call fail or to
 * change the old file halfway through. The file tests are skipped without root, and one of them
 * gives root up in a child process to see what an ordinary user's carry keeps, drops or refuses.
 */
#include "dos/host/host_carry.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dos/descriptor.h"
#include "dos/host/host_attributes.h"
#include "dos/host/host_errors.h"
#include "testing/attribute_values.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::test {
namespace {

using test::Bytes;
using test::FromHex;
using test::Text;

constexpr const char* kAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// Serves as a user id and as a group id. The kernel takes ids as plain numbers, so no such account
// has to exist.
constexpr uid_t kNobody = 65534;

std::map<std::string, Bytes> SambaValues() {
  return test::SambaValues(BOOTLINE_DOS_TESTDATA "/samba_dosattrib.txt");
}

// A POSIX ACL as the kernel keeps it in system.posix_acl_access: version 2,
// then (tag, permissions, id) entries, little-endian, in tag order.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20;
// Fills the id field of the entries for owner, group, mask and others, which name no particular
// user; only a kUser entry here has a real id.
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

// Writes the 4-byte version and then 8 bytes for each entry, so five entries make 44 bytes.
// {kUser, 6, kNobody} becomes 02 00 06 00 FE FF 00 00. Nothing is sorted here: the caller must
// list the entries in tag order.
Bytes AclValue(const std::vector<AclEntry>& entries) {
  Bytes bytes{2, 0, 0, 0};
  auto put = [&bytes](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(std::uint8_t(value >> (8 * i)));
  };
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.perm, 2);
    put(entry.id, 4);
  }
  return bytes;
}

// user:nobody:rw- with the mask r--: nobody may read, not write.
Bytes NobodyMayRead() {
  return AclValue({{kUserObj, 6, kNoId},
                   {kUser, 6, kNobody},
                   {kGroupObj, 4, kNoId},
                   {kMask, 4, kNoId},
                   {kOther, 0, kNoId}});
}

// An attribute that is there but empty gives an empty Bytes, and only a failed read gives nullopt,
// so a test can tell the two apart. The buffer is as large as the largest value Linux allows,
// which saves asking for the size first.
std::optional<Bytes> ValueOf(int fd, const char* name) {
  Bytes value(65536);
  const ssize_t size = ::fgetxattr(fd, name, value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(std::size_t(size));
  return value;
}

// The kernel returns the names one after another, each ended by a zero byte. A failed call gives
// size -1, so the loop does not run and the set is empty.
std::set<std::string> NamesOf(int fd) {
  std::vector<char> list(65536);
  const ssize_t size = ::flistxattr(fd, list.data(), list.size());
  std::set<std::string> names;
  // Steps over a name and its zero: with "user.a" and "user.bc" in the list, size is 15 and at
  // goes 0, 7, 15.
  for (ssize_t at = 0; at < size; at += ssize_t(std::string(list.data() + at).size() + 1))
    names.insert(list.data() + at);
  return names;
}

// Linux checks the file's permissions here, not how it was opened, so the old file's read-only
// descriptor will do. A failed ASSERT leaves only this function: the test is marked as failed but
// runs on.
void Set(int fd, const char* name, const Bytes& value) {
  ASSERT_EQ(::fsetxattr(fd, name, value.data(), value.size(), 0), 0) << name;
}

std::string StatusText(const DosStatus& status) {
  return "error " + std::to_string(int(status.error)) + " critical " +
         (status.critical ? std::to_string(int(*status.critical)) : "none");
}

// Compares both parts, since a plain DOS error and a critical one are told apart by whether
// critical is set.
bool SameStatus(const DosStatus& a, const DosStatus& b) {
  return a.error == b.error && a.critical == b.critical;
}

// An old file with some content, open for reading, and the new file that is
// to take its place, made as a run makes it (0600, O_EXCL), in `folder`.
class CarryFiles {
 public:
  explicit CarryFiles(const std::string& folder)
      : old_path_(folder + "/AUTOEXEC.BAT"), new_path_(folder + "/.bootline-1.AUTOEXEC.BAT") {
    // The file must be written before it is opened below, because that open does not create it.
    WriteFileBytes(old_path_, "PATH C:\\DOS\r\n");
    old_ = HostFd(::open(old_path_.c_str(), O_RDONLY | O_CLOEXEC));
  }

  int old_fd() const { return old_.get(); }
  const std::string& old_path() const { return old_path_; }
  const std::string& new_path() const { return new_path_; }
  struct stat OldStat() const {
    return StatOf(old_path_);
  }
  struct stat NewStat() const {
    return StatOf(new_path_);
  }

  /// Makes the new file and carries the old one's over to it.
  DosStatus Carry() {
    // A plain CarryCalls, not a subclass, makes the real host calls.
    CarryCalls real;
    return Carry(real);
  }
  // Works once for each object: with O_EXCL a second call finds the new file already there and
  // cannot make it. The old file's status is read here, not in the constructor, so changes a test
  // makes to owner, mode or ACL beforehand are seen.
  DosStatus Carry(CarryCalls& calls) {
    new_ = HostFd(::open(new_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // ASSERT needs a function that returns void, so the failure is recorded without stopping and
    // CarryOver still runs, with a descriptor that is not valid.
    if (!new_.valid()) ADD_FAILURE() << "cannot make " << new_path_;
    return CarryOver(old_.get(), OldStat(), new_.get(), calls);
  }
  int new_fd() const { return new_.get(); }

 private:
  static struct stat StatOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ADD_FAILURE() << "no " << path;
    return st;
  }

  std::string old_path_;
  std::string new_path_;
  HostFd old_;
  HostFd new_;
};

// What getfacl shows of `path`, or nullopt where it is not installed.
std::optional<std::string> Getfacl(const std::string& path) {
  if (::access("/usr/bin/getfacl", X_OK) != 0) return std::nullopt;
  // -c leaves out the header with the file's name and owner, so the texts of two files can be
  // compared. -n prints ids as numbers, which is why the ACL test looks for user:65534.
  FILE* pipe = ::popen(("/usr/bin/getfacl -cnp '" + path + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  ::pclose(pipe);
  return text;
}

// ---- The DOS attributes marked for archiving, in their own form ----

TEST(DosAttribWithArchive, HexTextKeepsItsStyle) {
  // The archive bit is ORed in and the text keeps its prefix, its letter case and its leading
  // zeros: 0x12 gives 0x32, 0x8C gives 0xAC. Text that holds no hex number gives plain 0x20.
  // Values with a zero byte are built with an explicit length, because a std::string made from the
  // bare literal would end at the zero.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"0x2", "0x22"},
      {"0x0", "0x20"},
      {"0X2", "0X22"},
      {"0x22", "0x22"},
      {"0x12", "0x32"},
      {"0x1a", "0x3a"},
      {"0x1A", "0x3A"},
      {"0x82", "0xa2"},
      {"0x8C", "0xAC"},
      {"0x02", "0x22"},
      {"0x102", "0x122"},
      {std::string("0x2\0", 4), std::string("0x22\0", 5)},
      {std::string("0x7\0junk", 8), std::string("0x27\0junk", 9)},
      {"", "0x20"},
      {"junk", "0x20"},
      {"0x", "0x20"},
  };
  for (const auto& [before, after] : cases) {
    EXPECT_EQ(DosAttribWithArchive(Text(before)), Text(after)) << before;
  }
}

// Each value Samba wrote, and the bytes that change in it (offset: new
// byte); every other byte stays.
TEST(DosAttribWithArchive, SambaRecordsKeepEveryOtherByte) {
  const std::map<std::string, Bytes> values = SambaValues();
  // Byte 12 gains 20h: hidden 02h becomes 22h, and hidden, system and read-only 07h becomes 27h.
  // An empty entry stands for a value that already has the archive bit and must come back
  // unchanged.
  const std::map<std::string, std::map<std::size_t, std::uint8_t>> changes{
      {"smbd-hidden-bat", {{12, 0x22}}},
      {"smbd-system-bat", {{12, 0x24}}},
      {"smbd-readonly-bat", {{12, 0x21}}},
      {"smbd-archive-bat", {}},
      {"smbd-hidden-system-readonly-bat", {{12, 0x27}}},
      {"smbd-hidden-then-cleared-bat", {{12, 0x20}}},
      {"smbd-hidden-zor", {{12, 0x22}}},
      {"smbd-system-zor", {{12, 0x24}}},
      {"smbd-readonly-zor", {{12, 0x21}}},
      {"smbd-archive-zor", {}},
      {"smbd-hidden-system-readonly-zor", {{12, 0x27}}},
      {"smbd-hidden-then-cleared-zor", {{12, 0x20}}},
      {"ndr-v1-hidden", {}},
      {"ndr-v2-hidden", {}},
      {"ndr-v3-system", {}},
      // Valid flags without the attributes: the flag and 20h alone.
      {"ndr-v3-hidden-flag-clear", {{8, 0x11}, {12, 0x20}}},
      {"ndr-v4-readonly", {}},
      {"ndr-v4-hidden-flag-clear", {{8, 0x01}, {12, 0x20}}},
      {"ndr-v5-hidden-system", {}},
      {"ndr-v5-hidden-flag-clear", {{8, 0x11}, {12, 0x20}}},
  };
  // A value added to the data file without an entry in changes stops the test here, before
  // changes.at(label) below can throw for it.
  ASSERT_EQ(values.size(), changes.size()) << "every stored value has its expectation";
  for (const auto& [label, value] : values) {
    Bytes expected = value;
    // at() throws for an offset beyond the value, so a record that is too short fails the test
    // instead of being written past its end.
    for (const auto& [offset, byte] : changes.at(label)) expected.at(offset) = byte;
    const Bytes marked = DosAttribWithArchive(value);
    EXPECT_EQ(marked, expected) << label;
    const std::optional<FileAttributes> before = ParseDosAttrib(value);
    // Reading the result back shows that it is still a value the parser accepts. Where the old
    // value gave no attributes, before is empty and the archive bit alone is expected.
    EXPECT_EQ(ParseDosAttrib(marked),
              before.value_or(FileAttributes::kNormal) | FileAttributes::kArchive)
        << label;
  }
}

// A leading hex text that grows moves the version and the record to their
// alignment; the record's bytes go with them.
TEST(DosAttribWithArchive, GrowingTextMovesTheRecord) {
  const Bytes time{0x6d, 0x17, 0x6b, 0xde, 0x3b, 0x92, 0xdd, 0x01};
  Bytes before = Text(std::string("0x2\0", 4));                            // text, zero: 4
  for (std::uint8_t b : {5, 0, 5, 0}) before.push_back(b);                 // version at 4
  for (std::uint8_t b : {0x11, 0, 0, 0, 2, 0, 0, 0}) before.push_back(b);  // record at 8
  before.insert(before.end(), time.begin(), time.end());
  // The text grows from 4 bytes to 5 with its zero. The version then needs one pad byte to start
  // at the even offset 6, and its 4 bytes end at 10, so two more bring the record to 12, a
  // multiple of 4. The whole value grows from 24 bytes to 28.
  Bytes after = Text(std::string("0x22\0\0", 6));                            // text, zero, pad: 6
  for (std::uint8_t b : {5, 0, 5, 0, 0, 0}) after.push_back(b);              // version at 6, pad
  for (std::uint8_t b : {0x11, 0, 0, 0, 0x22, 0, 0, 0}) after.push_back(b);  // record at 12
  after.insert(after.end(), time.begin(), time.end());
  // Makes sure the bytes put together by hand are a value the parser reads, so that a mistake in
  // them is not taken for one in DosAttribWithArchive.
  ASSERT_EQ(ParseDosAttrib(before), FileAttributes::kHidden);
  EXPECT_EQ(DosAttribWithArchive(before), after);
  EXPECT_EQ(ParseDosAttrib(after), FileAttributes::kHidden | FileAttributes::kArchive);
}

// ---- Real files ----

class CarryOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The fixture's members are already made by
    // then, so the folder and the old file exist even without root.
    if (::geteuid() != 0) GTEST_SKIP() << "owners, trusted.* and security.* need root";
  }
  // Must stay above files_: members are made in this order, and files_ needs the folder's path.
  // They go in reverse, so the descriptors are closed before the folder's object is destroyed.
  ScopedTempDir dir_;
  CarryFiles files_{dir_.path()};
};

TEST_F(CarryOverTest, AclAndModeKeptExactly) {
  // Setting an access ACL also rewrites the mode: owner 6, the mask 4 in the group's place and
  // others 0, which makes 0640.
  Set(files_.old_fd(), kAcl, NobodyMayRead());
  ASSERT_EQ(files_.OldStat().st_mode & 07777, 0640u) << "the ACL's mask is the group bits";
  const DosStatus status = files_.Carry();
  ASSERT_TRUE(status.ok()) << StatusText(status);
  EXPECT_EQ(ValueOf(files_.new_fd(), kAcl), ValueOf(files_.old_fd(), kAcl));
  EXPECT_EQ(files_.NewStat().st_mode & 07777, 0640u);
  const std::optional<std::string> old_acl = Getfacl(files_.old_path());
  if (old_acl) {
    // getfacl shows the entry as it is stored, rw-, although the mask lets only r-- through. A
    // carry that stored the masked permissions instead would fail here.
    EXPECT_NE(old_acl->find("user:65534:rw-"), std::string::npos) << *old_acl;
    EXPECT_EQ(Getfacl(files_.new_path()), old_acl);
  }
}

// A folder's default ACL gives a new file entries the old one never had.
TEST_F(CarryOverTest, NoAclInheritedWhereTheOldFileHadNone) {
  const Bytes everyone_writes = AclValue({{kUserObj, 7, kNoId},
                                          {kUser, 6, kNobody},
                                          {kGroupObj, 5, kNoId},
                                          {kMask, 7, kNoId},
                                          {kOther, 5, kNoId}});
  // The fixture has already made the old file, so it gets nothing from this default ACL. The new
  // file is made later, in Carry(), and does inherit from it.
  ASSERT_EQ(::setxattr(dir_.path().c_str(), kDefaultAcl, everyone_writes.data(),
                       everyone_writes.size(), 0),
            0);
  ASSERT_EQ(::fchmod(files_.old_fd(), 0640), 0);
  const DosStatus status = files_.Carry();
  ASSERT_TRUE(status.ok()) << StatusText(status);
  // The mode alone would not show the harm: were the inherited ACL left, setting 0640 would turn
  // its mask into r-- and let user 65534 read the file.
  EXPECT_EQ(ValueOf(files_.new_fd(), kAcl), std::nullopt) << "the inherited ACL stays";
  EXPECT_EQ(files_.NewStat().st_mode & 07777, 0640u);
}

TEST_F(CarryOverTest, OwnerGroupAndSetIdBitsKept) {
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  // The modes cover both set-id bits together, each one alone, and the sticky bit (01604).
  for (const Case& c : {Case{kNobody, kNobody, 06750}, Case{0, kNobody, 02755},
                        Case{kNobody, 0, 04700}, Case{0, 0, 01604}}) {
    ScopedTempDir dir;
    CarryFiles files(dir.path());
    // The owner is set before the mode, because a change of owner can clear set-id bits that are
    // already there.
    ASSERT_EQ(::fchown(files.old_fd(), c.owner, c.group), 0);
    ASSERT_EQ(::fchmod(files.old_fd(), c.mode), 0);
    const DosStatus status = files.Carry();
    ASSERT_TRUE(status.ok()) << StatusText(status);
    const struct stat st = files.NewStat();
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
  }
}

TEST_F(CarryOverTest, AttributesOfEveryNamespaceKept) {
  const std::map<std::string, Bytes> values{
      {"user.comment", Text("kept")},
      {"user.binary", Bytes{0, 1, 0, 0xFF, 0}},
      {"user.empty", Bytes{}},
      {"user.DosStream.notes:$DATA", Text(std::string("stream\0", 7))},
      {"trusted.overlay", Text("y")},
      {"security.label", Text("z")},
      {"security.NTACL", Bytes{4, 0, 4, 0, 0, 0, 0, 0, 0xAA}},
      // File capabilities, revision 2: cap_net_bind_service permitted. A
      // change of owner clears them, so they must come after it.
      {"security.capability", Bytes{0, 0, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Comes before the attributes are set, since a change of owner would clear security.capability
  // on the old file too.
  ASSERT_EQ(::fchown(files_.old_fd(), kNobody, kNobody), 0);
  for (const auto& [name, value] : values) Set(files_.old_fd(), name.c_str(), value);
  const DosStatus status = files_.Carry();
  ASSERT_TRUE(status.ok()) << StatusText(status);
  for (const auto& [name, value] : values) {
    EXPECT_EQ(ValueOf(files_.new_fd(), name.c_str()), value) << name;
  }
  // The old file had no DOS attributes, so the new one gets an attribute that is not in values.
  EXPECT_EQ(ValueOf(files_.new_fd(), kDosAttribName), Text("0x20")) << "a file without one";
}

TEST_F(CarryOverTest, DosAttribKeepsItsForm) {
  const Bytes record = SambaValues().at("smbd-hidden-bat");
  // Covers both forms, the bare hex text and a Samba record, each with a fresh folder because the
  // new file can be made only once in a folder.
  for (const Bytes& value : {Text("0x2"), record}) {
    ScopedTempDir dir;
    CarryFiles files(dir.path());
    Set(files.old_fd(), kDosAttribName, value);
    const DosStatus status = files.Carry();
    ASSERT_TRUE(status.ok()) << StatusText(status);
    EXPECT_EQ(ValueOf(files.new_fd(), kDosAttribName), DosAttribWithArchive(value));
  }
  EXPECT_EQ(DosAttribWithArchive(Text("0x2")), Text("0x22"));
}

// The largest value the folder's file system takes (ext4 keeps up to a block
// without the ea_inode feature; 64 KiB is the kernel's limit).
TEST_F(CarryOverTest, LargestValueKept) {
  // Tries sizes from 64 KiB down in steps of 16 until the file system takes one, so the value
  // found is less than 16 bytes short of the largest. If none is taken, size ends at 0 and the
  // ASSERT below stops the test.
  std::size_t size = 65536;
  Bytes value;
  for (; size > 0; size -= 16) {
    value.assign(size, 0);
    // The bytes run 1, 8, 15 and so on and repeat only after 256, so a piece that is cut off, left
    // at zero or moved by a few bytes shows in the comparison.
    for (std::size_t i = 0; i < size; ++i) value[i] = std::uint8_t(i * 7 + 1);
    if (::fsetxattr(files_.old_fd(), "user.big", value.data(), size, 0) == 0) break;
  }
  ASSERT_GT(size, 1024u) << "the file system keeps no large value";
  const DosStatus status = files_.Carry();
  ASSERT_TRUE(status.ok()) << StatusText(status);
  EXPECT_EQ(ValueOf(files_.new_fd(), "user.big"), value) << size << " bytes";
}

// The old file's list and one of its values grow twice while they are read,
// once beyond the first room given and once between the size asked and the
// bytes read: each time the kernel answers ERANGE, and the carry asks again.
class GrowingOldFile : public CarryCalls {
 public:
  ssize_t Flistxattr(int fd, char* list, std::size_t size) override {
    // A call with a null list only asks for the size, so nothing grows then. The growth comes just
    // before the names are read, when the caller has already chosen its room. After two growths
    // the list stays still, so the asking can end.
    if (list != nullptr && list_growths_ < 2) {
      // Each name is 256 bytes in the list: the first growth goes past any
      // first room of up to 1 KiB.
      for (int i = 0; i < (list_growths_ == 0 ? 5 : 1); ++i, ++added_) {
        const std::string name = "user." + std::string(245, 'n') + std::to_string(1000 + added_);
        ::fsetxattr(fd, name.c_str(), "1", 1, 0);
      }
      ++list_growths_;
    }
    return CarryCalls::Flistxattr(fd, list, size);
  }
  ssize_t Fgetxattr(int fd, const char* name, void* value, std::size_t size) override {
    // Grows the value to 1000 bytes at the first read into a buffer and to 2000 at the second. The
    // real call then runs with the size the caller chose before the growth.
    if (value != nullptr && std::string(name) == "user.grows" && value_growths_ < 2) {
      ++value_growths_;
      const std::string grown(std::size_t(1000 * value_growths_), 'g');
      ::fsetxattr(fd, name, grown.data(), grown.size(), 0);
    }
    return CarryCalls::Fgetxattr(fd, name, value, size);
  }
  int list_growths_ = 0;
  int value_growths_ = 0;
  int added_ = 0;
};

TEST_F(CarryOverTest, GrowingListAndValueAskedAgain) {
  Set(files_.old_fd(), "user.grows", Text("g"));
  GrowingOldFile calls;
  const DosStatus status = files_.Carry(calls);
  ASSERT_TRUE(status.ok()) << StatusText(status);
  // Without both growths the carry would not have had to ask again, and the checks below would
  // prove little.
  ASSERT_EQ(calls.list_growths_, 2);
  ASSERT_EQ(calls.value_growths_, 2);
  EXPECT_EQ(ValueOf(files_.new_fd(), "user.grows"), Bytes(2000, 'g'));
  std::set<std::string> names = NamesOf(files_.old_fd());
  // user.grows and the six names added while the list was read, five and then one.
  EXPECT_EQ(names.size(), 7u);
  names.insert(kDosAttribName);
  EXPECT_EQ(NamesOf(files_.new_fd()), names);
}

// One host call that fails with one errno, the rest real.
class FailingCall : public CarryCalls {
 public:
  enum class Call { kFchown, kFchmod, kFlistxattr, kFgetxattr, kFsetxattr, kFremovexattr };
  FailingCall(std::set<Call> calls, int error, std::string name = "")
      : calls_(std::move(calls)), error_(error), name_(std::move(name)) {}

  int Fchown(int fd, uid_t owner, gid_t group) override {
    return Fails(Call::kFchown) ? -1 : CarryCalls::Fchown(fd, owner, group);
  }
  int Fchmod(int fd, mode_t mode) override {
    return Fails(Call::kFchmod) ? -1 : CarryCalls::Fchmod(fd, mode);
  }
  ssize_t Flistxattr(int fd, char* list, std::size_t size) override {
    return Fails(Call::kFlistxattr) ? -1 : CarryCalls::Flistxattr(fd, list, size);
  }
  ssize_t Fgetxattr(int fd, const char* name, void* value, std::size_t size) override {
    return Fails(Call::kFgetxattr, name) ? -1 : CarryCalls::Fgetxattr(fd, name, value, size);
  }
  int Fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) override {
    return Fails(Call::kFsetxattr, name) ? -1 : CarryCalls::Fsetxattr(fd, name, value, size, flags);
  }
  int Fremovexattr(int fd, const char* name) override {
    return Fails(Call::kFremovexattr, name) ? -1 : CarryCalls::Fremovexattr(fd, name);
  }

 private:
  // An empty name_ matches every attribute. Calls that take no attribute name pass null, and for
  // them name_ is not looked at.
  bool Fails(Call call, const char* name = nullptr) {
    if (!calls_.contains(call) || (name != nullptr && !name_.empty() && name_ != name)) {
      return false;
    }
    // Set last before returning, so that the errno the caller reads is the one the case asked for.
    errno = error_;
    return true;
  }
  std::set<Call> calls_;
  int error_;
  std::string name_;
};
using Call = FailingCall::Call;

// What the old file carries for the fault cases.
void CarryMuch(int fd) {
  Set(fd, kAcl, NobodyMayRead());
  Set(fd, "security.NTACL", Bytes{4, 0, 4, 0, 0, 0, 0, 0, 0xAA});
  Set(fd, "security.label", Text("z"));
  Set(fd, "user.comment", Text("kept"));
  Set(fd, "trusted.overlay", Text("y"));
  Set(fd, kDosAttribName, Text("0x2"));
}

TEST_F(CarryOverTest, FaultsAtEachCall) {
  const DosStatus ok = DosStatus::Ok();
  const DosStatus denied = DosStatus::Error(DosError::kAccessDenied);
  const DosStatus write_fault = DosStatus::Critical(CriticalCondition::kWriteFault);
  const DosStatus read_fault = DosStatus::Critical(CriticalCondition::kReadFault);
  const DosStatus failure = DosStatus::Critical(CriticalCondition::kGeneralFailure);
  const DosStatus disk_full = DosStatus::Error(DosError::kDiskFull);
  struct Case {
    const char* what;
    std::set<Call> calls;
    int error;
    std::string name;
    DosStatus expected;
  };
  // The same errno gives different results depending on what would be lost. EPERM on the ACL or on
  // security.NTACL is a refusal, but on security.label it is passed over. An attribute the old
  // file carries and the file system does not support ends in a general failure, while ENOSYS for
  // mode or owner still succeeds.
  const std::vector<Case> cases{
      // An ACL that cannot be given would widen access.
      {"ACL unsupported", {Call::kFsetxattr}, EOPNOTSUPP, kAcl, denied},
      {"ACL not permitted", {Call::kFsetxattr}, EPERM, kAcl, denied},
      {"Windows ACL not permitted", {Call::kFsetxattr}, EPERM, "security.NTACL", denied},
      {"Windows ACL unsupported", {Call::kFsetxattr}, ENOTSUP, "security.NTACL", denied},
      {"ACL disk failure", {Call::kFsetxattr}, EIO, kAcl, write_fault},
      // A label the process may not set is left out.
      {"label not permitted", {Call::kFsetxattr}, EPERM, "security.label", ok},
      {"label unsupported", {Call::kFsetxattr}, EOPNOTSUPP, "security.label", ok},
      // What the old file carried is kept or the carry fails.
      {"user attribute disk full", {Call::kFsetxattr}, ENOSPC, "user.comment", disk_full},
      {"user attribute unsupported", {Call::kFsetxattr}, ENOTSUP, "user.comment", failure},
      {"trusted attribute not permitted", {Call::kFsetxattr}, EPERM, "trusted.overlay", denied},
      {"DOS attributes unsupported", {Call::kFsetxattr}, ENOTSUP, kDosAttribName, failure},
      {"reading a value", {Call::kFgetxattr}, EIO, "user.comment", read_fault},
      {"reading the list", {Call::kFlistxattr}, EIO, "", read_fault},
      {"mode", {Call::kFchmod}, EIO, "", write_fault},
      {"owner", {Call::kFchown}, EIO, "", write_fault},
      {"owner and group", {Call::kFchown}, ENOSPC, "", disk_full},
      // A file system that keeps no modes or owners.
      {"mode unsupported", {Call::kFchmod}, ENOSYS, "", ok},
      {"owner unsupported", {Call::kFchown}, ENOSYS, "", ok},
  };
  for (const Case& c : cases) {
    // Every case needs its own folder, because a carry that fails leaves its half-made new file
    // behind.
    ScopedTempDir dir;
    CarryFiles files(dir.path());
    CarryMuch(files.old_fd());
    FailingCall calls(c.calls, c.error, c.name);
    const DosStatus status = files.Carry(calls);
    EXPECT_TRUE(SameStatus(status, c.expected)) << c.what << ": " << StatusText(status);
  }
}

// A FUSE file system that keeps nothing answers ENOSYS to every call; the old
// file there carries nothing either.
TEST_F(CarryOverTest, FileSystemKeepingNothingIsNoFailure) {
  // No name is given, so the attribute calls fail for every attribute.
  FailingCall calls({Call::kFchown, Call::kFchmod, Call::kFlistxattr, Call::kFgetxattr,
                     Call::kFsetxattr, Call::kFremovexattr},
                    ENOSYS);
  const DosStatus status = files_.Carry(calls);
  EXPECT_TRUE(status.ok()) << StatusText(status);
  // Here owner and mode are really set, and only listing, setting and removing attributes fail.
  FailingCall unsupported({Call::kFlistxattr, Call::kFsetxattr, Call::kFremovexattr}, EOPNOTSUPP);
  ScopedTempDir dir;
  CarryFiles files(dir.path());
  const DosStatus no_attributes = files.Carry(unsupported);
  EXPECT_TRUE(no_attributes.ok()) << StatusText(no_attributes);
}

// ---- A process that may not give a file away ----

constexpr uid_t kRunUser = 4000;
constexpr gid_t kOwnGroup = 4000;     // the user's primary group
constexpr gid_t kMemberGroup = 4001;  // one of its supplementary groups
constexpr gid_t kOtherGroup = 4002;   // not one of its groups

// Travels from the child to the parent as an exit status, so the values must stay small. A refusal
// has its own value, so that some other failure is not taken for one.
enum class Outcome { kOk, kDenied, kOther, kSetupFailed };

// Carries `files`' old file over as kRunUser, in a child process.
Outcome CarryAsUser(CarryFiles& files) {
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t groups[] = {kMemberGroup};
    // The groups must be set before the user: once setuid has given up root, the process may no
    // longer change them.
    if (::setgroups(1, groups) != 0 || ::setgid(kOwnGroup) != 0 || ::setuid(kRunUser) != 0) {
      ::_exit(int(Outcome::kSetupFailed));
    }
    // The old file's descriptor was opened as root and comes along through the fork. The child
    // leaves by _exit, so it runs no destructors and does not remove the folder that the parent
    // still needs.
    const DosStatus status = files.Carry();
    ::_exit(int(status.ok()                                                     ? Outcome::kOk
                : SameStatus(status, DosStatus::Error(DosError::kAccessDenied)) ? Outcome::kDenied
                                                                                : Outcome::kOther));
  }
  int wstatus = 0;
  // The order matters: waitpid is not called when the fork failed, and wstatus is looked at only
  // once the child has been waited for. A child killed by a signal counts as a failed setup.
  if (child < 0 || ::waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) {
    return Outcome::kSetupFailed;
  }
  return Outcome(WEXITSTATUS(wstatus));
}

TEST_F(CarryOverTest, UserKeepsOwnOwnerAndNeverWidensAccess) {
  struct Case {
    const char* what;
    gid_t group;
    mode_t mode;
    bool ntacl;
    Outcome outcome;
    gid_t new_group;
    mode_t new_mode;
  };
  // The old file belongs to root in every case, so the owner is always lost. With kMemberGroup the
  // user may still give the file its group and 02640 stays whole. With kOtherGroup, 0644 is
  // refused because the group could read, while 02604 gives the group nothing and becomes 0604 in
  // the user's own group. The refused cases leave no result to compare, so their last two fields
  // are zeros.
  const std::vector<Case> cases{
      {"group kept alone", kMemberGroup, 02640, false, Outcome::kOk, kMemberGroup, 02640},
      {"group lost where it may read", kOtherGroup, 0644, false, Outcome::kDenied, 0, 0},
      {"group lost where it may do nothing", kOtherGroup, 02604, false, Outcome::kOk, kOwnGroup,
       0604},
      {"set-user-id bit goes with the owner", kMemberGroup, 04755, false, Outcome::kOk,
       kMemberGroup, 0755},
      {"Windows ACL not given", kMemberGroup, 0640, true, Outcome::kDenied, 0, 0},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    // Lets the other user pass through the temporary folder to reach the one inside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string folder = dir.Join("drive");
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, so it is set again. Without write permission here the user
    // could not make the new file.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    CarryFiles files(folder);
    ASSERT_EQ(::fchown(files.old_fd(), 0, c.group), 0);
    ASSERT_EQ(::fchmod(files.old_fd(), c.mode), 0);
    // An ordinary user may read this attribute but not set it, so each case that succeeds also
    // shows that it is left out without failing the carry.
    Set(files.old_fd(), "security.label", Text("left out"));
    if (c.ntacl) Set(files.old_fd(), "security.NTACL", Bytes{4, 0, 4, 0});
    const Outcome outcome = CarryAsUser(files);
    // Compared as numbers, so that a failure prints readable values.
    ASSERT_EQ(int(outcome), int(c.outcome)) << c.what;
    if (outcome != Outcome::kOk) continue;
    const struct stat st = files.NewStat();
    EXPECT_EQ(st.st_uid, kRunUser) << c.what;
    EXPECT_EQ(st.st_gid, c.new_group) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.new_mode) << c.what;
  }
}

}  // namespace
}  // namespace bootline::test
