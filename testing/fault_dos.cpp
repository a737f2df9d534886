#include "testing/fault_dos.h"

namespace bootline::test {

DosBench::DosBench()
    : variables{{"BOOTLINE_DRIVE_C", drive_c.path()}},
      host(
          [this](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
          },
          drive_c.path()),
      dos(host) {}

void FaultDos::FailCall(DosOp op, int nth, DosStatus status) {
  nth_faults_[{op, nth}] = status;
}

void FaultDos::FailEveryCall(DosOp op, DosStatus status) {
  every_faults_[op] = status;
}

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
  const DosOp op = record.op;
  calls_.push_back(std::move(record));
  if (auto it = nth_faults_.find({op, nth}); it != nth_faults_.end()) return it->second;
  if (auto it = every_faults_.find(op); it != every_faults_.end()) return it->second;
  return std::nullopt;
}

DosVersion FaultDos::Version() {
  return version_ ? *version_ : inner_.Version();
}

DosStatus FaultDos::DriveExists(char drive) {
  if (auto fault = Enter({DosOp::kDriveExists, std::string(1, drive), {}, 0})) return *fault;
  return inner_.DriveExists(drive);
}

DosResult<std::string> FaultDos::CurrentDirectory(char drive) {
  if (auto fault = Enter({DosOp::kCurrentDirectory, std::string(1, drive), {}, 0})) {
    return {{}, *fault};
  }
  if (current_directory_) return {*current_directory_, DosStatus::Ok()};
  return inner_.CurrentDirectory(drive);
}

DosResult<DosHandle> FaultDos::Open(std::string_view name, OpenAccess access) {
  if (auto fault = Enter({DosOp::kOpen, std::string(name), {}, 0})) return {{}, *fault};
  return inner_.Open(name, access);
}

DosResult<DosHandle> FaultDos::Create(std::string_view name, FileAttributes attributes) {
  if (auto fault = Enter({DosOp::kCreate, std::string(name), {}, 0})) return {{}, *fault};
  return inner_.Create(name, attributes);
}

DosResult<std::size_t> FaultDos::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  if (auto fault = Enter({DosOp::kRead, {}, handle, buffer.size()})) return {0, *fault};
  return inner_.Read(handle, buffer);
}

DosResult<std::size_t> FaultDos::Write(DosHandle handle, std::span<const std::uint8_t> bytes) {
  if (auto fault = Enter({DosOp::kWrite, {}, handle, bytes.size()})) return {0, *fault};
  const auto short_write = short_writes_.find(counts_[DosOp::kWrite]);
  if (short_write == short_writes_.end() || short_write->second >= bytes.size()) {
    return inner_.Write(handle, bytes);
  }
  return inner_.Write(handle, bytes.first(short_write->second));
}

DosStatus FaultDos::SeekToEnd(DosHandle handle) {
  if (auto fault = Enter({DosOp::kSeekToEnd, {}, handle, 0})) return *fault;
  return inner_.SeekToEnd(handle);
}

DosStatus FaultDos::Close(DosHandle handle) {
  if (auto fault = Enter({DosOp::kClose, {}, handle, 0})) return *fault;
  return inner_.Close(handle);
}

void FaultDos::SetTransferArea(FindArea& area) {
  Enter({DosOp::kSetTransferArea, {}, {}, 0});
  inner_.SetTransferArea(area);
}

DosStatus FaultDos::FindFirst(std::string_view pattern, FileAttributes mask) {
  if (auto fault = Enter({DosOp::kFindFirst, std::string(pattern), {}, 0})) return *fault;
  return inner_.FindFirst(pattern, mask);
}

DosStatus FaultDos::FindNext() {
  if (auto fault = Enter({DosOp::kFindNext, {}, {}, 0})) return *fault;
  return inner_.FindNext();
}

DosStatus FaultDos::Delete(std::string_view name) {
  if (auto fault = Enter({DosOp::kDelete, std::string(name), {}, 0})) return *fault;
  return inner_.Delete(name);
}

ExtendedError FaultDos::LastExtendedError() {
  return extended_ ? *extended_ : inner_.LastExtendedError();
}

void FaultDos::DiskReset() {
  Enter({DosOp::kDiskReset, {}, {}, 0});
  ++disk_resets_;
  inner_.DiskReset();
}

}  // namespace bootline::test
