#include "runtime/authority.h"

namespace authority {
namespace {

bool any_but(const std::vector<std::uint32_t>& users, const std::optional<std::uint32_t>& owner) {
  for (const std::uint32_t user : users) {
    if (!owner || user != *owner) return true;
  }
  return false;
}

}  // namespace

bool steered_by_others(const std::string& full_path, const host::Steering& target,
                       const ReadSteering& read) {
  // A file every user may write gives nobody anything through the run (whoever chose it could
  // have written it): the file systems that keep no owners (FAT, exFAT, NTFS mounted without
  // them) show every file so.
  const bool everyones = target.regular && target.everyone_may_write;
  if (!everyones && (target.anyone || any_but(target.users, target.owner))) return true;
  for (const auto& [path, steering] : read) {
    // The file being written was read too: its own owner and writers choose nothing.
    if (path == full_path) continue;
    // A file that another user chose for the run to read is read on their behalf: it must be
    // one they could read themselves.
    if (!steering.anyone_may_read && (steering.anyone || any_but(steering.users, steering.owner))) {
      return true;
    }
    if (everyones) continue;
    if (steering.anyone || steering.anyone_may_write) return true;
    if (any_but(steering.users, target.owner)) return true;
    if (steering.owner && steering.owner != target.owner) return true;
  }
  return false;
}

bool may_open(const host::Steering& file) {
  return file.regular || (!file.anyone && !any_but(file.users, file.owner));
}

}  // namespace authority
