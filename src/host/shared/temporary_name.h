#pragma once
// The names of the temporary files a replacement makes beside its target: the prefix and ten
// random letters and digits. A file whose name begins with the prefix, in any letter case (as
// Windows compares names), is another run's new or old file and is never replaced as a whole:
// every host refuses to begin that replacement (access denied), on Linux and on Windows alike.
// A file so named that a host writes in place instead (not a regular file on a disk, one with
// more than one name, on Windows a reparse point) is written as any other target. The name only
// has to be unlikely to be taken; the exclusive creation of the file decides.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host::shared {

inline constexpr std::string_view kTemporaryPrefix = ".KOSLAN-";

// Whether `name` (a file's own name, without its directory) is a temporary name. Takes the
// name in any character type: each character of the prefix is ASCII.
template <class Char>
constexpr bool is_temporary_name(std::basic_string_view<Char> name) {
  if (name.size() < kTemporaryPrefix.size()) return false;
  for (std::size_t i = 0; i < kTemporaryPrefix.size(); ++i) {
    Char c = name[i];
    if (c >= Char('a') && c <= Char('z')) c = static_cast<Char>(c - Char('a') + Char('A'));
    if (c != static_cast<Char>(kTemporaryPrefix[i])) return false;
  }
  return true;
}

// One step of a 64-bit mix (splitmix64): nearby inputs give values spread over all 64 bits.
constexpr std::uint64_t mixed(std::uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

// A name made from `state`, which it moves on; a host seeds the state once, differently in
// each process.
inline std::string next_temporary_name(std::uint64_t& state) {
  constexpr std::size_t kRandomCharacters = 10;
  constexpr std::string_view kCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name{kTemporaryPrefix};
  for (std::size_t i = 0; i < kRandomCharacters; ++i) {
    state = mixed(state);
    name += kCharacters[state % kCharacters.size()];
  }
  return name;
}

}  // namespace host::shared
