#pragma once
// Bytes written as tokens, as the tables of cases write them: SP, TAB, CR, LF, NUL, DQ and ^Z
// stand for 0x20, 0x09, 0x0D, 0x0A, 0x00, 0x22 and 0x1A; any other token stands for its own
// characters; the blanks between tokens are not part of the data.

#include <sstream>
#include <string>

namespace support {

inline std::string bytes_of_tokens(const std::string& tokens) {
  std::istringstream in(tokens);
  std::string token;
  std::string bytes;
  while (in >> token) {
    if (token == "SP") {
      bytes += ' ';
    } else if (token == "TAB") {
      bytes += '\t';
    } else if (token == "CR") {
      bytes += '\r';
    } else if (token == "LF") {
      bytes += '\n';
    } else if (token == "NUL") {
      bytes += '\0';
    } else if (token == "DQ") {
      bytes += '"';
    } else if (token == "^Z") {
      bytes += '\x1A';
    } else {
      bytes += token;
    }
  }
  return bytes;
}

}  // namespace support
