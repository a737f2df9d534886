#include "dos/drives.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "dos/dos_case.h"
#include "dos/host/host_dos.h"
#include "dos/fat/image_dos.h"

namespace bootline {
namespace {

constexpr std::uint16_t kFirstHandle = 5;
constexpr std::uint16_t kLastHandle = 254;

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

DriveServices::DriveServices(std::unique_ptr<DosServices> host,
                             std::map<char, std::unique_ptr<DosServices>> images)
    : host_(std::move(host)), images_(std::move(images)) {}

std::map<char, std::string> DriveServices::ImageDrives(const VariableLookup& lookup) {
  std::map<char, std::string> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::optional<std::string> path = lookup(std::string("BOOTLINE_DRIVE_") + letter);
    if (!path || path->empty()) continue;
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) drives.emplace(letter, *path);
  }
  return drives;
}

DriveServices DriveServices::FromEnvironment() {
  std::map<char, std::unique_ptr<DosServices>> images;
  for (const auto& [letter, path] : ImageDrives(EnvironmentVariable)) {
    images.emplace(letter, std::make_unique<ImageDos>(letter, path));
  }
  return DriveServices(std::make_unique<HostDos>(HostDos::FromEnvironment()), std::move(images));
}

DosServices& DriveServices::ForDrive(char drive) {
  const auto it = images_.find(DosUpperCase(drive));
  return it == images_.end() ? *host_ : *it->second;
}

DosServices& DriveServices::ForName(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':') return ForDrive(name[0]);
  return ForDrive(host_->CurrentDrive());
}

DriveServices::Routed* DriveServices::Find(DosHandle handle) {
  const auto it = handles_.find(std::uint16_t(handle));
  return it == handles_.end() ? nullptr : &it->second;
}

DosStatus DriveServices::Note(DosServices& services, DosStatus status) {
  if (!status.ok()) last_failed_ = &services;
  return status;
}

// The outer handle for `inner`; the inner one is closed again when no
// outer number is left.
DosResult<DosHandle> DriveServices::Hand(DosServices& services, DosResult<DosHandle> inner) {
  if (!Note(services, inner.status).ok()) return inner;
  for (std::uint16_t n = kFirstHandle; n <= kLastHandle; ++n) {
    if (handles_.contains(n)) continue;
    handles_.emplace(n, Routed{&services, inner.value});
    return {DosHandle(n), DosStatus::Ok()};
  }
  services.Close(inner.value);
  last_failed_ = nullptr;
  return {{}, DosStatus::Error(DosError::kTooManyOpenFiles)};
}

DosVersion DriveServices::Version() {
  return host_->Version();
}

char DriveServices::CurrentDrive() {
  return host_->CurrentDrive();
}

DosStatus DriveServices::DriveExists(char drive) {
  DosServices& services = ForDrive(drive);
  return Note(services, services.DriveExists(drive));
}

DosResult<std::string> DriveServices::CurrentDirectory(char drive) {
  DosServices& services = ForDrive(drive);
  DosResult<std::string> result = services.CurrentDirectory(drive);
  Note(services, result.status);
  return result;
}

DosResult<DosHandle> DriveServices::Open(std::string_view name) {
  DosServices& services = ForName(name);
  return Hand(services, services.Open(name));
}

DosResult<std::size_t> DriveServices::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  Routed* routed = Find(handle);
  if (routed == nullptr) return {0, DosStatus::Error(DosError::kInvalidHandle)};
  DosResult<std::size_t> result = routed->services->Read(routed->inner, buffer);
  Note(*routed->services, result.status);
  return result;
}

DosResult<std::size_t> DriveServices::Write(DosHandle handle, std::span<const std::uint8_t> bytes) {
  Routed* routed = Find(handle);
  if (routed == nullptr) return {0, DosStatus::Error(DosError::kInvalidHandle)};
  DosResult<std::size_t> result = routed->services->Write(routed->inner, bytes);
  Note(*routed->services, result.status);
  return result;
}

DosStatus DriveServices::Close(DosHandle handle) {
  const auto it = handles_.find(std::uint16_t(handle));
  if (it == handles_.end()) return DosStatus::Error(DosError::kInvalidHandle);
  const Routed routed = it->second;
  handles_.erase(it);
  return Note(*routed.services, routed.services->Close(routed.inner));
}

DosResult<DosHandle> DriveServices::CreateReplacement(std::string_view name,
                                                      std::string_view model) {
  DosServices& services = ForName(name);
  // A model on another kind of drive gives nothing to take after.
  const std::string_view same_drive_model = &ForName(model) == &services ? model : "";
  return Hand(services, services.CreateReplacement(name, same_drive_model));
}

DosStatus DriveServices::CommitFile(DosHandle handle) {
  Routed* routed = Find(handle);
  if (routed == nullptr) return DosStatus::Error(DosError::kInvalidHandle);
  return Note(*routed->services, routed->services->CommitFile(routed->inner));
}

// Replacements on one kind of drive are committed as one by its services;
// those of several kinds, kind after kind in the order of their first
// handle.
DosStatus DriveServices::CommitReplacements(std::span<const DosHandle> handles) {
  std::vector<std::pair<DosServices*, std::vector<DosHandle>>> groups;
  bool all_known = true;
  for (const DosHandle handle : handles) {
    const auto it = handles_.find(std::uint16_t(handle));
    if (it == handles_.end()) {
      all_known = false;
      continue;
    }
    const Routed routed = it->second;
    handles_.erase(it);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == routed.services; });
    if (group == groups.end()) group = groups.insert(groups.end(), {routed.services, {}});
    group->second.push_back(routed.inner);
  }
  DosStatus status = all_known ? DosStatus::Ok() : DosStatus::Error(DosError::kInvalidHandle);
  for (auto& [services, inner] : groups) {
    if (!status.ok()) {
      for (const DosHandle h : inner) services->Close(h);
      continue;
    }
    status = Note(*services, services->CommitReplacements(inner));
  }
  return status;
}

DosStatus DriveServices::CopyReadBytes(DosHandle from, DosHandle to) {
  Routed* source = Find(from);
  Routed* target = Find(to);
  if (source == nullptr || target == nullptr) return DosStatus::Error(DosError::kInvalidHandle);
  if (source->services != target->services) {
    // Across two kinds of drive the bytes go through a buffer: read again
    // from the start is not possible here, so the runtime's own write path
    // is left to do it.
    return DosStatus::Error(DosError::kInvalidHandle);
  }
  return Note(*source->services, source->services->CopyReadBytes(source->inner, target->inner));
}

// Each kind of drive locks the files of its own drives; when one cannot,
// those already held are let go.
DosStatus DriveServices::LockFiles(std::span<const std::string_view> names) {
  std::vector<std::pair<DosServices*, std::vector<std::string_view>>> groups;
  for (const std::string_view name : names) {
    DosServices* services = &ForName(name);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == services; });
    if (group == groups.end()) group = groups.insert(groups.end(), {services, {}});
    group->second.push_back(name);
  }
  for (auto& [services, group_names] : groups) {
    const DosStatus status = Note(*services, services->LockFiles(group_names));
    if (!status.ok()) {
      UnlockFiles();
      return status;
    }
    locked_.push_back(services);
  }
  return DosStatus::Ok();
}

void DriveServices::UnlockFiles() {
  for (DosServices* services : locked_) services->UnlockFiles();
  locked_.clear();
}

void DriveServices::SetTransferArea(FindArea& area) {
  area_ = &area;
  host_->SetTransferArea(area);
  for (auto& [letter, services] : images_) services->SetTransferArea(area);
}

DosStatus DriveServices::FindFirst(std::string_view pattern, FileAttributes mask) {
  DosServices& services = ForName(pattern);
  searches_[area_] = &services;
  return Note(services, services.FindFirst(pattern, mask));
}

DosStatus DriveServices::FindNext() {
  const auto it = searches_.find(area_);
  DosServices& services = it == searches_.end() ? *host_ : *it->second;
  return Note(services, services.FindNext());
}

ExtendedError DriveServices::LastExtendedError() {
  return last_failed_ == nullptr ? ExtendedError::kNone : last_failed_->LastExtendedError();
}

void DriveServices::DiskReset() {
  host_->DiskReset();
  for (auto& [letter, services] : images_) services->DiskReset();
}

}  // namespace bootline
