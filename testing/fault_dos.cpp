/*
 * Stands between the code under test and another DOS implementation, passing calls on to target()
 * unless a test has programmed a different outcome. Most operations go through Enter first, which
 * records the call, counts it under its operation and looks for a fault; a fault found there is
 * returned in place of the target's answer. Faults have to be set before the call they are meant
 * for, and CallsOf shows afterwards what was asked.
 */
#include "testing/fault_dos.h"

namespace bootline::test {

// The host is built from the variables and the folder of drive_c, and dos from the host. Members
// are constructed in the order of their declaration, not of this list, so the declarations must
// keep that order.
DosBench::DosBench()
    : variables{{"BOOTLINE_DRIVE_C", drive_c.path()}},
      host(MapLookup(variables), drive_c.path()),
      dos(host) {}

// Calls are numbered from 1 separately for each operation, and calls made before this one count
// too. With nth 2 for kWrite, the second write fails and the third goes through again.
void FaultDos::FailCall(DosOp op, int nth, DosStatus status) {
  nth_faults_[{op, nth}] = status;
}

void FaultDos::FailEveryCall(DosOp op, DosStatus status) {
  every_faults_[op] = status;
}

// The number is that of the kWrite call, counting writes that a fault stopped.
void FaultDos::ShortWrite(int nth, std::size_t count) {
  short_writes_[nth] = count;
}

std::vector<DosCallRecord> FaultDos::CallsOf(DosOp op) const {
  std::vector<DosCallRecord> found;
  for (const DosCallRecord& record : calls_) {
    if (record.op == op) found.push_back(record);
  }
  return found;
}

std::optional<DosStatus> FaultDos::Enter(DosCallRecord record) {
  const int nth = ++counts_[record.op];
  // Copied out because the record is moved from on the next line. The call is recorded even when
  // it then fails, and a fault for this very call wins over one for every call.
  const DosOp op = record.op;
  calls_.push_back(std::move(record));
  if (auto it = nth_faults_.find({op, nth}); it != nth_faults_.end()) return it->second;
  if (auto it = every_faults_.find(op); it != every_faults_.end()) return it->second;
  return std::nullopt;
}

DosVersion FaultDos::Version() {
  return version_ ? *version_ : target().Version();
}

DosStatus FaultDos::DriveExists(char drive) {
  if (auto fault = Enter({DosOp::kDriveExists, std::string(1, drive), {}, 0})) return *fault;
  return target().DriveExists(drive);
}

DosResult<std::string> FaultDos::CurrentDirectory(char drive) {
  if (auto fault = Enter({DosOp::kCurrentDirectory, std::string(1, drive), {}, 0})) {
    return {{}, *fault};
  }
  // Looked up after Enter, so a programmed fault wins over a preset directory and the call is
  // recorded either way.
  if (current_directory_) return {*current_directory_, DosStatus::Ok()};
  return target().CurrentDirectory(drive);
}

DosResult<DosHandle> FaultDos::Open(std::string_view name) {
  if (auto fault = Enter({DosOp::kOpen, std::string(name), {}, 0})) return {{}, *fault};
  return target().Open(name);
}

DosResult<DosHandle> FaultDos::CreateReplacement(std::string_view name, std::string_view model) {
  if (auto fault = Enter({DosOp::kCreateReplacement, std::string(name), {}, 0})) {
    return {{}, *fault};
  }
  return target().CreateReplacement(name, model);
}

DosStatus FaultDos::CommitFile(DosHandle handle) {
  if (auto fault = Enter({DosOp::kCommitFile, {}, handle, 0})) return *fault;
  return target().CommitFile(handle);
}

// A programmed failure still gives the handles up, as the real commit does.
// The record names the first handle.
DosStatus FaultDos::CommitReplacements(std::span<const DosHandle> handles) {
  const DosHandle first = handles.empty() ? DosHandle{} : handles.front();
  if (auto fault = Enter({DosOp::kCommitReplacements, {}, first, handles.size()})) {
    // Closed directly on the target, so these closes are neither recorded nor counted, and a fault
    // set for kClose cannot keep a handle open.
    for (const DosHandle handle : handles) target().Close(handle);
    return *fault;
  }
  return target().CommitReplacements(handles);
}

DosStatus FaultDos::CopyReadBytes(DosHandle from, DosHandle to) {
  if (auto fault = Enter({DosOp::kCopyReadBytes, {}, to, 0})) return *fault;
  return target().CopyReadBytes(from, to);
}

// The record names the first name.
DosStatus FaultDos::LockFiles(std::span<const std::string_view> names) {
  const std::string first = names.empty() ? std::string() : std::string(names.front());
  if (auto fault = Enter({DosOp::kLockFiles, first, {}, names.size()})) return *fault;
  return target().LockFiles(names);
}

void FaultDos::UnlockFiles() {
  // There is no status to return, so a programmed fault changes nothing here; Enter only records
  // the call.
  Enter({DosOp::kUnlockFiles, {}, {}, 0});
  target().UnlockFiles();
}

DosResult<std::size_t> FaultDos::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  if (auto fault = Enter({DosOp::kRead, {}, handle, buffer.size()})) return {0, *fault};
  return target().Read(handle, buffer);
}

DosResult<std::size_t> FaultDos::Write(DosHandle handle, std::span<const std::uint8_t> bytes) {
  if (auto fault = Enter({DosOp::kWrite, {}, handle, bytes.size()})) return {0, *fault};
  // Enter has already counted this call, so the count is its own number. After ShortWrite(2, 3), a
  // second write of 10 bytes passes on the first 3; a limit of 10 or more leaves it whole.
  const auto short_write = short_writes_.find(counts_[DosOp::kWrite]);
  if (short_write == short_writes_.end() || short_write->second >= bytes.size()) {
    return target().Write(handle, bytes);
  }
  return target().Write(handle, bytes.first(short_write->second));
}

DosStatus FaultDos::Close(DosHandle handle) {
  if (auto fault = Enter({DosOp::kClose, {}, handle, 0})) return *fault;
  return target().Close(handle);
}

void FaultDos::SetTransferArea(FindArea& area) {
  Enter({DosOp::kSetTransferArea, {}, {}, 0});
  target().SetTransferArea(area);
}

DosStatus FaultDos::FindFirst(std::string_view pattern, FileAttributes mask) {
  if (auto fault = Enter({DosOp::kFindFirst, std::string(pattern), {}, 0})) return *fault;
  return target().FindFirst(pattern, mask);
}

DosStatus FaultDos::FindNext() {
  if (auto fault = Enter({DosOp::kFindNext, {}, {}, 0})) return *fault;
  return target().FindNext();
}

ExtendedError FaultDos::LastExtendedError() {
  return extended_ ? *extended_ : target().LastExtendedError();
}

void FaultDos::DiskReset() {
  Enter({DosOp::kDiskReset, {}, {}, 0});
  ++disk_resets_;
  target().DiskReset();
}

}  // namespace bootline::test
