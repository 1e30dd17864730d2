#pragma once
// The system's own text files the host reads (the account files, the mount tables): read whole
// with plain calls and cut into lines and fields, without the stream library, whose locale
// machinery would be most of a run's memory.

#include <string>
#include <string_view>
#include <vector>

namespace host::posix {

// The whole content of the file at `path`; empty when it cannot be read.
std::string contents_of(const char* path);
// The rest of the content of the file open on `fd`, from where it is read now.
std::string contents_of_descriptor(int fd);

// The parts of `text` between `separator`s, in order; an empty part is kept where two
// separators meet or one ends the text ("a::b:" gives "a", "", "b", ""). The parts are views
// into `text`, which must outlive them.
std::vector<std::string_view> fields_of(std::string_view text, char separator);

// The lines of `text`, each without its LF; a last line without one is a line too. Views into
// `text`, as fields_of.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace host::posix
