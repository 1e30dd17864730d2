#pragma once
// ASCII as the system's text rules name it: the control bytes they use, and letter case as
// names and option words compare it (only a to z change; every other byte, and every byte from
// 0x80 up, stays as it is).

namespace rules {

inline constexpr char kNul = '\0';
inline constexpr char kLf = '\n';
inline constexpr char kCr = '\r';
inline constexpr char kCtrlZ = '\x1A';

constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace rules
