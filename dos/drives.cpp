/*
 * Sends each DOS call to the services of one drive, found by the letter in a name, by the entry
 * behind a handle or by the transfer area of a search. Handles given out are numbers of this
 * object's own table, so equal inner handles from two images do not clash. Answer remembers whose
 * call failed, and LastExtendedError asks those services. FindNext relies on the entry FindFirst
 * made for the same area, and UnlockFiles on the list LockFiles filled.
 */
#include "dos/drives.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "dos/disk/disk.h"
#include "dos/dos_case.h"
#include "dos/fat/fat_dos.h"
#include "dos/host/host_dos.h"

namespace bootline {
DriveServices::DriveServices(std::unique_ptr<DosServices> host,
                             std::map<char, std::unique_ptr<DosServices>> images)
    : host_(std::move(host)), images_(std::move(images)) {}

std::map<char, std::string> DriveServices::ImageDrives(const VariableLookup& lookup) {
  std::map<char, std::string> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::optional<std::string> path = lookup(std::string("BOOTLINE_DRIVE_") + letter);
    if (!path || path->empty()) continue;
    // A URI is tested before stat, which looks for a file of that name and would drop the drive.
    if (IsNbdUri(*path)) {
      drives.emplace(letter, *path);
      continue;
    }
    struct stat st {};
    // stat follows links, where lstat would turn a linked image away. A folder or a missing path
    // gets no entry, which leaves its letter to the host services.
    if (::stat(path->c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
      drives.emplace(letter, *path);
    }
  }
  return drives;
}

DriveServices DriveServices::FromEnvironment() {
  std::map<char, std::unique_ptr<DosServices>> images;
  for (const auto& [letter, path] : ImageDrives(EnvironmentVariable)) {
    images.emplace(letter, std::make_unique<FatDos>(letter, path));
  }
  // The result is built directly in the caller's object, with no move. That matters because area_
  // points at the object's own default_area_: a moved copy would still point into the old object.
  return DriveServices(std::make_unique<HostDos>(HostDos::FromEnvironment()), std::move(images));
}

DosServices& DriveServices::ForDrive(char drive) {
  const auto it = images_.find(DosUpperCase(drive));
  return it == images_.end() ? *host_ : *it->second;
}

DosServices& DriveServices::ForName(std::string_view name) {
  // "D:\A.BAT" goes by its letter; a name without a colon in second place, the empty one included,
  // goes by the current drive, which may itself be an image.
  if (name.size() >= 2 && name[1] == ':') return ForDrive(name[0]);
  return ForDrive(host_->CurrentDrive());
}

DosStatus DriveServices::Answer(DosServices& services, DosStatus status) {
  // A success leaves the remembered failure alone, so the extended error can still be asked for
  // after later calls that worked.
  if (!status.ok()) last_failed_ = &services;
  return status;
}

// The handle given out for `inner`; the inner one is closed again when no
// number is left.
DosResult<DosHandle> DriveServices::HandleFor(DosServices& services, DosResult<DosHandle> inner) {
  if (!Answer(services, inner.status).ok()) return inner;
  KindHandle kind_handle{&services, inner.value};
  const DosResult<DosHandle> handle = handles_.Add(kind_handle);
  if (!handle.ok()) {
    // Nobody would hold a number for the inner handle, so it is closed here. The refusal is this
    // table's own and no services know of it, hence no last failure to ask about.
    services.Close(inner.value);
    last_failed_ = nullptr;
  }
  return handle;
}

DosVersion DriveServices::Version() {
  return host_->Version();
}

char DriveServices::CurrentDrive() {
  return host_->CurrentDrive();
}

DosStatus DriveServices::DriveExists(char drive) {
  DosServices& services = ForDrive(drive);
  return Answer(services, services.DriveExists(drive));
}

DosResult<std::string> DriveServices::CurrentDirectory(char drive) {
  DosServices& services = ForDrive(drive);
  DosResult<std::string> result = services.CurrentDirectory(drive);
  Answer(services, result.status);
  return result;
}

DosResult<DosHandle> DriveServices::Open(std::string_view name) {
  DosServices& services = ForName(name);
  return HandleFor(services, services.Open(name));
}

DosResult<std::size_t> DriveServices::Read(DosHandle handle, std::span<std::uint8_t> buffer) {
  KindHandle* routed = handles_.Find(handle);
  if (routed == nullptr) return {0, DosStatus::Error(DosError::kInvalidHandle)};
  DosResult<std::size_t> result = routed->kind->Read(routed->handle, buffer);
  Answer(*routed->kind, result.status);
  return result;
}

DosResult<std::size_t> DriveServices::Write(DosHandle handle, std::span<const std::uint8_t> bytes) {
  KindHandle* routed = handles_.Find(handle);
  if (routed == nullptr) return {0, DosStatus::Error(DosError::kInvalidHandle)};
  DosResult<std::size_t> result = routed->kind->Write(routed->handle, bytes);
  Answer(*routed->kind, result.status);
  return result;
}

DosStatus DriveServices::Close(DosHandle handle) {
  const std::optional<KindHandle> routed = handles_.Take(handle);
  if (!routed) return DosStatus::Error(DosError::kInvalidHandle);
  return Answer(*routed->kind, routed->kind->Close(routed->handle));
}

DosResult<DosHandle> DriveServices::CreateReplacement(std::string_view name,
                                                      std::string_view model) {
  // Host folders share one services object, so a model on D: still serves a file on C: when both
  // are folders. An empty model stays "" whichever way the comparison falls.
  DosServices& services = ForName(name);
  // A model on another kind of drive gives nothing to take after.
  const std::string_view same_drive_model = &ForName(model) == &services ? model : "";
  return HandleFor(services, services.CreateReplacement(name, same_drive_model));
}

DosStatus DriveServices::CommitFile(DosHandle handle) {
  KindHandle* routed = handles_.Find(handle);
  if (routed == nullptr) return DosStatus::Error(DosError::kInvalidHandle);
  return Answer(*routed->kind, routed->kind->CommitFile(routed->handle));
}

// A commit is one kind's: its services commit it as one, and can put back
// what they placed. Replacements on drives of two kinds (two images, or an
// image and a host folder) could not be taken back together, and are
// refused before anything changes.
DosStatus DriveServices::CommitReplacements(std::span<const DosHandle> handles) {
  std::vector<KindHandle> taken;
  DosStatus status = DosStatus::Ok();
  // The loop goes on after a bad handle, since the others must still be taken in order to be
  // closed.
  for (const DosHandle handle : handles) {
    const std::optional<KindHandle> routed = handles_.Take(handle);
    if (!routed) KeepFirstFailure(status, DosStatus::Error(DosError::kInvalidHandle));
    if (routed) taken.push_back(*routed);
  }
  for (const KindHandle& routed : taken) {
    // Kinds are compared by services object, so two host folders pass and two images do not.
    if (routed.kind != taken.front().kind) {
      KeepFirstFailure(status, DosStatus::Error(DosError::kNotSameDevice));
    }
  }
  // Nothing has been placed yet, so closing the replacements just abandons them. The empty case
  // must leave here as well, because front() below needs an element.
  if (!status.ok() || taken.empty()) {
    for (const KindHandle& routed : taken) routed.kind->Close(routed.handle);
    return status;
  }
  std::vector<DosHandle> inner;
  // The order of `handles` is kept, as the commit places the files in that order.
  for (const KindHandle& routed : taken) inner.push_back(routed.handle);
  return Answer(*taken.front().kind, taken.front().kind->CommitReplacements(inner));
}

DosStatus DriveServices::CopyReadBytes(DosHandle from, DosHandle to) {
  KindHandle* source = handles_.Find(from);
  KindHandle* target = handles_.Find(to);
  if (source == nullptr || target == nullptr) return DosStatus::Error(DosError::kInvalidHandle);
  // The two handles of one copy are of one kind's services.
  if (source->kind != target->kind) return DosStatus::Error(DosError::kInvalidHandle);
  return Answer(*source->kind, source->kind->CopyReadBytes(source->handle, target->handle));
}

// Each kind of drive locks the files of its own drives; when one cannot,
// those already held are let go.
DosStatus DriveServices::LockFiles(std::span<const std::string_view> names) {
  // One LockFiles call per services object, with all its names: C:\A, D:\B, C:\C with D: an image
  // gives the host {C:\A, C:\C} and the image {D:\B}. Groups stand in the order their first name
  // came.
  std::vector<std::pair<DosServices*, std::vector<std::string_view>>> groups;
  for (const std::string_view name : names) {
    DosServices* services = &ForName(name);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == services; });
    if (group == groups.end()) group = groups.insert(groups.end(), {services, {}});
    group->second.push_back(name);
  }
  for (auto& [services, group_names] : groups) {
    const DosStatus status = Answer(*services, services->LockFiles(group_names));
    if (!status.ok()) {
      // The services that refused are not in locked_ yet; this lets go of the ones recorded before
      // them.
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
  // Every kind gets the area now, since which one will fill it is known only from the next
  // pattern.
  area_ = &area;
  host_->SetTransferArea(area);
  for (auto& [letter, services] : images_) services->SetTransferArea(area);
}

DosStatus DriveServices::FindFirst(std::string_view pattern, FileAttributes mask) {
  DosServices& services = ForName(pattern);
  // Noted by area, so a caller can switch between two areas and each FindNext still reaches the
  // services that began that search. A new search with the same area replaces the entry.
  searches_[area_] = &services;
  return Answer(services, services.FindFirst(pattern, mask));
}

DosStatus DriveServices::FindNext() {
  const auto it = searches_.find(area_);
  DosServices& services = it == searches_.end() ? *host_ : *it->second;
  return Answer(services, services.FindNext());
}

ExtendedError DriveServices::LastExtendedError() {
  return last_failed_ == nullptr ? ExtendedError::kNone : last_failed_->LastExtendedError();
}

std::string DriveServices::Whereabouts(std::string_view name) {
  return ForName(name).Whereabouts(name);
}

void DriveServices::DiskReset() {
  host_->DiskReset();
  for (auto& [letter, services] : images_) services->DiskReset();
}

}  // namespace bootline
