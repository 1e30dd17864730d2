#pragma once
// A path split into its names: the pieces between separators, empty ones (doubled or trailing
// separators) left out.

#include <string_view>
#include <vector>

namespace host::posix {

inline std::vector<std::string_view> names_of(std::string_view path,
                                              std::string_view separators = "/") {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace host::posix
