#pragma once
// The host on Linux, as main sees it. Each mapping behind it is a part of its own: drives and
// file names (drives), the controlling terminal (terminal), the keyboard and screen devices
// (console_devices), the signals that stand for keys (signals), whole replacement of a
// rewritten file (replacement), serial and printer ports (ports); files are in posix_host.cpp.

#include <memory>

#include "host/host.h"

namespace host::posix {

std::unique_ptr<Host> make_posix_host();

}  // namespace host::posix
