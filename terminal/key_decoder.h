// Terminal key strings turned into the keys of the PC keyboard: an ordinary
// key as its one character, an extended key as 00h and its PC scan code.
//
// The decoder knows the strings the terminal's entry lists and the ECMA-48
// forms terminals send without listing them: CSI and SS3 cursor and function
// keys with or without modifier parameters (ESC [ 1 ; 5 A, ESC [ 1 5 ; 2 ~),
// the vt220 ESC [ 1 1 ~ family, the Linux console's ESC [ [ A to ESC [ [ E,
// rxvt's ESC [ 7 ~, ESC [ 8 ~ and modified ESC [ a, ESC O a, ESC [ 2 $, and tmux and screen's ESC [
// 1 ~ and ESC [ 4 ~. Modifiers are dropped: Ctrl-Up is Up.
//
// Choices where the PC keyboard has no counterpart:
// - an escape sequence the decoder does not know (a mouse or focus report, a
//   shifted F13) is consumed whole and gives no key;
// - ESC followed by a byte that opens no sequence is the Escape key alone,
//   the byte comes next; so is a sequence cut short when no more bytes come;
// - a NUL byte (Ctrl-@, Ctrl-Space) is the PC's Ctrl-2: 00h and 03h;
// - a UTF-8 character is its code page 437 byte when it has one, else its
//   first byte; either way the whole character is consumed;
// - a key string of one byte in the terminal's entry (kdch1=^? on some) is
//   left as that byte, which the same terminals send for Backspace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bootline {

/// PC keyboard scan codes of the extended keys the terminal can send.
enum class PcScanCode : std::uint8_t {
  kCtrl2 = 0x03,
  kBackTab = 0x0F,
  kF1 = 0x3B,
  kF2 = 0x3C,
  kF3 = 0x3D,
  kF4 = 0x3E,
  kF5 = 0x3F,
  kF6 = 0x40,
  kF7 = 0x41,
  kF8 = 0x42,
  kF9 = 0x43,
  kF10 = 0x44,
  kHome = 0x47,
  kUp = 0x48,
  kPageUp = 0x49,
  kLeft = 0x4B,
  kRight = 0x4D,
  kEnd = 0x4F,
  kDown = 0x50,
  kPageDown = 0x51,
  kInsert = 0x52,
  kDelete = 0x53,
  kF11 = 0x85,
  kF12 = 0x86,
};

/// A terminfo key capability and the PC key it stands for.
struct KeyCapability {
  std::string_view name;
  PcScanCode scan;
};

/// The key capabilities the program reads from the terminal's entry and
/// binds: the function keys, the cursor keys and the editing keys.
inline constexpr std::array<KeyCapability, 23> kKeyCapabilities = {{
    {"kf1", PcScanCode::kF1},       {"kf2", PcScanCode::kF2},       {"kf3", PcScanCode::kF3},
    {"kf4", PcScanCode::kF4},       {"kf5", PcScanCode::kF5},       {"kf6", PcScanCode::kF6},
    {"kf7", PcScanCode::kF7},       {"kf8", PcScanCode::kF8},       {"kf9", PcScanCode::kF9},
    {"kf10", PcScanCode::kF10},     {"kf11", PcScanCode::kF11},     {"kf12", PcScanCode::kF12},
    {"kcuu1", PcScanCode::kUp},     {"kcud1", PcScanCode::kDown},   {"kcub1", PcScanCode::kLeft},
    {"kcuf1", PcScanCode::kRight},  {"khome", PcScanCode::kHome},   {"kend", PcScanCode::kEnd},
    {"kich1", PcScanCode::kInsert}, {"kdch1", PcScanCode::kDelete}, {"kpp", PcScanCode::kPageUp},
    {"knp", PcScanCode::kPageDown}, {"kcbt", PcScanCode::kBackTab},
}};

/// The two-character key result for an extended key: 00h, then the scan code.
std::string ExtendedKey(PcScanCode scan);

/// A string a terminal key sends, and the PC key it stands for.
struct KeyBinding {
  std::string sequence;
  std::string key;
};
using KeyTable = std::vector<KeyBinding>;

/// The bindings for the key strings of a terminfo entry, by capability name
/// (those of kKeyCapabilities). Names it does not know and one-byte strings
/// are left out.
KeyTable KeyTableFrom(const std::map<std::string, std::string>& key_strings);

enum class DecodeStatus {
  /// `consumed` bytes make one key (`key` empty: they stand for no PC key).
  kKey,
  /// The bytes begin a sequence that is not finished yet.
  kIncomplete,
};

struct DecodedKey {
  DecodeStatus status = DecodeStatus::kKey;
  std::size_t consumed = 0;
  std::string key;
};

/// Whether the bytes at hand may still be followed by the rest of a key.
enum class MoreBytes { kMayFollow, kNoMore };

/// Decodes the first key of `bytes`, which is not empty. When more may
/// follow, bytes that may be the start of a longer sequence give kIncomplete;
/// otherwise they are decided as they stand.
DecodedKey DecodeKey(std::string_view bytes, const KeyTable& table, MoreBytes more);

}  // namespace bootline
