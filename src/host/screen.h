#pragma once
// The screen's width in its text mode: 40 columns on a display narrower than 80, 80 otherwise.
// A host reports its display in these terms, and the screen device takes its line width by the
// same rule from whatever width a host reports.

namespace host {

inline constexpr int kNarrowScreen = 40;
inline constexpr int kWideScreen = 80;

constexpr int screen_width(int display_columns) {
  return display_columns < kWideScreen ? kNarrowScreen : kWideScreen;
}

}  // namespace host
