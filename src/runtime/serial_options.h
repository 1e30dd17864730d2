#pragma once
// The option text of a serial port ("COM1:9600,N,8,1,LF"): a list separated by commas of the
// speed, the parity letter, the data bits and the stop bits, each of which may be left empty,
// then any of the words RS, LF, PE, BIN and ASC, and CS, DS, CD, OP, RB and TB, each of these
// last six optionally followed by a number. Blanks and tabs are skipped anywhere; letters are
// compared without regard to case.

#include <string_view>

#include "host/host.h"

namespace serial_options {

struct SerialOptions {
  host::SerialSetup setup;
  bool lf_line_end = false;  // LF: a CR LF line end instead of CR alone
  bool binary = true;        // BIN (the default) or ASC
};

// Parses an option text; raises 64 "Bad file name" for an item that is out of place, out of
// range or unknown.
//
//   ""                 -> 300 baud, E, 7 data bits, 1 stop bit
//   "9600,N,8,1,LF"    -> 9600 baud, N, 8, 1, CR LF line ends
//   "110"              -> 110 baud, E, 7, 2 stop bits (the default at 110 baud and below)
//   "1200,,8,,CS500"   -> the parity and stop bits left at their defaults, CTS waited 500 ms
SerialOptions parse(std::string_view text);

}  // namespace serial_options
