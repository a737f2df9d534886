/*
 * Turns the front of a buffer of terminal input into one PC keystroke per DecodeKey call. The
 * terminal's own table, built by KeyTableFrom, is tried first, then the built-in escape sequences,
 * then single bytes and UTF-8. No state is kept between calls: the caller drops `consumed` bytes
 * and calls again, or, on kIncomplete, which consumes nothing, offers the same bytes with more
 * behind them. MoreBytes settles what a cut-off sequence means, since a lone ESC is both a key and
 * the start of longer ones.
 */
#include "terminal/key_decoder.h"

#include <array>
#include <optional>
#include <utility>

#include "terminal/cp437.h"

namespace bootline {
namespace {

constexpr char kEscape = '\x1b';
// A sequence longer than this without its final byte is no sequence.
constexpr std::size_t kLongestSequence = 32;

std::optional<PcScanCode> ScanCodeOfCapability(std::string_view name) {
  for (const KeyCapability& capability : kKeyCapabilities) {
    if (capability.name == name) return capability.scan;
  }
  return std::nullopt;
}

// A plain key is one byte; an extended key is the two bytes of ExtendedKey.
DecodedKey Key(std::size_t consumed, std::string key) {
  return {DecodeStatus::kKey, consumed, std::move(key)};
}
// A whole sequence that stands for no key here. It is consumed with an empty key, so its tail is
// not read as typed characters.
DecodedKey NoKey(std::size_t consumed) {
  return {DecodeStatus::kKey, consumed, {}};
}
DecodedKey Incomplete() {
  return {DecodeStatus::kIncomplete, 0, {}};
}
// Takes only the ESC; the bytes after it are decoded by later calls as keys of their own.
DecodedKey LoneEscape() {
  return Key(1, std::string(1, kEscape));
}
// A sequence cut short: wait for the rest, or take the ESC as a key.
DecodedKey CutShort(MoreBytes more) {
  return more == MoreBytes::kMayFollow ? Incomplete() : LoneEscape();
}

bool Between(char byte, unsigned low, unsigned high) {
  // char may be signed, which would make bytes from 80h up negative and fail the range tests.
  const auto value = static_cast<unsigned char>(byte);
  return value >= low && value <= high;
}
bool IsFinalByte(char byte) {
  return Between(byte, 0x40, 0x7E);
}
bool IsDigit(char byte) {
  return Between(byte, '0', '9');
}

// Longest full match in the terminal's table; kIncomplete when the bytes are
// a proper prefix of an entry and more may follow.
std::optional<DecodedKey> MatchTable(std::string_view bytes, const KeyTable& table,
                                     MoreBytes more) {
  const KeyBinding* best = nullptr;
  bool prefix_of_entry = false;
  for (const KeyBinding& binding : table) {
    const std::string_view sequence = binding.sequence;
    if (bytes.starts_with(sequence)) {
      if (best == nullptr || sequence.size() > best->sequence.size()) best = &binding;
    } else if (sequence.starts_with(bytes)) {
      prefix_of_entry = true;
    }
  }
  // A full match wins at once, even when the bytes also begin a longer entry.
  if (best != nullptr) return Key(best->sequence.size(), best->key);
  // When nothing more may follow, a mere prefix falls through to the built-in decoding, where a
  // single ESC becomes the Escape key.
  if (prefix_of_entry && more == MoreBytes::kMayFollow) return Incomplete();
  return std::nullopt;
}

// The first numeric parameter of a CSI sequence; 0 when it has none.
int FirstParameter(std::string_view parameters) {
  // "5;2" gives 5, while "" and ";2" give 0, a number kNumberedKeys does not list.
  int value = 0;
  for (std::size_t at = 0; at < parameters.size() && IsDigit(parameters[at]); ++at) {
    value = value * 10 + (parameters[at] - '0');
    // Stops long digit runs before `value` can overflow.
    if (value > 9999) return 0;
  }
  return value;
}

// Within these templates Key is the type parameter and hides the function Key.
template <typename Key>
struct KeyCode {
  Key sent;
  PcScanCode scan;
};

// N must match the entries written: a spare element would be zero-filled, and in kNumberedKeys
// would match the 0 that FirstParameter returns for a missing number.
template <typename Key, std::size_t N>
std::optional<PcScanCode> Find(const std::array<KeyCode<Key>, N>& codes, Key sent) {
  for (const KeyCode<Key>& code : codes) {
    if (code.sent == sent) return code.scan;
  }
  return std::nullopt;
}

// Final letters shared by CSI and SS3: cursor keys, Home, End, F1 to F4, and
// rxvt's shifted (CSI) and controlled (SS3) cursor keys in lower case.
constexpr std::array<KeyCode<char>, 14> kLetterKeys = {{
    {'A', PcScanCode::kUp},
    {'B', PcScanCode::kDown},
    {'C', PcScanCode::kRight},
    {'D', PcScanCode::kLeft},
    {'H', PcScanCode::kHome},
    {'F', PcScanCode::kEnd},
    {'P', PcScanCode::kF1},
    {'Q', PcScanCode::kF2},
    {'R', PcScanCode::kF3},
    {'S', PcScanCode::kF4},
    {'a', PcScanCode::kUp},
    {'b', PcScanCode::kDown},
    {'c', PcScanCode::kRight},
    {'d', PcScanCode::kLeft},
}};

// ESC [ n ~ (and rxvt's ^ $ @ for modified keys): vt220, xterm, the Linux
// console, tmux and screen (1 Home, 4 End), rxvt (7 Home, 8 End).
constexpr std::array<KeyCode<int>, 20> kNumberedKeys = {{
    {1, PcScanCode::kHome},   {7, PcScanCode::kHome},     {2, PcScanCode::kInsert},
    {3, PcScanCode::kDelete}, {4, PcScanCode::kEnd},      {8, PcScanCode::kEnd},
    {5, PcScanCode::kPageUp}, {6, PcScanCode::kPageDown}, {11, PcScanCode::kF1},
    {12, PcScanCode::kF2},    {13, PcScanCode::kF3},      {14, PcScanCode::kF4},
    {15, PcScanCode::kF5},    {17, PcScanCode::kF6},      {18, PcScanCode::kF7},
    {19, PcScanCode::kF8},    {20, PcScanCode::kF9},      {21, PcScanCode::kF10},
    {23, PcScanCode::kF11},   {24, PcScanCode::kF12},
}};

std::optional<PcScanCode> LetterKey(char final_byte) {
  return Find(kLetterKeys, final_byte);
}

std::optional<PcScanCode> CsiKey(std::string_view parameters, char final_byte) {
  if (!parameters.empty() && !IsDigit(parameters[0]) && parameters[0] != ';') {
    return std::nullopt;  // private parameters: a report, not a key
  }
  if (final_byte == 'Z') return PcScanCode::kBackTab;
  if (final_byte == '~' || final_byte == '^' || final_byte == '$' || final_byte == '@') {
    // Only the first number picks the key. Later ones, the modifiers, are dropped, so "5;2" with
    // '~' is plain Page Up.
    return Find(kNumberedKeys, FirstParameter(parameters));
  }
  return LetterKey(final_byte);
}

DecodedKey FromScanCode(std::size_t consumed, std::optional<PcScanCode> scan) {
  return scan ? Key(consumed, ExtendedKey(*scan)) : NoKey(consumed);
}

// ESC [ [ A to ESC [ [ E: the Linux console's F1 to F5.
DecodedKey DecodeLinuxFunctionKey(std::string_view bytes, MoreBytes more) {
  if (bytes.size() < 4) return CutShort(more);
  const char letter = bytes[3];
  if (!IsFinalByte(letter)) return LoneEscape();
  if (letter < 'A' || letter > 'E') return NoKey(4);
  // Relies on F1 to F5 having consecutive scan codes: 'C' is two past 'A', hence F3.
  return Key(4, ExtendedKey(PcScanCode(std::uint8_t(PcScanCode::kF1) + (letter - 'A'))));
}

DecodedKey DecodeCsi(std::string_view bytes, MoreBytes more) {
  if (bytes.size() < 3) return CutShort(more);
  // Must come before the general scan: '[' is itself a final byte, so ESC [ [ A would otherwise
  // end at the second '[' and leave the A as a typed letter.
  if (bytes[2] == '[') return DecodeLinuxFunctionKey(bytes, more);
  std::size_t at = 2;
  while (at < bytes.size() && at < kLongestSequence && Between(bytes[at], 0x30, 0x3F)) ++at;
  // rxvt ends shifted keys with '$', which ECMA-48 counts as an intermediate.
  if (at < bytes.size() && bytes[at] == '$')
    return FromScanCode(at + 1, CsiKey(bytes.substr(2, at - 2), '$'));
  // If `at` moves beyond this point, intermediate bytes were read.
  const std::size_t parameters_end = at;
  while (at < bytes.size() && at < kLongestSequence && Between(bytes[at], 0x20, 0x2F)) ++at;
  // Tested before the end of the bytes, so a run of 32 without a final byte is given up instead of
  // waited on for ever.
  if (at >= kLongestSequence) return LoneEscape();
  if (at == bytes.size()) return CutShort(more);
  if (!IsFinalByte(bytes[at])) return LoneEscape();
  if (at != parameters_end) return NoKey(at + 1);  // intermediates: no key of ours
  // For ESC [ 5 ; 2 ~ `at` is 5: the parameters are the three bytes "5;2" and six bytes are
  // consumed.
  return FromScanCode(at + 1, CsiKey(bytes.substr(2, at - 2), bytes[at]));
}

// ESC O, optionally a modifier (old xterm's ESC O 5 P), then the final.
DecodedKey DecodeSs3(std::string_view bytes, MoreBytes more) {
  std::size_t at = 2;
  while (at < bytes.size() && at < kLongestSequence && (IsDigit(bytes[at]) || bytes[at] == ';')) {
    ++at;
  }
  if (at >= kLongestSequence) return LoneEscape();
  if (at == bytes.size()) return CutShort(more);
  if (!IsFinalByte(bytes[at])) return LoneEscape();
  // The modifier digits are skipped, not passed on: ESC O 5 P consumes four bytes and gives plain
  // F1.
  return FromScanCode(at + 1, LetterKey(bytes[at]));
}

DecodedKey DecodeEscape(std::string_view bytes, MoreBytes more) {
  if (bytes.size() < 2) return CutShort(more);
  if (bytes[1] == '[') return DecodeCsi(bytes, more);
  if (bytes[1] == 'O') return DecodeSs3(bytes, more);
  // Alt with a letter, commonly sent as ESC and the letter, thus comes out as two keys.
  return LoneEscape();
}

// Bytes that cannot start a multibyte character (80h to C1h, F5h and up) count as length 1 and
// pass through unchanged as keys.
std::size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

DecodedKey DecodeUtf8(std::string_view bytes, MoreBytes more) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = Utf8Length(lead);
  const std::string first_byte(1, bytes[0]);
  for (std::size_t at = 1; at < length && at < bytes.size(); ++at) {
    // Checked before the length, so a broken character is not waited for. Only its lead is
    // consumed, and the offending byte is decoded afresh next time.
    if (!Between(bytes[at], 0x80, 0xBF)) return Key(1, first_byte);
  }
  if (bytes.size() < length)
    return more == MoreBytes::kMayFollow ? Incomplete() : Key(1, first_byte);
  // The mask keeps the lead's payload bits, 1Fh for two bytes. C3 A9 gives 3, then 3 << 6 | 29h =
  // E9h, é.
  char32_t code_point = lead & (0xFF >> (length + 1));
  for (std::size_t at = 1; at < length; ++at) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[at]) & 0x3F);
  }
  const std::optional<std::uint8_t> pc_byte = length > 1 ? Cp437ByteFor(code_point) : std::nullopt;
  return Key(length, pc_byte ? std::string(1, static_cast<char>(*pc_byte)) : first_byte);
}

}  // namespace

std::string ExtendedKey(PcScanCode scan) {
  // The braces make a string of two characters; the leading NUL marks the key as extended.
  return std::string{'\0', static_cast<char>(static_cast<std::uint8_t>(scan))};
}

KeyTable KeyTableFrom(const std::map<std::string, std::string>& key_strings) {
  KeyTable table;
  for (const auto& [name, sequence] : key_strings) {
    const std::optional<PcScanCode> scan = ScanCodeOfCapability(name);
    // An empty sequence would match any input and consume nothing, and a one-byte one would
    // override the plain key that sends that byte.
    if (!scan || sequence.size() < 2) continue;
    table.push_back({sequence, ExtendedKey(*scan)});
  }
  return table;
}

DecodedKey DecodeKey(std::string_view bytes, const KeyTable& table, MoreBytes more) {
  if (bytes.empty()) return Incomplete();
  if (std::optional<DecodedKey> listed = MatchTable(bytes, table, more)) {
    return *listed;
  }
  if (bytes[0] == kEscape) return DecodeEscape(bytes, more);
  // A raw NUL gets the extended form, as a single zero byte would look like the start of an
  // extended key.
  if (bytes[0] == '\0') return Key(1, ExtendedKey(PcScanCode::kCtrl2));
  if (Between(bytes[0], 0x00, 0x7F)) return Key(1, std::string(1, bytes[0]));
  return DecodeUtf8(bytes, more);
}

}  // namespace bootline
