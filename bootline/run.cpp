#include "bootline/run.h"

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bootline/startup_file.h"
#include "bootline/usage_screen.h"
#include "bootline/word_splitter.h"
#include "runtime/console/console.h"
#include "runtime/files/channel.h"
#include "runtime/files/dir_search.h"
#include "runtime/files/file_layer.h"
#include "runtime/run_end.h"
#include "runtime/run_error.h"

namespace bootline {
namespace {

constexpr std::size_t kWordLimit = 10;
constexpr char kEndOfText = '\x1a';

// Only blanks go; a tab stays.
std::string TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// Echoes the words and returns the last one without its blanks: the text to
// insert.
std::string EchoWords(Console& console, const std::vector<std::string>& words) {
  WriteScreenLine(console, "Arguments are: ");
  std::string insert_text;
  for (const std::string& word : words) {
    WriteScreenLine(console, word);
    insert_text = TrimBlanks(word);
  }
  return insert_text;
}

void RunSteps(Console& console, FileLayer& files, const RawCommandTail& tail) {
  SetTextColours(console, 7, 1);
  ClearScreen(console);
  const std::vector<std::string> words = SplitCommandLine(tail, kWordLimit);
  std::string insert_text;
  if (!words.empty()) insert_text = EchoWords(console, words);
  // The name has no wildcards: the count is 0 when there is no start-up file.
  const int startup_file_count = static_cast<int>(CountMatches(files, kStartupFileName));
  // A word cut where DOS cuts the command line (its 126 bytes, or a CR that
  // stood inside a word), or left out past the cut, was meant for the
  // start-up file: neither a part of it nor the usage
  // screen will do. Of the error table, "Illegal function call" fits best:
  // the program was called with more than a call can pass (it is what the
  // runtime answers an argument out of range with); the names and the files
  // are not at fault, and no memory ran out.
  if (tail.cut) {
    RaiseError(ErrorNumber::kIllegalFunctionCall,
               "the command line does not fit a DOS command tail: more than 126 bytes, or a CR "
               "inside a word; nothing was changed");
  }
  // DOS ends a text file's data at its first 1Ah: a line holding one would
  // cut the start-up file short at its next reading.
  if (insert_text.find(kEndOfText) != std::string::npos) {
    RaiseError(ErrorNumber::kIllegalFunctionCall,
               "the word holds a byte 1Ah, which ends a DOS text file's data; nothing was changed");
  }
  if (!insert_text.empty()) {
    RewriteStartupFile(files, insert_text, startup_file_count);
  } else {
    ShowUsageScreen(console);
  }
}

}  // namespace

int RunBootline(ConsoleDevice& device, DosServices& dos, const RawCommandTail& tail) {
  Console console(device);
  FileLayer files(dos);
  const CloseAllFunction close_all = [&files] { CloseAllChannels(files); };
  try {
    RunSteps(console, files, tail);
  } catch (const InputExhausted&) {
    // Redirected input ran out during the key wait: a normal end.
  } catch (const RunError& error) {
    return EndWithError(console, error, close_all);
  } catch (const std::bad_alloc&) {
    // Memory can run out in any step; the run still ends with its report and
    // gives the terminal back.
    return EndWithError(
        console,
        RunError{ErrorNumber::kOutOfMemory, LocationOf(CallSite::current()), "memory ran out"},
        close_all);
  }
  return EndRun(console, close_all);
}

}  // namespace bootline
