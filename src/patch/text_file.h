#pragma once
// Text files as lines: the line reader and the line writer, over the byte I/O of a channel.

#include <string>
#include <string_view>

#include "runtime/channels.h"
#include "runtime/text_store.h"

namespace text_file {

// Reads one line of a reading channel, without its line end. Raises 62 "Input past end of
// file" when no byte is left, 14 "Out of string space" when the line cannot be held.
//
//   x CR LF  -> "x"      x CR y   -> "x", then "y"      x LF y LF -> "x\ny\n" (LF ends nothing)
//
// `room` is a string whose memory the line may take (its bytes are dropped): the line before,
// when the caller is done with it.
std::string read_line(runtime::Channels& channels, int number, runtime::TextStore& store,
                      std::string room = {});

// Appends the value and a line end to a writing channel.
void write_line(runtime::Channels& channels, int number, std::string_view value);

}  // namespace text_file
