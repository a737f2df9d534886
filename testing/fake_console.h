// For the tests of the console operations and the ends of a run: a console
// device that keeps what it was asked to show and hands out scripted keys,
// with no terminal behind it.
#pragma once

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/console_device.h"

namespace bootline::test {

/// What kind of display the fake stands for.
enum class FakeDisplay { kDrawn, kPlain, kRedirected };

class FakeConsole final : public ConsoleDevice {
 public:
  explicit FakeConsole(FakeDisplay display = FakeDisplay::kDrawn) : display_(display) {}

  bool output_redirected() const override { return display_ == FakeDisplay::kRedirected; }
  bool input_redirected() const override { return input_redirected_; }
  int columns() const override { return 80; }
  bool plain_display() const override { return display_ == FakeDisplay::kPlain; }

  void Present(const TextGrid& grid, CursorPosition cursor) override {
    shown = grid;
    shown_cursor = cursor;
    ++presents;
    Log("present");
  }
  void PlainLine(std::string_view text) override {
    plain_lines.emplace_back(text);
    Log("line");
  }
  void Bell() override {
    ++bells;
    Log("bell");
  }
  void ConsoleOutput(std::string_view bytes) override {
    output += bytes;
    Log("output");
  }

  /// Hands out the next scripted key; "" when the script is used up, or the
  /// end of the input once `ends_after_keys` is set.
  KeyPoll PollKey() override {
    ++polls;
    if (keys.empty()) return {.key = "", .input_ended = ends_after_keys};
    if (keys.front().empty()) {  // an empty entry stands for "no key yet"
      keys.pop_front();
      return {.key = "", .input_ended = false};
    }
    KeyPoll poll{.key = keys.front(), .input_ended = false};
    keys.pop_front();
    Log("key");
    return poll;
  }
  void WaitForInput() override {
    ++waits;
    // A wait with nothing scripted would block for ever on a real device.
    if (keys.empty() && !ends_after_keys) throw std::logic_error("waited with no key to come");
  }
  void FlushKeyboard() override { Log("flush"); }
  void Pause(std::chrono::milliseconds length) override {
    paused += length;
    Log("pause");
  }
  void End() override {
    ++ends;
    Log("end");
  }
  void WriteCause(std::string_view cause) override {
    causes.emplace_back(cause);
    Log("cause");
  }

  /// Makes standard input count as redirected.
  void RedirectInput() { input_redirected_ = true; }

  // What the code under test did, in order.
  std::vector<std::string> calls;
  TextGrid shown;
  CursorPosition shown_cursor;
  int presents = 0;
  std::vector<std::string> plain_lines;
  int bells = 0;
  std::string output;
  int polls = 0;
  int waits = 0;
  std::chrono::milliseconds paused{0};
  std::vector<std::string> causes;
  int ends = 0;

  // The script: keys handed out in turn ("" = no key at that poll).
  std::deque<std::string> keys;
  bool ends_after_keys = false;

 private:
  void Log(const char* what) { calls.emplace_back(what); }

  FakeDisplay display_;
  bool input_redirected_ = false;
};

}  // namespace bootline::test
