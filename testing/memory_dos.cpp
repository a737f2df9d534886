/*
 * Keeps files as a map from name to a shared, immutable byte string, with a table of open handles
 * beside it. Open copies the shared pointer into the handle's entry, so a later Put swaps the
 * map's pointer and leaves earlier readers on the old bytes. Written bytes gather in the entry of
 * a replacement and reach the map only through CommitReplacements, which ends in Put.
 */
#include "testing/memory_dos.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace bootline::test {

void MemoryDos::Put(std::string_view name, std::string bytes) {
  files_.insert_or_assign(std::string(name), std::make_shared<const std::string>(std::move(bytes)));
}

std::optional<std::string> MemoryDos::Contents(std::string_view name) const {
  const auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return *it->second;
}

// The comparison is exact: 'c' gets kInvalidDrive just as 'D' does.
DosStatus MemoryDos::DriveExists(char drive) {
  return drive == 'C' ? DosStatus::Ok() : DosStatus::Error(DosError::kInvalidDrive);
}

DosResult<std::string> MemoryDos::CurrentDirectory(char drive) {
  return {"", DriveExists(drive)};
}

DosResult<DosHandle> MemoryDos::Open(std::string_view name) {
  // Names match byte for byte, so a name in another case or spelling is not found.
  const auto it = files_.find(name);
  if (it == files_.end()) return {{}, DosStatus::Error(DosError::kFileNotFound)};
  OpenFile file{.name = std::string(name),
                .replacing = false,
                .data = it->second,
                .position = 0,
                .written = {}};
  return handles_.Add(file);
}

DosResult<std::size_t> MemoryDos::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  OpenFile* file = handles_.Find(handle);
  if (file == nullptr) return {0, DosStatus::Error(DosError::kInvalidHandle)};
  if (file->replacing) return {0, DosStatus::Error(DosError::kAccessDenied)};
  const std::string& data = *file->data;
  // The position never passes the end, so the subtraction cannot wrap. A 700-byte file read with a
  // 512-byte buffer gives 512, then 188, then 0 with an ok status, which marks the end.
  const std::size_t count = std::min(buffer.size(), data.size() - file->position);
  std::memcpy(buffer.data(), data.data() + file->position, count);
  file->position += count;
  return {count, DosStatus::Ok()};
}

DosResult<std::size_t> MemoryDos::Write(DosHandle handle, std::span<const std::uint8_t> bytes) {
  OpenFile* file = handles_.Find(handle);
  if (file == nullptr) return {0, DosStatus::Error(DosError::kInvalidHandle)};
  if (!file->replacing) return {0, DosStatus::Error(DosError::kAccessDenied)};
  file->written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {bytes.size(), DosStatus::Ok()};
}

// A replacement closed before its commit is dropped: its file stays as it was.
DosStatus MemoryDos::Close(DosHandle handle) {
  return handles_.Take(handle) ? DosStatus::Ok() : DosStatus::Error(DosError::kInvalidHandle);
}

// The name is not looked up and the model is ignored, so this serves for new files as well;
// Contents shows no change until the commit.
DosResult<DosHandle> MemoryDos::CreateReplacement(std::string_view name, std::string_view) {
  OpenFile file{
      .name = std::string(name), .replacing = true, .data = nullptr, .position = 0, .written = {}};
  return handles_.Add(file);
}

DosStatus MemoryDos::CommitFile(DosHandle handle) {
  // Only checks the handle: the bytes stay with the replacement and the map is untouched.
  return handles_.Find(handle) != nullptr ? DosStatus::Ok()
                                          : DosStatus::Error(DosError::kInvalidHandle);
}

// Each handle is given back whatever the answer; nothing is placed unless
// every one is a replacement.
DosStatus MemoryDos::CommitReplacements(std::span<const DosHandle> handles) {
  // Taking all handles before placing any file makes the commit all or nothing. With one
  // replacement and one reading handle, both are closed, the answer is kInvalidHandle and the
  // replacement's bytes are dropped.
  std::vector<OpenFile> replacements;
  DosStatus status = DosStatus::Ok();
  for (const DosHandle handle : handles) {
    std::optional<OpenFile> file = handles_.Take(handle);
    if (!file || !file->replacing) {
      KeepFirstFailure(status, DosStatus::Error(DosError::kInvalidHandle));
    } else {
      replacements.push_back(std::move(*file));
    }
  }
  if (!status.ok()) return status;
  // Files are placed in the order of the handles, so of two replacements for one name the later
  // one stays.
  for (OpenFile& file : replacements) Put(file.name, std::move(file.written));
  return status;
}

DosStatus MemoryDos::CopyReadBytes(DosHandle, DosHandle) {
  return DosStatus::Error(DosError::kInvalidFunction);
}

DosStatus MemoryDos::LockFiles(std::span<const std::string_view>) {
  return DosStatus::Error(DosError::kInvalidFunction);
}

DosStatus MemoryDos::FindFirst(std::string_view, FileAttributes) {
  return DosStatus::Error(DosError::kInvalidFunction);
}

DosStatus MemoryDos::FindNext() {
  return DosStatus::Error(DosError::kInvalidFunction);
}

}  // namespace bootline::test
