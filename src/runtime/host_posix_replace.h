#pragma once
// Whole replacement of a rewritten file on Linux.

#include <optional>

#include "runtime/host.h"

namespace host::posix {

class Replacements {
 public:
  Result<std::optional<Handle>> begin(Handle target);
  Fault commit(Handle replacement, Handle target);
  void abandon(Handle replacement);
};

}  // namespace host::posix
