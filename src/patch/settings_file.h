#pragma once
// The settings file's item reader. Items are separated by commas or line ends; an item may be
// quoted, and then holds commas and line ends as its own bytes.
//
//   abc,def CR LF        -> "abc", "def"
//   DQ a,b DQ SP , SP c  -> "a,b", "c"
//   abc LF def LF        -> "abcdef", then error 62 (LF alone ends nothing)

#include <string>

#include "runtime/channels.h"
#include "runtime/text_store.h"

namespace settings_file {

// Reads the next item from a reading channel. Raises 62 "Input past end of file" when the file
// holds no further item and 14 "Out of string space" when the item cannot be held.
std::string read_item(runtime::Channels& channels, int number, runtime::TextStore& store);

}  // namespace settings_file
