#pragma once
// ASCII as the system's text rules name it: the control bytes they use, and letter case as
// names and option words compare it (only a to z change; every other byte, and every byte from
// 0x80 up, stays as it is).

#include <cstddef>
#include <string_view>

namespace rules {

inline constexpr char kNul = '\0';
inline constexpr char kLf = '\n';
inline constexpr char kCr = '\r';
inline constexpr char kCtrlZ = '\x1A';

constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether two names are the same but for the letter case of a to z.
constexpr bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

}  // namespace rules
