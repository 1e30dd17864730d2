#pragma once
// The screen's width in its text mode: 40 columns on a display narrower than 80, 80 otherwise.
// A host reports its display in these terms, and the screen device takes its line width by the
// same rule from whatever width a host reports.
//
// The screen device ends its lines with CR alone; a terminal or console starts a new line on
// CR LF, so a host shows every CR the device writes as CR LF.

#include <span>
#include <string>

#include "rules/ascii.h"

namespace rules {

inline constexpr int kNarrowScreen = 40;
inline constexpr int kWideScreen = 80;

constexpr int screen_width(int display_columns) {
  return display_columns < kWideScreen ? kNarrowScreen : kWideScreen;
}

inline std::string screen_text_shown(std::span<const char> bytes) {
  std::string shown;
  for (char byte : bytes) {
    shown += byte;
    if (byte == kCr) shown += kLf;
  }
  return shown;
}

}  // namespace rules
