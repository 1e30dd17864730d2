#pragma once
// ASCII letter case, as names and option words compare: only a to z change, every other byte
// (and every byte from 0x80 up) stays as it is.

namespace host {

constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace host
