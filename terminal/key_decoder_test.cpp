/*
 * Checks DecodeKey and KeyTableFrom on byte strings held in memory, with no keyboard or display
 * involved. One shared list of key cases runs twice, first with each terminal's own table and then
 * with an empty one, so the forms built into the decoder are tested apart from the strings a
 * terminal entry lists. The other tests cover single bytes, sequences cut short, unknown sequences
 * and the filter that builds the table. The terminal entries named here must be loadable where the
 * tests run, since a failed load counts as a test failure.
 */
#include "terminal/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/terminfo_caps.h"

namespace bootline {
namespace {

// An expected key in short form: kUp gives the two bytes 00h 48h.
std::string Ext(PcScanCode scan) {
  return ExtendedKey(scan);
}

// An entry that fails to load is recorded as a failure but does not stop the test. The empty table
// returned then lets the remaining cases run, and many of them still decode by the built-in forms.
KeyTable TableOf(const std::string& term) {
  const std::optional<TerminalCaps> caps = LoadTerminalCaps(term);
  EXPECT_TRUE(caps.has_value()) << term;
  return caps ? KeyTableFrom(caps->keys) : KeyTable{};
}

struct KeyCase {
  const char* terminal;  // terminfo entry whose keys are known; "" for none
  // A std::string, not a C string, so that a case can hold a NUL byte.
  std::string bytes;
  std::string key;
  // Bytes to be taken from the front, fewer than the case holds when a second key follows: "ab"
  // expects 1.
  std::size_t consumed;
};

// What real terminals send for the PC's keys, each decoded with that
// terminal's own table; the forms terminfo does not list (normal-mode cursor
// keys, modifiers) must come out the same.
const std::vector<KeyCase>& TerminalKeyCases() {
  // The vt52 literal is split in two because a hex escape takes in every hex digit after it:
  // "\x1bA" would be read as one number, not as ESC and A.
  static const std::vector<KeyCase> cases = {
      // xterm, application and normal cursor mode, with modifiers.
      {"xterm-256color", "\x1bOP", Ext(PcScanCode::kF1), 3},
      {"xterm-256color", "\x1bOS", Ext(PcScanCode::kF4), 3},
      {"xterm-256color", "\x1b[15~", Ext(PcScanCode::kF5), 5},
      {"xterm-256color", "\x1b[21~", Ext(PcScanCode::kF10), 5},
      {"xterm-256color", "\x1b[23~", Ext(PcScanCode::kF11), 5},
      {"xterm-256color", "\x1b[24~", Ext(PcScanCode::kF12), 5},
      {"xterm-256color", "\x1bOA", Ext(PcScanCode::kUp), 3},
      {"xterm-256color", "\x1b[A", Ext(PcScanCode::kUp), 3},
      {"xterm-256color", "\x1b[B", Ext(PcScanCode::kDown), 3},
      {"xterm-256color", "\x1b[C", Ext(PcScanCode::kRight), 3},
      {"xterm-256color", "\x1b[D", Ext(PcScanCode::kLeft), 3},
      {"xterm-256color", "\x1b[H", Ext(PcScanCode::kHome), 3},
      {"xterm-256color", "\x1b[F", Ext(PcScanCode::kEnd), 3},
      {"xterm-256color", "\x1bOF", Ext(PcScanCode::kEnd), 3},
      {"xterm-256color", "\x1b[2~", Ext(PcScanCode::kInsert), 4},
      {"xterm-256color", "\x1b[3~", Ext(PcScanCode::kDelete), 4},
      {"xterm-256color", "\x1b[5~", Ext(PcScanCode::kPageUp), 4},
      {"xterm-256color", "\x1b[6~", Ext(PcScanCode::kPageDown), 4},
      {"xterm-256color", "\x1b[1;5A", Ext(PcScanCode::kUp), 6},
      {"xterm-256color", "\x1b[1;3D", Ext(PcScanCode::kLeft), 6},
      {"xterm-256color", "\x1b[1;2P", Ext(PcScanCode::kF1), 6},
      {"xterm-256color", "\x1b[15;2~", Ext(PcScanCode::kF5), 7},
      {"xterm-256color", "\x1b[3;5~", Ext(PcScanCode::kDelete), 6},
      {"xterm-256color", "\x1bO5P", Ext(PcScanCode::kF1), 4},
      {"xterm-256color", "\x1b[Z", Ext(PcScanCode::kBackTab), 3},
      // vt220 function and editing keys.
      {"vt220", "\x1b[11~", Ext(PcScanCode::kF1), 5},
      {"vt220", "\x1b[12~", Ext(PcScanCode::kF2), 5},
      {"vt220", "\x1b[14~", Ext(PcScanCode::kF4), 5},
      {"vt220", "\x1b[17~", Ext(PcScanCode::kF6), 5},
      {"vt220", "\x1b[1~", Ext(PcScanCode::kHome), 4},
      {"vt220", "\x1b[4~", Ext(PcScanCode::kEnd), 4},
      // The Linux console.
      {"linux", "\x1b[[A", Ext(PcScanCode::kF1), 4},
      {"linux", "\x1b[[C", Ext(PcScanCode::kF3), 4},
      {"linux", "\x1b[[E", Ext(PcScanCode::kF5), 4},
      {"linux", "\x1b[1~", Ext(PcScanCode::kHome), 4},
      {"linux", "\x1b[4~", Ext(PcScanCode::kEnd), 4},
      {"linux", "\x1b[A", Ext(PcScanCode::kUp), 3},
      // rxvt.
      {"rxvt", "\x1b[7~", Ext(PcScanCode::kHome), 4},
      {"rxvt", "\x1b[8~", Ext(PcScanCode::kEnd), 4},
      {"rxvt", "\x1b[7^", Ext(PcScanCode::kHome), 4},
      {"rxvt", "\x1b[2$", Ext(PcScanCode::kInsert), 4},
      {"rxvt", "\x1b[a", Ext(PcScanCode::kUp), 3},
      {"rxvt", "\x1bOd", Ext(PcScanCode::kLeft), 3},
      {"rxvt", "\x1b[11~", Ext(PcScanCode::kF1), 5},
      // tmux and screen.
      {"tmux", "\x1b[1~", Ext(PcScanCode::kHome), 4},
      {"tmux", "\x1b[4~", Ext(PcScanCode::kEnd), 4},
      {"tmux", "\x1bOA", Ext(PcScanCode::kUp), 3},
      {"screen", "\x1b[1~", Ext(PcScanCode::kHome), 4},
      {"screen", "\x1bOB", Ext(PcScanCode::kDown), 3},
      // Strings only the terminal's entry knows.
      {"cons25", "\x1b[M", Ext(PcScanCode::kF1), 3},
      {"cons25", "\x1b[X", Ext(PcScanCode::kF12), 3},
      {"sun", "\x1b[224z", Ext(PcScanCode::kF1), 6},
      {"vt52",
       "\x1b"
       "A",
       Ext(PcScanCode::kUp), 2},
  };
  return cases;
}

TEST(KeyDecoderTest, TerminalKeysGiveTheirPcScanCodes) {
  for (const KeyCase& c : TerminalKeyCases()) {
    const KeyTable table = TableOf(c.terminal);
    // With kMayFollow a finished sequence must be decided at once; kIncomplete here would make the
    // console wait for bytes that do not come.
    const DecodedKey decoded = DecodeKey(c.bytes, table, MoreBytes::kMayFollow);
    // The message leaves out the leading ESC, so that a failure prints readable text and does not
    // send the sequence to the terminal showing it.
    EXPECT_EQ(decoded.status, DecodeStatus::kKey) << c.terminal << " " << c.bytes.substr(1);
    EXPECT_EQ(decoded.key, c.key) << c.terminal << " " << c.bytes.substr(1);
    EXPECT_EQ(decoded.consumed, c.consumed) << c.terminal << " " << c.bytes.substr(1);
  }
}

TEST(KeyDecoderTest, EcmaFormsNeedNoTerminalEntry) {
  // Redirected output reads no terminfo: the keys must still decode.
  const KeyTable none;
  for (const KeyCase& c : TerminalKeyCases()) {
    // These three terminals send strings that only their own entries tie to a key, so an empty
    // table cannot give the expected result.
    if (std::string(c.terminal) == "cons25" || std::string(c.terminal) == "sun" ||
        std::string(c.terminal) == "vt52") {
      continue;
    }
    const DecodedKey decoded = DecodeKey(c.bytes, none, MoreBytes::kMayFollow);
    EXPECT_EQ(decoded.key, c.key) << c.bytes.substr(1);
    EXPECT_EQ(decoded.consumed, c.consumed) << c.bytes.substr(1);
  }
}

TEST(KeyDecoderTest, OrdinaryBytesAreOneCharacterKeys) {
  const KeyTable table = TableOf("xterm-256color");
  // The NUL case gives its length, as a plain literal would end at the NUL and leave DecodeKey the
  // empty input it does not accept. For the euro sign the key is the first byte, yet all three are
  // consumed, or the other two would turn up as keys of their own. A lead byte before "A" consumes
  // only itself, so the "A" is still to come.
  const std::vector<KeyCase> cases = {
      {"", "a", "a", 1},
      {"", "\x03", "\x03", 1},  // Ctrl-C is a key, not a break
      {"", "\r", "\r", 1},      // Enter
      {"", "\x7f", "\x7f", 1},  // Backspace on most terminals
      {"", "\x1c", "\x1c", 1},  // Ctrl-backslash: no quit
      {"", std::string("\0", 1), Ext(PcScanCode::kCtrl2), 1},
      {"", "\xc3\xa9", "\x82", 2},      // e acute is 82h in code page 437
      {"", "\xe2\x96\x88", "\xdb", 3},  // full block
      {"", "\xe2\x82\xac", "\xe2", 3},  // the euro sign has no PC byte
      {"", "\xff", "\xff", 1},          // not UTF-8 at all
      {"",
       "\xc3"
       "A",
       "\xc3", 1},         // a lead byte without its continuation
      {"", "ab", "a", 1},  // one key at a time
      {"", "\x1b[Aa", Ext(PcScanCode::kUp), 3},
  };
  for (const KeyCase& c : cases) {
    const DecodedKey decoded = DecodeKey(c.bytes, table, MoreBytes::kMayFollow);
    EXPECT_EQ(decoded.status, DecodeStatus::kKey) << c.bytes;
    EXPECT_EQ(decoded.key, c.key) << c.bytes;
    EXPECT_EQ(decoded.consumed, c.consumed) << c.bytes;
  }
}

TEST(KeyDecoderTest, SequencesCutShortWaitThenGiveEscape) {
  const KeyTable table = TableOf("xterm-256color");
  // Prefixes of escape sequences and of UTF-8 characters follow the same rule: wait while more may
  // come, then give up the first byte alone.
  for (const std::string bytes :
       {"\x1b", "\x1b[", "\x1bO", "\x1b[1;5", "\x1b[15", "\x1b[[", "\xc3", "\xe2\x96"}) {
    EXPECT_EQ(DecodeKey(bytes, table, MoreBytes::kMayFollow).status, DecodeStatus::kIncomplete)
        << bytes;
    // Only one byte goes when nothing follows. ESC [ 1 ; 5 gives Escape and leaves four bytes to
    // be decoded as ordinary keys; E2h 96h gives E2h and leaves 96h.
    const DecodedKey decided = DecodeKey(bytes, table, MoreBytes::kNoMore);
    EXPECT_EQ(decided.status, DecodeStatus::kKey) << bytes;
    EXPECT_EQ(decided.consumed, 1u) << bytes;
    EXPECT_EQ(decided.key, bytes.substr(0, 1)) << bytes;
  }
}

TEST(KeyDecoderTest, EscapeBeforeAnotherKeyIsEscapeAlone) {
  const KeyTable table = TableOf("xterm-256color");
  // In ESC ESC [ A the first ESC is a key of its own, and the three bytes left still make Up. The
  // 01h in the last case cannot stand inside a sequence, so the ESC [ before it is given up and
  // "[" comes next.
  for (const std::string bytes : {"\x1bx", "\x1b\x1b[A", "\x1b\r", "\x1b[\x01"}) {
    const DecodedKey decoded = DecodeKey(bytes, table, MoreBytes::kMayFollow);
    EXPECT_EQ(decoded.key, "\x1b") << bytes.substr(1);
    EXPECT_EQ(decoded.consumed, 1u) << bytes.substr(1);
  }
}

TEST(KeyDecoderTest, UnknownSequencesAreConsumedWholeAsNoKey) {
  const KeyTable table = TableOf("xterm-256color");
  // Taking these whole keeps their tails from being read as typing: if only the ESC of ESC [ 200 ~
  // went, "[200~" would follow as five keys.
  for (const std::string bytes : {"\x1b[?1;2c", "\x1b[I", "\x1b[O", "\x1b[200~", "\x1b[25~",
                                  "\x1b[>0;276;0c", "\x1b[1 q", "\x1bOp", "\x1b[[Z", "\x1b[G"}) {
    const DecodedKey decoded = DecodeKey(bytes, table, MoreBytes::kMayFollow);
    EXPECT_EQ(decoded.status, DecodeStatus::kKey) << bytes.substr(1);
    // An empty key with kKey tells the caller to drop the consumed bytes and go on; PollKey loops
    // on exactly this.
    EXPECT_EQ(decoded.key, "") << bytes.substr(1);
    EXPECT_EQ(decoded.consumed, bytes.size()) << bytes.substr(1);
  }
}

TEST(KeyDecoderTest, EndlessParametersAreNoSequence) {
  // The decoder has to stop waiting at some length, or digits without a final byte would stay
  // kIncomplete for as long as they kept coming.
  const std::string bytes = "\x1b[" + std::string(100, '1');
  const DecodedKey decoded = DecodeKey(bytes, {}, MoreBytes::kMayFollow);
  EXPECT_EQ(decoded.status, DecodeStatus::kKey);
  EXPECT_EQ(decoded.key, "\x1b");
  // Only the ESC is consumed, so the "[" and the hundred digits remain as ordinary keys.
  EXPECT_EQ(decoded.consumed, 1u);
}

TEST(KeyDecoderTest, TableLeavesOutOneByteAndUnknownStrings) {
  // Each entry meets a different rule: kdch1 is dropped for its one-byte string, kf13 because
  // kKeyCapabilities does not name it, and kf1 is kept.
  const KeyTable table = KeyTableFrom({{"kdch1", "\x7f"}, {"kf13", "\x1b[25~"}, {"kf1", "\x1bOP"}});
  // An assertion that stops the test, because table[0] is read next.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].sequence, "\x1bOP");
  EXPECT_EQ(table[0].key, Ext(PcScanCode::kF1));
  // With kdch1 left out, 7Fh stays the character and does not become Delete, 00h 53h.
  EXPECT_EQ(DecodeKey("\x7f", table, MoreBytes::kMayFollow).key, "\x7f");
}

}  // namespace
}  // namespace bootline
