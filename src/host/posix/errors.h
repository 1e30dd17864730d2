#pragma once
// How Linux errors read as DOS errors and critical conditions.

#include <string>

#include "host/host.h"

namespace host::posix {

// The fault for a failed open, create, read or close; `character_device` tells a critical
// condition on a character device from one on a disk.
Fault fault_from_errno(int error, bool character_device = false);

// Keeps an error that is no fault (a full medium's short count) for recorded_error_words.
void record_error(int error);

// The system's words for the error fault_from_errno last turned into a fault ("No such file or
// directory"), empty when none came since the last call; forgets it.
std::string recorded_error_words();

// True for the errors that make a write store fewer bytes than asked: a full medium.
bool is_full_medium(int error);

}  // namespace host::posix
