#include "runtime/run_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/call_site.h"
#include "runtime/console/console.h"
#include "terminal/pc_console.h"
#include "testing/scoped_temp_dir.h"

namespace bootline {
namespace {

using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

// Standard input from a file holding `input` and standard output to a file,
// as when the program is run with both redirected; the test's own handles
// come back at the end.
class RedirectedRun : public ::testing::Test {
 protected:
  void Redirect(const std::string& input) {
    WriteFileBytes(folder_.Join("in"), input);
    std::fflush(stdout);
    saved_in_ = dup(STDIN_FILENO);
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    Replace(STDIN_FILENO, open(folder_.Join("in").c_str(), O_RDONLY));
    Replace(STDOUT_FILENO, open(folder_.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    Replace(STDERR_FILENO, open(folder_.Join("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    device_ = std::make_unique<PcConsole>();
    console_ = std::make_unique<Console>(*device_);
  }

  // Everything written to standard output so far.
  std::string Output() { return ReadFileBytes(folder_.Join("out")); }
  // Everything written to standard error so far.
  std::string Errors() { return ReadFileBytes(folder_.Join("err")); }

  void TearDown() override {
    console_.reset();
    device_.reset();
    if (saved_out_ >= 0) Replace(STDOUT_FILENO, saved_out_);
    if (saved_err_ >= 0) Replace(STDERR_FILENO, saved_err_);
    if (saved_in_ >= 0) Replace(STDIN_FILENO, saved_in_);
  }

  Console& console() { return *console_; }

 private:
  static void Replace(int target, int source) {
    ASSERT_GE(source, 0);
    dup2(source, target);
    close(source);
  }

  ScopedTempDir folder_;
  int saved_in_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::unique_ptr<PcConsole> device_;
  std::unique_ptr<Console> console_;
};

// A close-all that fails with each of `failures` in turn, giving that channel
// up, then closes the rest.
struct FailingCloses {
  std::vector<RunError> failures;
  int calls = 0;

  CloseAllFunction Function() {
    return [this] {
      const std::size_t index = std::size_t(calls++);
      if (index < failures.size()) throw failures[index];
    };
  }
};

const RunError kMissingFile{ErrorNumber::kFileNotFound, {0x1234, 0x00AB}, "no such file"};
const RunError kDiskFull{ErrorNumber::kDiskFull, {0x0F0F, 0x0001}, "write: disk full"};
const RunError kDeviceFault{ErrorNumber::kDeviceFault, {0xBEEF, 0xCAFE}, ""};

TEST_F(RedirectedRun, ErrorEndReportsThenEachFailedCloseAndNoPrompt) {
  Redirect("key");
  FailingCloses closes{{kDiskFull, kDeviceFault}};
  EXPECT_EQ(EndWithError(console(), kMissingFile, closes.Function()), 255);
  EXPECT_EQ(closes.calls, 3);
  EXPECT_EQ(Output(), FormatErrorReport(kMissingFile) + FormatErrorReport(kDiskFull) +
                          FormatErrorReport(kDeviceFault));
  // Each report's cause, in order, on standard error; one with none says
  // which error it was.
  EXPECT_EQ(Errors(),
            "bootline: no such file\nbootline: write: disk full\nbootline: Device fault\n");
}

TEST_F(RedirectedRun, NormalEndWritesNothingAndGivesZero) {
  Redirect("");
  FailingCloses closes;
  EXPECT_EQ(EndRun(console(), closes.Function()), 0);
  EXPECT_EQ(closes.calls, 1);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(Errors(), "");
}

TEST_F(RedirectedRun, FailedCloseAtANormalEndIsReportedAndGives255) {
  Redirect("");
  FailingCloses closes{{kDiskFull}};
  EXPECT_EQ(EndRun(console(), closes.Function()), 255);
  EXPECT_EQ(closes.calls, 2);
  EXPECT_EQ(Output(), FormatErrorReport(kDiskFull));
}

TEST_F(RedirectedRun, LinesGoOutAsBytesAndColoursWriteNothing) {
  Redirect("");
  SetTextColours(console(), 7, 1);
  ClearScreen(console());
  EXPECT_EQ(Output(), "");
  WriteScreenLine(console(), "Arguments are: ");
  WriteScreenLine(console(), std::string("a\nb\x07\x1b[H", 7));
  WriteScreenLine(console(), "");
  EXPECT_EQ(Output(), std::string("Arguments are: \r\na\r\nb\x07\x1b[H\r\n\r\n"));
  // The model was cleared in the run's colours all the same.
  EXPECT_EQ(console().model.grid.at(25, 80), (Cell{0x20, 0x17}));
}

TEST_F(RedirectedRun, KeyPollReadsInputBytesThenEndsTheRun) {
  Redirect(std::string("a\0", 2));
  EXPECT_EQ(PollKey(console()), "a");
  EXPECT_EQ(PollKey(console()), std::string(1, '\0'));
  EXPECT_THROW(PollKey(console()), InputExhausted);
}

TEST_F(RedirectedRun, BadColoursRaiseIllegalFunctionCallAtTheCallersSite) {
  Redirect("");
  const CallLocation here = LocationOf(CallSite::current());
  try {
    SetTextColours(console(), 32, 1);
    FAIL() << "no error raised";
  } catch (const RunError& error) {
    EXPECT_EQ(error.number, ErrorNumber::kIllegalFunctionCall);
    // The location names this file, not the console's own.
    EXPECT_EQ(error.where.segment, here.segment);
  }
}

}  // namespace
}  // namespace bootline
