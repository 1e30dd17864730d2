/*
 * Reads files whole through plain descriptors and cuts the text into views, lines being fields
 * split at LF. A read error ends the text just as end of file does, so callers cannot tell a
 * cut-off file from a short one.
 */
#include "host/posix/system_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "host/posix/retry.h"

namespace host::posix {

std::string contents_of(const char* path) {
  const int fd = again([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) return std::string();
  std::string text = contents_of_descriptor(fd);
  ::close(fd);
  return text;
}

std::string contents_of_descriptor(int fd) {
  std::string text;
  std::array<char, 4096> block;
  for (;;) {
    const ssize_t got = again([&] { return ::read(fd, block.data(), block.size()); });
    if (got <= 0) break;
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  return text;
}

std::vector<std::string_view> fields_of(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  if (text.empty()) return fields;
  for (;;) {
    const std::size_t end = text.find(separator);
    // Without a further separator, npos makes substr take the whole rest; "a:" leaves an empty
    // rest, still added.
    fields.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return fields;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines = fields_of(text, '\n');
  // Drops one empty part only: "a\n\n" gives "a" and "".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the last line's LF
  return lines;
}

}  // namespace host::posix
