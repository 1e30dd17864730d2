#pragma once
// How long a run waits for another program (a virus scanner, an indexer, an editor, a backup)
// that holds a file for a moment without sharing it: waits of 10 ms doubling, about one second
// in all, as build and version-control tools on Windows wait for such programs.

#include <windows.h>

namespace host::win32 {

inline constexpr DWORD kSharingWaits[] = {10, 20, 40, 80, 160, 320, 370};

}  // namespace host::win32
