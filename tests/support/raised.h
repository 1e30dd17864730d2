#pragma once
// The error number an action raises, for tests that expect a failure.

#include <functional>

#include "runtime/failure.h"

namespace support {

// Runs `action`; returns the error number it raised, or 0 when it raised none.
inline int error_raised_by(const std::function<void()>& action) {
  try {
    action();
  } catch (const failure::Raised& raised) {
    return raised.error;
  }
  return 0;
}

}  // namespace support
