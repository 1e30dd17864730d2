#include "host/posix/witnesses.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "host/posix/errors.h"
#include "host/posix/proc_path.h"
#include "host/posix/retry.h"

namespace host::posix {

void Witnesses::opened(int fd, const FileIdentity& identity, const std::string* read_by) {
  identities_[fd] = identity;
  if (read_by != nullptr) reading_paths_[fd] = *read_by;
}

Result<int> Witnesses::witness(int fd) {
  const std::string link = proc_path(fd);
  int held = again([&] { return ::open(link.c_str(), O_PATH | O_CLOEXEC); });
  if (held < 0 && (errno == EMFILE || errno == ENFILE)) return {-1, fault_from_errno(errno)};
  if (held < 0) {
    struct stat info {};
    if (again([&] { return ::fstat(fd, &info); }) == 0 && S_ISFIFO(info.st_mode)) {
      return {-1, Fault::dos(DosError::access_denied, ErrorCause::sharing_violation)};
    }
    held = again([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (held < 0) return {-1, fault_from_errno(errno)};
    ::flock(held, LOCK_UN);
  }
  const auto known = identities_.find(fd);
  if (known != identities_.end()) identities_[held] = known->second;
  const auto read_by = reading_paths_.find(fd);
  if (read_by != reading_paths_.end()) witnessed_paths_[held] = read_by->second;
  return {held, {}};
}

bool Witnesses::same_file(int a, int b) const {
  const auto known_a = identities_.find(a);
  const auto known_b = identities_.find(b);
  if (known_a != identities_.end() && known_b != identities_.end()) {
    return known_a->second.same_file(known_b->second);
  }
  const std::optional<FileIdentity> first = identity_of(a);
  const std::optional<FileIdentity> second = identity_of(b);
  return first && second && first->same_file(*second);
}

// Another file swapped in for the one read would fail the opening's check anyway, and waiting
// for its reader could last for ever.
bool Witnesses::read_there(const std::string& path, const FileIdentity& fifo) const {
  bool read = false;
  for (const auto& [witness, witnessed] : witnessed_paths_) {
    if (witnessed != path) continue;
    read = true;
    const auto known = identities_.find(witness);
    if (known != identities_.end() && known->second.same_file(fifo)) return true;
  }
  return !read;
}

void Witnesses::forget(int fd) {
  identities_.erase(fd);
  reading_paths_.erase(fd);
  witnessed_paths_.erase(fd);
}

}  // namespace host::posix
