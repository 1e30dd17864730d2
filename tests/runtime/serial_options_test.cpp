/*
 * Checks how a serial option text is read: a table pairs each text with the settings expected from
 * it, written as one line, and a single loop compares the two. settings_of turns a parsed result
 * or a raised failure into the same kind of line, so accepted and refused texts share one table.
 * Flags show only where they are set, and the waits and buffer sizes close the line of an accepted
 * text.
 */
#include "runtime/serial_options.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/failure.h"

namespace {

using serial_options::SerialOptions;

// The settings an option text gives, in one line: "speed parity data stop/2 words".
std::string settings_of(const std::string& text) {
  SerialOptions o;
  try {
    o = serial_options::parse(text);
  } catch (const failure::Raised& raised) {
    // A refused text becomes a line such as "error 64" and is compared like any other row; an
    // exception of another type is not caught here and fails the test.
    return "error " + std::to_string(raised.error);
  }
  const host::SerialSetup& s = o.setup;
  // Stop bits are printed as stored, doubled, so 1 shows as 2, 1.5 as 3 and 2 as 4.
  std::string line = std::to_string(s.speed) + " " + s.parity + " " + std::to_string(s.data_bits) +
                     " " + std::to_string(s.stop_bits_x2);
  // The flags come out in this fixed order, whatever their order in the text.
  if (s.rts_suppressed) line += " RS";
  if (o.lf_line_end) line += " LF";
  if (s.parity_check) line += " PE";
  if (!o.binary) line += " ASC";
  line += " CS" + std::to_string(s.cts_timeout_ms) + " DS" + std::to_string(s.dsr_timeout_ms) +
          " CD" + std::to_string(s.cd_timeout_ms) + " OP" + std::to_string(s.open_timeout_ms) +
          " RB" + std::to_string(s.receive_buffer) + " TB" + std::to_string(s.transmit_buffer);
  return line;
}

// Starts with a space because it is appended to the settings; its names and order must match what
// settings_of writes last.
constexpr const char* kDefaultWaits = " CS1000 DS1000 CD0 OP10000 RB512 TB512";

struct Case {
  const char* text;
  std::string settings;
};

TEST(SerialOptions, ReadsEachOptionTextByThePortRules) {
  // A std::string, so that the literals in the table can be joined to it with +.
  const std::string d = kDefaultWaits;
  const Case cases[] = {
      {"", "300 E 7 2" + d},
      {"   ", "300 E 7 2" + d},
      {"9600,N,8,1", "9600 N 8 2" + d},
      {"9600,n,8,1,lf", "9600 N 8 2 LF" + d},
      {" 9 6 0 0 ,\tN , 8, 1 . 5 ", "9600 N 8 3" + d},
      {"1200,O,7,2", "1200 O 7 4" + d},
      {"2400,M,6", "2400 M 6 2" + d},
      {"2400,S,5", "2400 S 5 2" + d},
      {",,8", "300 E 8 2" + d},
      {"9600,", "9600 E 7 2" + d},
      {"9600,,,", "9600 E 7 2" + d},
      // at 110 baud and below the stop bits default to 2, or 1.5 with 5 data bits
      {"110", "110 E 7 4" + d},
      {"75,N,5", "75 N 5 3" + d},
      {"110,N,8,1", "110 N 8 2" + d},
      {"150,N,5", "150 N 5 2" + d},
      // the words, in any order and letter case, once the placed items are over
      {"9600,LF", "9600 E 7 2 LF" + d},
      {"LF", "300 E 7 2 LF" + d},
      {"9600,N,8,1,RS,PE,ASC", "9600 N 8 2 RS PE ASC" + d},
      {"9600,N,8,1,asc,bin", "9600 N 8 2" + d},
      {"9600,N,8,1,CS500,DS0,CD250,OP2000", "9600 N 8 2 CS500 DS0 CD250 OP2000 RB512 TB512"},
      {"9600,N,8,1,CS,DS,CD,OP", "9600 N 8 2 CS0 DS0 CD0 OP0 RB512 TB512"},
      {"9600,N,8,1,RB2048,TB 1 0 2 4", "9600 N 8 2 CS1000 DS1000 CD0 OP10000 RB2048 TB1024"},
      {"9600,N,8,1,RB,TB", "9600 N 8 2" + d},
      {"115200,N,8,1", "115200 N 8 2" + d},
      // out of place, out of range or unknown
      {"9601", "error 64"},
      {"0", "error 64"},
      {"99999999999999999999", "error 64"},
      {"N", "error 64"},
      {"9600,X", "error 64"},
      {"9600,NE", "error 64"},
      {"9600,N,4", "error 64"},
      {"9600,N,9", "error 64"},
      {"9600,N,8,3", "error 64"},
      {"9600,N,8,1.2", "error 64"},
      {"9600,N,8,0", "error 64"},
      {"9600,N,8,1,9600", "error 64"},
      {"9600,LF,N", "error 64"},
      {"9600,N,8,1,,LF", "error 64"},
      {"9600,N,8,1,LF,", "error 64"},
      {"9600,N,8,1,XX", "error 64"},
      {"9600,N,8,1,LF5", "error 64"},
      {"9600,N,8,1,CS70000", "error 64"},
      {"9600,N,8,1,CS5X", "error 64"},
      {"9600,N,8,1,RB0", "error 64"},
      {"9600,N,8,1,RB40000", "error 64"},
      {"9600;N", "error 64"},
  };
  // A mismatch does not stop the loop, and the text printed with it tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(settings_of(c.text), c.settings) << "text " << c.text;
}

}  // namespace
