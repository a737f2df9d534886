#include "runtime/files/dir_search.h"

#include <new>

#include "dos/dos_case.h"
#include "runtime/files/dos_failure.h"
#include "runtime/files/file_name.h"
#include "runtime/run_error.h"

namespace bootline {
namespace {

// A name that ends in a separator names a directory: its entries are meant.
std::string SearchPattern(const PreparedName& prepared) {
  if (IsPathSeparator(prepared.text.back())) return prepared.text + "*.*";
  return prepared.text;
}

// The answer of a search request: a refusal, whatever its reason, ends the
// search with an empty result; only a critical condition is an error, and no
// handle left to read the directory with, which the user can do something
// about (kTooManyFiles).
std::string Answer(FileLayer& files, const DosStatus& status, const CallSite& site) {
  RaiseIfCritical(files, DosCall::kDirectorySearch, status, site);
  if (status.error == DosError::kTooManyOpenFiles) {
    RaiseDosFailure(files, DosCall::kDirectorySearch, status, site);
  }
  files.search_active = status.ok();
  if (!status.ok()) return {};
  try {
    return files.search_area.Name();
  } catch (const std::bad_alloc&) {
    RaiseError(ErrorNumber::kOutOfStringSpace, "no memory for a matching name", site);
  }
}

}  // namespace

std::string FindFirstMatch(FileLayer& files, std::string_view spec, const CallSite& site) {
  files.dos.SetTransferArea(files.search_area);
  const std::string pattern = SearchPattern(PrepareFileName(files, spec, site));
  const DosStatus status = files.dos.FindFirst(pattern, FileAttributes::kNormal);
  return Answer(files, status, site);
}

std::string FindNextMatch(FileLayer& files, const CallSite& site) {
  files.dos.SetTransferArea(files.search_area);
  if (!files.search_active) {
    RaiseError(ErrorNumber::kIllegalFunctionCall, "a next match with no search under way", site);
  }
  return Answer(files, files.dos.FindNext(), site);
}

int CountMatches(FileLayer& files, std::string_view spec, const CallSite& site) {
  if (FindFirstMatch(files, spec, site).empty()) return 0;
  std::int32_t count = 1;
  while (!FindNextMatch(files, site).empty()) ++count;
  return count;
}

}  // namespace bootline
