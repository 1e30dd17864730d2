#include "runtime/host_posix_replace.h"

namespace host::posix {

// Not guarded yet: the channel writes into the target itself.
Result<std::optional<Handle>> Replacements::begin(Handle) {
  return {std::nullopt, {}};
}

Fault Replacements::commit(Handle, Handle) {
  return {};
}

void Replacements::abandon(Handle) {}

}  // namespace host::posix
