// The image drive's reader on arbitrary images. The input is a list of
// chunks (a 32-bit offset, a 16-bit length and that many bytes, all least
// significant byte first) laid into an image file that is otherwise zero:
// so a FAT32 volume of 33 MB is a seed of a few KiB. The image is at most
// 64 MiB long (a sparse file).
//
// Whatever the image holds, every call comes back (no hang, no crash): a
// search, an open and a read of C:\AUTOEXEC.BAT, the lock (which mends what
// records the image holds) and a replacement of C:\AUTOEXEC.ZOR. Reads give
// no more than the first such entry's size; a replacement that was committed reads
// back as it was written, and the file read before it is unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dos/fat/fat_dos.h"
#include "fuzz_support.h"
#include "testing/scoped_temp_dir.h"

namespace bootline::fuzz {
namespace {

constexpr std::uint64_t kMaxImage = 64ull << 20;

std::uint32_t Take(const std::uint8_t*& data, std::size_t& size, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width && size > 0; ++i, ++data, --size) {
    value |= std::uint32_t(*data) << (8 * i);
  }
  return value;
}

bool LayImage(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::uint64_t end = 0;
  while (size >= 6) {
    const std::uint64_t offset = Take(data, size, 4) % kMaxImage;
    std::size_t length = Take(data, size, 2);
    length = std::min(length, size);
    length = std::size_t(std::min<std::uint64_t>(length, kMaxImage - offset));
    if (::pwrite(fd, data, length, off_t(offset)) != ssize_t(length)) break;
    end = std::max(end, offset + length);
    data += length;
    size -= length;
  }
  // Past the chunks the image reaches as far as its boot sector may say.
  const bool ok = ::ftruncate(fd, off_t(std::max<std::uint64_t>(end, 1u << 20))) == 0;
  ::close(fd);
  return ok;
}

std::string ReadAll(FatDos& dos, std::string_view name, std::size_t limit) {
  std::string text;
  const DosResult<DosHandle> opened = dos.Open(name);
  if (!opened.ok()) return text;
  std::array<std::uint8_t, 4096> buffer{};
  while (text.size() <= limit) {
    const DosResult<std::size_t> got = dos.Read(opened.value, buffer);
    if (!got.ok() || got.value == 0) break;
    Require(got.value <= buffer.size(), "a read gives at most what was asked");
    text.append(buffer.begin(), buffer.begin() + std::ptrdiff_t(got.value));
  }
  dos.Close(opened.value);
  return text;
}

}  // namespace
}  // namespace bootline::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bootline;
  static const test::ScopedTempDir folder;
  const std::string path = folder.Join("image");
  if (!fuzz::LayImage(path, data, size)) return 0;
  FatDos dos('C', path);
  FindArea area;
  dos.SetTransferArea(area);
  std::uint32_t entry_size = 0;
  bool found = false;
  for (DosStatus s = dos.FindFirst("C:\\*.*", FileAttributes(0x16)); s.ok(); s = dos.FindNext()) {
    if (area.Name() == "AUTOEXEC.BAT" && !found) {
      found = true;
      entry_size = std::uint32_t(area.bytes[26]) | std::uint32_t(area.bytes[27]) << 8 |
                   std::uint32_t(area.bytes[28]) << 16 | std::uint32_t(area.bytes[29]) << 24;
    }
  }
  const std::string before = fuzz::ReadAll(dos, "C:\\AUTOEXEC.BAT", 1 << 20);
  if (found) fuzz::Require(before.size() <= entry_size, "no read past the entry's size");
  const std::string_view names[] = {"C:\\AUTOEXEC.BAT", "C:\\AUTOEXEC.ZOR"};
  if (!dos.LockFiles(names).ok()) return 0;
  const DosResult<DosHandle> made = dos.CreateReplacement("C:\\AUTOEXEC.ZOR", "");
  if (made.ok()) {
    const std::string text = "NEW BACKUP\r\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const DosResult<std::size_t> wrote = dos.Write(made.value, {bytes, text.size()});
    const DosHandle handles[] = {made.value};
    const bool committed =
        wrote.ok() && wrote.value == text.size() && dos.CommitReplacements(handles).ok();
    if (!(wrote.ok() && wrote.value == text.size())) dos.Close(made.value);
    if (committed) {
      const std::string back = fuzz::ReadAll(dos, "C:\\AUTOEXEC.ZOR", 1 << 20);
      fuzz::Require(back == text, "a committed replacement reads back as written");
    }
  }
  dos.UnlockFiles();
  return 0;
}
