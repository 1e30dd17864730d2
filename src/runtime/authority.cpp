#include "runtime/authority.h"

namespace authority {

std::vector<host::Steerer> steerers_of(const std::string& full_path, const ReadSteering& read) {
  std::vector<host::Steerer> steerers;
  for (const auto& [path, steering] : read) {
    // The file being written was read too: what it holds names nothing.
    if (path == full_path) continue;
    steerers.insert(steerers.end(), steering.steerers.begin(), steering.steerers.end());
  }
  return steerers;
}

bool may_open(const host::Steering& file) {
  return file.refusal.empty();
}

}  // namespace authority
