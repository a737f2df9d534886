#include "bootline/run.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bootline/usage_screen.h"
#include "bootline/word_splitter.h"
#include "runtime/console/console.h"
#include "runtime/run_end.h"
#include "runtime/run_error.h"
#include "runtime/files/dir_search.h"
#include "runtime/files/file_layer.h"
#include "bootline/startup_file.h"
#include "runtime/files/channel.h"

namespace bootline {
namespace {

constexpr std::size_t kWordLimit = 10;

// The data of one run; every text empty and every count 0 at its start.
struct RunData {
  std::vector<std::string> words;
  std::string insert_text;
  std::int16_t target_exists = 0;
};

// Only blanks go; a tab stays.
std::string TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

void EchoWords(Console& console, RunData& data) {
  WriteScreenLine(console, "Arguments are: ");
  for (const std::string& word : data.words) {
    WriteScreenLine(console, word);
    data.insert_text = TrimBlanks(word);
  }
}

void RunSteps(Console& console, FileLayer& files, const RawCommandTail& tail, RunData& data) {
  SetTextColours(console, 7, 1);
  ClearScreen(console);
  data.words = SplitCommandLine(tail, kWordLimit);
  if (!data.words.empty()) EchoWords(console, data);
  // The count is 32 bits; the run keeps its low 16.
  data.target_exists = std::int16_t(std::uint16_t(CountMatches(files, kStartupFileName)));
  if (!data.insert_text.empty()) {
    // A word cut where DOS cuts the command line must not be inserted. Of
    // the error table, "Illegal function call" fits best: the program was
    // called with more than a call can pass (it is what the runtime answers
    // an argument out of range with); the names and the files are not at
    // fault, and no memory ran out.
    if (tail.cut) RaiseError(ErrorNumber::kIllegalFunctionCall);
    RewriteStartupFile(files, data.insert_text, data.target_exists);
  } else {
    ShowUsageScreen(console);
  }
}

}  // namespace

int RunBootline(ConsoleDevice& device, DosServices& dos, const RawCommandTail& tail) {
  Console console(device);
  FileLayer files(dos);
  const CloseAllFunction close_all = [&files] { CloseAllChannels(files); };
  const auto data = std::make_unique<RunData>();
  try {
    RunSteps(console, files, tail, *data);
  } catch (const InputExhausted&) {
    // Redirected input ran out during the key wait: a normal end.
  } catch (const RunError& error) {
    return EndWithError(console, error, close_all);
  } catch (const std::bad_alloc&) {
    // Memory can run out in any step; the run still ends with its report and
    // gives the terminal back.
    return EndWithError(
        console, RunError{ErrorNumber::kOutOfMemory, LocationOf(CallSite::current())}, close_all);
  }
  return EndRun(console, close_all);
}

}  // namespace bootline
