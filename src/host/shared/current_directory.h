#pragma once
// The current directory as the system names it, and the full paths that lead back to it. A
// host reports a directory below its drive's root in the DOS form; a full path whose leading
// names are those of the current directory in that form leads straight back to the real
// directory, whatever the case and the characters of its real names.

#include <cstddef>
#include <string>
#include <string_view>

#include "rules/ascii.h"

namespace host::shared {

// The DOS form of names below a drive's root: letters a to z in upper case, every separator a
// backslash ("Work/Sub" gives "WORK\SUB").
inline std::string dos_form(std::string_view names) {
  std::string form;
  for (char c : names) form += c == '/' ? '\\' : rules::ascii_upper(c);
  return form;
}

// How much of `rest`, a full path after its drive ("\WORK\SUB\NAME"), the names `prefix` (in the
// DOS form) take: their separator and themselves, when the end or a separator follows them; 0
// when `rest` does not begin with them.
inline std::size_t leading_names(std::string_view rest, std::string_view prefix) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  const std::size_t taken = prefix.size() + 1;
  if (prefix.empty() || rest.size() < taken || !separator(rest[0])) return 0;
  if (dos_form(rest.substr(1, prefix.size())) != prefix) return 0;
  if (rest.size() > taken && !separator(rest[taken])) return 0;
  return taken;
}

}  // namespace host::shared
