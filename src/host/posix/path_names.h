#pragma once
// A path split into its names: the pieces between separators, empty ones (doubled or trailing
// separators) left out.

#include <string_view>
#include <vector>

namespace host::posix {

// Hands each name of `path` to `take` in turn, as names_of would list them.
template <class Take>
void for_each_name(std::string_view path, std::string_view separators, Take take) {
  // Each byte is compared with the few separators by hand: a search of the separators for every
  // byte would cost a library call each.
  const auto separates = [separators](char byte) {
    for (const char separator : separators) {
      if (byte == separator) return true;
    }
    return false;
  };
  std::size_t start = 0;
  for (std::size_t end = 0; end <= path.size(); ++end) {
    if (end < path.size() && !separates(path[end])) continue;
    if (end > start) take(path.substr(start, end - start));
    start = end + 1;
  }
}

// How many names names_of would list.
inline std::size_t count_of_names(std::string_view path, std::string_view separators = "/") {
  std::size_t count = 0;
  for_each_name(path, separators, [&](std::string_view) { ++count; });
  return count;
}

inline std::vector<std::string_view> names_of(std::string_view path,
                                              std::string_view separators = "/") {
  std::vector<std::string_view> names;
  for_each_name(path, separators, [&](std::string_view name) { names.push_back(name); });
  return names;
}

}  // namespace host::posix
