/*
 * Builds and changes the causes that travel with a DosStatus, and takes the name out of a filled
 * search area. A cause is shared and const, so no step edits one in place: each change makes a new
 * FailureCause and points a copy of the status at it.
 */
#include "dos/dos_services.h"

namespace bootline {

std::string FindArea::Name() const {
  std::string name;
  // The array bound ends the loop where no zero byte does, so a name has at most 13 characters
  // (bytes 30 to 42).
  for (std::size_t i = kNameOffset; i < bytes.size() && bytes[i] != 0; ++i) {
    name += char(bytes[i]);
  }
  return name;
}

}  // namespace bootline

namespace bootline {

DosStatus DosStatus::Because(std::string what) const {
  DosStatus status = *this;
  if (!status.cause) {
    status.cause = std::make_shared<const FailureCause>(FailureCause{{}, std::move(what)});
  }
  return status;
}

DosStatus DosStatus::BecauseAt(std::string where, std::string what) const {
  DosStatus status = *this;
  if (!status.cause) {
    status.cause =
        std::make_shared<const FailureCause>(FailureCause{std::move(where), std::move(what)});
  }
  return status;
}

std::string CauseLine(const DosStatus& status) {
  if (!status.cause) return {};
  const FailureCause& cause = *status.cause;
  if (cause.where.empty()) return cause.what;
  if (cause.what.empty()) return cause.where;
  return cause.where + ": " + cause.what;
}

DosStatus PlacedAt(DosStatus status, std::string_view where) {
  if (where.empty()) return status;
  if (!status.cause) {
    status.cause = std::make_shared<const FailureCause>(FailureCause{std::string(where), {}});
  } else if (status.cause->where.empty()) {
    status.cause =
        std::make_shared<const FailureCause>(FailureCause{std::string(where), status.cause->what});
  }
  return status;
}

DosStatus AnsweredAs(DosStatus status, DosError error) {
  status.error = error;
  // ok() would stay false with a critical condition left set, even for kNone.
  status.critical.reset();
  return status;
}

}  // namespace bootline
