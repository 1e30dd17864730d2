#pragma once
// How Windows errors read as DOS errors and critical conditions. Windows kept the DOS numbers:
// 2 to 6, 32 and 33 mean what they meant, 19 to 31 are the critical conditions 0 to 12 in
// order, and 39 and 112 are a full disk.

#include <windows.h>

#include <string>

#include "host/host.h"

namespace host::win32 {

// The fault for a failed open, create, read, write or close; `character_device` tells a
// critical condition on a character device from one on a disk.
Fault fault_from_error(DWORD error, bool character_device = false);

// The system's words for the error fault_from_error last turned into a fault ("The system cannot
// find the file specified."), empty when none came since the last call; forgets it.
std::string recorded_error_words();

// Keeps an error that is no fault (a full medium's short count) for recorded_error_words.
void record_error(DWORD error);

// True for the errors that make a write store fewer bytes than asked: a full medium.
bool is_full_medium(DWORD error);

}  // namespace host::win32
