#pragma once
// The host on Windows, as main sees it. Each mapping behind it is a part of its own: the
// numbers that stand for Windows handles (handles), Windows errors as DOS errors (errors),
// drive letters and file names (drives), the console (console), the keyboard and screen
// devices (console_devices), the console's control events that stand for keys (ctrl_events),
// whole replacement of a rewritten file (replacement), serial and printer ports (ports);
// files are in win32_host.cpp.

#include <memory>

#include "host/host.h"

namespace host::win32 {

std::unique_ptr<Host> make_win32_host();

}  // namespace host::win32
