#include "dos/disk/message_tail.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace bootline {
namespace {

// A pipe's two ends.
struct Pipe {
  HostFd read;
  HostFd write;
};

Pipe MakePipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {HostFd(ends[0]), HostFd(ends[1])};
}

// What a tail keeps of `text`, written whole and the pipe closed.
MessageTail TailOf(const std::string& text, std::size_t kept = MessageTail::kKept) {
  Pipe pipe = MakePipe();
  EXPECT_EQ(::write(pipe.write.get(), text.data(), text.size()), ssize_t(text.size()));
  pipe.write = HostFd();
  MessageTail tail(std::move(pipe.read), kept);
  EXPECT_FALSE(tail.Drain());
  EXPECT_EQ(tail.fd(), -1);
  return tail;
}

TEST(MessageTailTest, TheLastMessageIsTold) {
  const struct {
    const char* what;
    std::string written;
    std::string message;
  } cases[] = {
      {"nothing", "", ""},
      {"one line", "qemu-nbd: Failed to open: No such file\n", "Failed to open: No such file"},
      {"one line without its end", "qemu-nbd: cut short", "cut short"},
      {"the last of several", "qemu-nbd: first\nqemu-nbd: second\n", "second"},
      {"a message and its hint",
       "qemu-nbd: Failed to get \"write\" lock\nIs another process using the image [x]?\n",
       "Failed to get \"write\" lock; Is another process using the image [x]?"},
      {"blank lines and CR LF left out", "qemu-nbd: warning\r\n\r\n  \nqemu-nbd: the end\r\n\n",
       "the end"},
      {"no line of the program's", "something went wrong\nand then this\n", "and then this"},
      {"control characters shown", "qemu-nbd: a \x1b[2Jname\twith\x7f bytes\n",
       "a ?[2Jname with? bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TailOf(c.written).LastMessage("qemu-nbd: "), c.message) << c.what;
  }
}

TEST(MessageTailTest, OnlyTheLastBytesAreKeptFromALineStart) {
  std::string text;
  for (int n = 0; n < 1000; ++n) text += "qemu-nbd: line " + std::to_string(n) + "\n";
  const MessageTail tail = TailOf(text, 100);
  EXPECT_LE(tail.kept().size(), 100u);
  EXPECT_TRUE(tail.kept().starts_with("qemu-nbd: line ")) << tail.kept();
  EXPECT_TRUE(tail.kept().ends_with("qemu-nbd: line 999\n"));
  EXPECT_EQ(tail.LastMessage("qemu-nbd: "), "line 999");
  // One line longer than the bound: its end.
  const MessageTail long_line = TailOf(std::string(500, 'x') + "END", 100);
  EXPECT_EQ(long_line.kept(), std::string(97, 'x') + "END");
}

// A real process that writes far more than a pipe holds on its standard
// error before its last message and its end: read as it comes, it never
// waits on a full pipe, and it ends; its last message is kept.
TEST(MessageTailTest, AWriterOfMuchMoreThanAPipeHoldsIsReadToItsEnd) {
  Pipe pipe = MakePipe();
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), STDERR_FILENO);
  const char* script =
      "i=0; while [ $i -lt 4000 ]; do "
      "echo \"qemu-nbd: a message of some length to fill the pipe, number $i\" >&2; "
      "i=$((i+1)); done; echo 'qemu-nbd: the last words' >&2";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                  nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  pipe.write = HostFd();
  MessageTail tail(std::move(pipe.read));
  tail.DrainToEnd(std::chrono::seconds(120));
  // The pipe ended: the writer wrote everything and closed it.
  EXPECT_EQ(tail.fd(), -1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LE(tail.kept().size(), MessageTail::kKept);
  EXPECT_EQ(tail.LastMessage("qemu-nbd: "), "the last words");
}

TEST(MessageTailTest, APipeStillOpenIsReadWithoutWaiting) {
  Pipe pipe = MakePipe();
  MessageTail tail(std::move(pipe.read));
  EXPECT_TRUE(tail.Drain());
  ASSERT_EQ(::write(pipe.write.get(), "qemu-nbd: so far\n", 17), 17);
  EXPECT_TRUE(tail.Drain());
  EXPECT_EQ(tail.LastMessage("qemu-nbd: "), "so far");
  EXPECT_NE(tail.fd(), -1);
  EXPECT_EQ(MessageTail().LastMessage("qemu-nbd: "), "");
  EXPECT_FALSE(MessageTail().Drain());
}

}  // namespace
}  // namespace bootline
