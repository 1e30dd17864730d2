#pragma once
// The speeds a serial port can be set to, in baud, slowest first: the option rules accept
// these and no other, and each host maps them onto its own settings.

#include <array>

namespace rules {

inline constexpr std::array<long, 17> kSerialSpeeds{50,   75,    110,   134,   150,   200,
                                                    300,  600,   1200,  1800,  2400,  4800,
                                                    9600, 19200, 38400, 57600, 115200};

}  // namespace rules
