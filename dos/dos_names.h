// DOS names of host folder entries: which host names DOS can see, the 8.3
// name each stands for, and how a search pattern with * and ? matches one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bootline {

/// A name as the directory entry holds it: 8 name and 3 extension
/// characters, blank-padded, with no dot.
using FcbName = std::array<char, 11>;

/// The DOS name a host entry is seen under: the host name upper-cased (a to
/// z only) when that is 1 to 8 name characters, an optional dot and 1 to 3
/// extension characters, with no refused character; nullopt when DOS cannot
/// hold the name (".", "..", ".profile", "a.tar.gz", "long_name.txt").
std::optional<std::string> DosNameOfHostEntry(std::string_view host_name);

/// The DOS name a component of a prepared name stands for: upper-cased, a
/// lone trailing dot dropped ("FOO." is "FOO"); nullopt when it is no plain
/// 8.3 name (wildcards and overlong fields included).
std::optional<std::string> DosNameOfComponent(std::string_view component);

/// The blank-padded form of a valid DOS name ("A.BAT" -> "A       BAT").
FcbName FcbOfDosName(std::string_view dos_name);

/// A search pattern expanded as DOS expands it: name and extension fields
/// filled to 8 and 3, a * filling the rest of its field with ?, characters
/// past a field's end or after its * ignored. nullopt when the pattern holds
/// a second dot or a refused character other than * and ?.
std::optional<FcbName> FcbOfPattern(std::string_view pattern);

/// Whether `name` matches `pattern`: each position equal, or ? in the
/// pattern (which also matches the blank padding).
bool FcbMatches(const FcbName& pattern, const FcbName& name);

}  // namespace bootline
