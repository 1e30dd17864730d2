#pragma once
// The host on Linux, as main sees it. Each mapping behind it is a part of its own: drives and
// file names (drives), finding a file one name at a time (path_walk), the controlling terminal
// (terminal), the keyboard and screen devices (console_devices), the signals that stand for keys
// (signals), standard streams held before anything is opened (standard_streams), the opening
// of a target through its locked directory (target_opening), whole replacement of a rewritten
// file (replacement) and what the new file takes of it (metadata), the staged rewrite of one
// that cannot be replaced whole (in_place), the waits for another run's lock (locks), errno
// mapping (errors), system calls made again after a signal (retry), serial and printer ports
// (ports); which file a descriptor holds (file_identity) and the witnesses of files
// (witnesses). The host's class is in posix_host_class.h, its files by path in path_openings.cpp
// and its handles in posix_host.cpp.

#include <memory>

#include "host/host.h"

namespace host::posix {

std::unique_ptr<Host> make_posix_host();

}  // namespace host::posix
