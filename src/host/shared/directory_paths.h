#pragma once
// A full path that ends in a separator ("C:\DIR\", "C:\DIR/", and "C:\DIR\." once the full path
// is built) names a directory, never a file: Windows and the Linux kernel both read a final
// separator so. Where such a path leads to a file or a device, the path does not lead on: the
// opening fails as a missing path does (path not found), before the file is opened. A directory
// there is refused as any directory is.

#include <string_view>

#include "host/host.h"

namespace host::shared {

constexpr bool names_a_directory(std::string_view full_path) {
  return !full_path.empty() && (full_path.back() == '\\' || full_path.back() == '/');
}

// The failure of an opening or creation by a path that names a directory where none is.
inline Fault no_directory_there() {
  return Fault::dos(DosError::path_not_found);
}

}  // namespace host::shared
