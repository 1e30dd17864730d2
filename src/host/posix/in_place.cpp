#include "host/posix/in_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "host/posix/errors.h"
#include "host/posix/file_identity.h"
#include "host/posix/locks.h"
#include "host/posix/proc_path.h"
#include "host/posix/retry.h"
#include "host/posix/signals.h"
#include "host/shared/write_all.h"

namespace host::posix {
namespace {

// Old bytes up to this length are all kept, so that even a failing flush after the cut can put
// the whole old file back; of a longer file only the bytes the new ones overwrite are kept.
constexpr off_t kKeptWhole = off_t{64} << 20;

// A descriptor of its own on the regular file open on `fd`, for reading and writing; -1 when the
// file cannot be opened again so (no /proc, or no permission to read it any longer).
int reopen_for_update(int fd, const FileIdentity& file) {
  const std::string link = proc_path(fd);
  const int own = again([&] { return ::open(link.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); });
  if (own < 0) return -1;
  const std::optional<FileIdentity> reopened = identity_of(own);
  if (!reopened || !reopened->same_file(file)) {
    ::close(own);
    return -1;
  }
  return own;
}

// The largest file this process may write, from the file-size limit.
off_t size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<off_t>(limit.rlim_cur);
}

// Writes all of `bytes` at the start of the file; 0, or the error that stopped it.
int write_at_start(int fd, const std::string& bytes) {
  int error = 0;
  shared::write_all(bytes, [&](std::span<const char> rest) {
    const auto at = static_cast<off_t>(bytes.size() - rest.size());
    const ssize_t put = again([&] { return ::pwrite(fd, rest.data(), rest.size(), at); });
    if (put > 0) return shared::Put{static_cast<std::size_t>(put)};
    error = put < 0 ? errno : ENOSPC;
    return shared::Put{0, true};
  });
  return error;
}

// The file's bytes before the commit, as far as they are kept.
struct OldBytes {
  bool known = false;  // false when the file could not be read: nothing can be put back
  bool whole = false;  // every old byte is kept, the length can be put back too
  off_t length = 0;
  std::string bytes;
};

// Reads the old bytes of a file `length` bytes long that `new_length` bytes are to replace; 0,
// or the error of the read.
int read_old(int fd, off_t length, std::size_t new_length, OldBytes& old) {
  old.whole = length <= kKeptWhole;
  old.length = length;
  const auto keep = static_cast<std::size_t>(
      old.whole ? length : std::min(length, static_cast<off_t>(new_length)));
  old.bytes.resize(keep);
  std::size_t got = 0;
  while (got < keep) {
    const ssize_t read = again(
        [&] { return ::pread(fd, old.bytes.data() + got, keep - got, static_cast<off_t>(got)); });
    if (read < 0) return errno;
    if (read == 0) break;  // cut short by someone who took no lock
    got += static_cast<std::size_t>(read);
  }
  old.bytes.resize(got);
  if (old.whole) old.length = static_cast<off_t>(got);
  old.known = true;
  return 0;
}

// After a failed write, cut or flush: the old bytes and length go back and are flushed again.
void put_back(int fd, const OldBytes& old) {
  if (!old.known) return;
  write_at_start(fd, old.bytes);
  if (old.whole) again([&] { return ::ftruncate(fd, old.length); });
  fsync_unless_unsupported(fd);
}

// Gives back the room reserved past the end of the file that no byte has taken.
void release_reserved(int fd, off_t reserved) {
  struct stat info {};
  if (reserved == 0 || ::fstat(fd, &info) != 0 || info.st_size >= reserved) return;
  again([&] {
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, info.st_size,
                       reserved - info.st_size);
  });
}

}  // namespace

InPlaceWriters::~InPlaceWriters() {
  while (!staged_.empty()) abandon(staged_.begin()->first);
}

Result<std::optional<Handle>> InPlaceWriters::begin(Handle target,
                                                    const std::optional<FileIdentity>& opened) {
  std::optional<FileIdentity> file = opened;
  if (!file || file->mode == 0) file = identity_of(target);
  if (!file) return {std::nullopt, fault_from_errno(errno)};
  if (!S_ISREG(file->mode)) return {std::nullopt, {}};
  Staged staged;
  staged.limit = size_limit();
  int own = reopen_for_update(target, *file);
  if (own < 0) {
    own = again([&] { return ::fcntl(target, F_DUPFD_CLOEXEC, 0); });
    if (own < 0) return {std::nullopt, fault_from_errno(errno)};
    staged.readable = false;
  }
  staged_[own] = std::move(staged);
  return {own, {}};
}

Result<std::size_t> InPlaceWriters::write(Handle h, std::span<const char> bytes) {
  Staged& staged = staged_.at(h);
  if (bytes.empty()) return {0, {}};
  const auto end = static_cast<off_t>(staged.bytes.size() + bytes.size());
  // Past the file-size limit a write stores nothing of this request, as a write would there.
  if (staged.limit >= 0 && end > staged.limit) return {0, {}};
  if (staged.reserving && end > staged.reserved) {
    const off_t from = staged.reserved;
    if (again([&] { return ::fallocate(h, FALLOC_FL_KEEP_SIZE, from, end - from); }) == 0) {
      staged.reserved = end;
    } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
      staged.reserving = false;  // this file system reserves no room: the commit will tell
    } else if (is_full_medium(errno)) {
      return {0, {}};
    } else {
      return {0, fault_from_errno(errno)};
    }
  }
  staged.bytes.append(bytes.data(), bytes.size());
  return {bytes.size(), {}};
}

Fault InPlaceWriters::commit(Handle h) {
  auto found = staged_.find(h);
  if (found == staged_.end()) return Fault::dos(DosError::invalid_handle);
  const Staged staged = std::move(found->second);
  staged_.erase(found);
  const Fault fault = put_in_place(h, staged);
  ::close(h);  // the lock goes with it
  return fault;
}

Fault InPlaceWriters::put_in_place(Handle h, const Staged& staged) {
  const LockWait lock = wait_for_lock(h, LOCK_EX);
  if (lock == LockWait::busy || lock == LockWait::cut_short) {
    return Fault::dos(DosError::access_denied, ErrorCause::sharing_violation);
  }
  auto failed = [&](int error) {
    release_reserved(h, staged.reserved);
    return fault_from_errno(error);
  };
  struct stat info {};
  if (again([&] { return ::fstat(h, &info); }) != 0) return failed(errno);
  OldBytes old;
  if (staged.readable) {
    if (const int error = read_old(h, info.st_size, staged.bytes.size(), old)) {
      return failed(error);
    }
  }
  const auto length = static_cast<off_t>(staged.bytes.size());
  int error = write_at_start(h, staged.bytes);
  if (error == 0 && length < info.st_size && again([&] { return ::ftruncate(h, length); }) != 0) {
    error = errno;
  }
  if (error == 0 && !fsync_unless_unsupported(h)) error = errno;
  if (error == 0) return {};
  put_back(h, old);
  return failed(error);
}

void InPlaceWriters::abandon(Handle h) {
  auto found = staged_.find(h);
  if (found == staged_.end()) return;
  // Room reserved for bytes that never came goes back, unless another run holds the file.
  const off_t reserved = found->second.reserved;
  if (reserved > 0 && ::flock(h, LOCK_EX | LOCK_NB) == 0) release_reserved(h, reserved);
  ::close(h);
  staged_.erase(found);
}

}  // namespace host::posix
