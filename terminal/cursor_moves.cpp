#include "terminal/cursor_moves.h"

#include <cstdlib>
#include <vector>

namespace bootline {
namespace {

// One-step moves are repeated at most this often before the parameterised
// form or another move is cheaper anyway.
constexpr int kMostSteps = 8;

// `step` sent `count` times, or "" with `ok` false when there is no such
// capability or the count is too large to be worth it.
struct Move {
  std::string bytes;
  bool ok = false;
};

Move Repeat(const std::string& step, int count) {
  if (step.empty() || count > kMostSteps) return {};
  std::string out;
  for (int i = 0; i < count; ++i) out += step;
  return {out, true};
}

Move Parameterised(const std::string& capability, int value) {
  if (capability.empty()) return {};
  std::string out = ExpandCapability(capability, value);
  return {out, !out.empty()};
}

void Keep(std::vector<Move>& moves, Move move) {
  if (move.ok) moves.push_back(std::move(move));
}

// The ways along a row from `from` to `to`.
std::vector<Move> Across(const TerminalCaps& caps, int from, int to) {
  std::vector<Move> moves;
  if (from == to) return {{"", true}};
  Keep(moves, Parameterised(caps.column_address, to - 1));
  if (to > from) {
    Keep(moves, Parameterised(caps.parm_right_cursor, to - from));
    Keep(moves, Repeat(caps.cursor_right, to - from));
  } else {
    Keep(moves, Parameterised(caps.parm_left_cursor, from - to));
    Keep(moves, Repeat(caps.cursor_left, from - to));
  }
  return moves;
}

// The ways down or up a column from row `from` to `to`; `after_cr` allows a
// line feed as the one-step move down.
std::vector<Move> Along(const TerminalCaps& caps, int from, int to, bool after_cr) {
  std::vector<Move> moves;
  if (from == to) return {{"", true}};
  Keep(moves, Parameterised(caps.row_address, to - 1));
  if (to > from) {
    Keep(moves, Parameterised(caps.parm_down_cursor, to - from));
    if (after_cr || caps.cursor_down.find('\n') == std::string::npos) {
      Keep(moves, Repeat(caps.cursor_down, to - from));
    }
  } else {
    Keep(moves, Parameterised(caps.parm_up_cursor, from - to));
    Keep(moves, Repeat(caps.cursor_up, from - to));
  }
  return moves;
}

void TakeShorter(std::string& best, bool& found, const std::string& candidate) {
  if (!found || candidate.size() < best.size()) {
    best = candidate;
    found = true;
  }
}

// The shortest of every vertical way followed by every horizontal way.
void Combine(std::string& best, bool& found, const std::string& prefix,
             const std::vector<Move>& along, const std::vector<Move>& across) {
  for (const Move& vertical : along) {
    for (const Move& horizontal : across) {
      TakeShorter(best, found, prefix + vertical.bytes + horizontal.bytes);
    }
  }
}

}  // namespace

std::string CursorMove(const TerminalCaps& caps, const std::optional<CursorPosition>& from,
                       CursorPosition to) {
  std::string best = ExpandCapability(caps.cursor_address, to.row - 1, to.column - 1);
  bool found = !best.empty();
  if (!from) return best;
  if (*from == to) return {};
  Combine(best, found, "", Along(caps, from->row, to.row, false),
          Across(caps, from->column, to.column));
  if (!caps.carriage_return.empty()) {
    Combine(best, found, caps.carriage_return, Along(caps, from->row, to.row, true),
            Across(caps, 1, to.column));
  }
  return best;
}

}  // namespace bootline
