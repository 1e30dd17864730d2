#include "host/posix/replacement.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "host/posix/errors.h"

namespace host::posix {
namespace {

constexpr std::size_t kRandomCharacters = 10;
constexpr int kNameAttempts = 16;
constexpr std::string_view kAccessAcl = "system.posix_acl_access";
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

const Result<std::optional<Handle>> kInPlace{std::nullopt, {}};

Result<std::optional<Handle>> failed(int error) {
  return {std::nullopt, fault_from_errno(error)};
}

// Repeats a system call that a signal interrupted.
template <class Call>
auto again(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

// How one step of preparing the replacement went.
struct Step {
  enum class Kind { done, in_place, failed };
  Kind kind = Kind::done;
  int error = 0;
};

// The absolute path of the file open on `fd`, every symbolic link resolved; nothing when the
// process cannot see it.
std::optional<std::string> real_path(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t length = ::readlink(link, path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path || path[0] != '/') {
    return std::nullopt;
  }
  return std::string(path, static_cast<std::size_t>(length));
}

bool is_mount_root([[maybe_unused]] const struct statx& info) {
#ifdef STATX_ATTR_MOUNT_ROOT
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  return false;
#endif
}

// Opens a directory for the rename and its flush; a directory that may be searched but not
// read is opened as a path only, and then cannot be flushed.
int open_directory(const std::string& path, bool& flushable) {
  flushable = true;
  const int fd = again([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd >= 0 || errno != EACCES) return fd;
  flushable = false;
  return again([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

// Reads an attribute list or value of unknown size through `call(buffer, size)`, the way
// flistxattr and fgetxattr take them.
template <class Call>
std::optional<std::vector<char>> read_sized(Call call, int& error) {
  std::vector<char> buffer(1024);
  for (;;) {
    ssize_t length = call(buffer.data(), buffer.size());
    if (length >= 0) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    if (errno != ERANGE) break;
    length = call(nullptr, 0);
    if (length < 0) break;
    buffer.resize(static_cast<std::size_t>(length) + 1024);
  }
  error = errno;
  return std::nullopt;
}

Step attribute_refused(int error) {
  if (error == EPERM || error == EACCES) return {Step::Kind::in_place, error};
  return {Step::Kind::failed, error};
}

// Gives `temp` the extended attributes of `target` (ACLs, security labels and the like), and
// takes from it an access ACL that the directory's default ACL gave it but the target lacks.
Step copy_attributes(int target, int temp) {
  int error = 0;
  const std::optional<std::vector<char>> names = read_sized(
      [&](char* buffer, std::size_t size) { return ::flistxattr(target, buffer, size); }, error);
  if (!names) return error == ENOTSUP ? Step{} : Step{Step::Kind::failed, error};
  bool has_access_acl = false;
  for (std::size_t start = 0; start < names->size();) {
    const std::string name(names->data() + start);
    start += name.size() + 1;
    if (name.empty()) continue;
    has_access_acl = has_access_acl || name == kAccessAcl;
    const std::optional<std::vector<char>> value = read_sized(
        [&](char* buffer, std::size_t size) {
          return ::fgetxattr(target, name.c_str(), buffer, size);
        },
        error);
    if (!value) {
      if (error == ENODATA) continue;  // removed since it was listed
      return {Step::Kind::failed, error};
    }
    if (::fsetxattr(temp, name.c_str(), value->data(), value->size(), 0) != 0 && errno != ENOTSUP) {
      return attribute_refused(errno);
    }
  }
  if (!has_access_acl && ::fremovexattr(temp, kAccessAcl.data()) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    return attribute_refused(errno);
  }
  return {};
}

// Set-id bits are cleared without an error when the owner may not set them (the group is not
// one of the caller's); a replacement that would lose them is not made.
Step check_set_id_bits(int temp, mode_t mode) {
  if ((mode & kSetIdBits) == 0) return {};
  if (::fchmod(temp, mode) != 0) return {Step::Kind::failed, errno};
  struct stat info;
  if (::fstat(temp, &info) != 0) return {Step::Kind::failed, errno};
  if ((info.st_mode & kSetIdBits) != (mode & kSetIdBits)) return {Step::Kind::in_place, 0};
  return {};
}

// Flushes a file to the disk; a file system that cannot flush it has nothing to flush.
bool flush(int fd) {
  return again([&] { return ::fsync(fd); }) == 0 || errno == EINVAL;
}

std::uint64_t mixed(std::uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

// A start for the temporary names that differs between processes: the clocks and where the
// stack lies. The name only has to be unlikely to be taken; the exclusive create decides.
std::uint64_t name_seed() {
  timespec real{};
  timespec monotonic{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
  std::uint64_t seed = static_cast<std::uint64_t>(real.tv_sec) * 1000000000ull +
                       static_cast<std::uint64_t>(real.tv_nsec);
  seed = mixed(seed ^ reinterpret_cast<std::uintptr_t>(&real));
  return mixed(seed ^ static_cast<std::uint64_t>(monotonic.tv_nsec));
}

}  // namespace

Replacements::~Replacements() {
  for (const auto& [replacement, staged] : staged_) discard(replacement, staged);
}

std::string Replacements::next_name() {
  static constexpr std::string_view kCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (name_state_ == 0) name_state_ = name_seed();
  std::string name{kReplacementPrefix};
  for (std::size_t i = 0; i < kRandomCharacters; ++i) {
    name_state_ = mixed(name_state_);
    name += kCharacters[name_state_ % kCharacters.size()];
  }
  return name;
}

int Replacements::create_temp(Staged& staged) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = next_name();
    const int fd = again([&] {
      return ::openat(staged.directory, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    });
    if (fd >= 0) {
      staged.name = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

Result<std::optional<Handle>> Replacements::begin(Handle target) {
  // The path first, then the link count: a target replaced by someone else in between shows
  // no link left and is written in place.
  const std::optional<std::string> path = real_path(target);
  if (!path) return kInPlace;
  struct statx info {};
  if (again([&] { return ::statx(target, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info); }) != 0) {
    return failed(errno);
  }
  if (!S_ISREG(info.stx_mode) || info.stx_nlink != 1 || is_mount_root(info)) return kInPlace;
  const std::size_t slash = path->rfind('/');
  Staged staged;
  staged.target_name = path->substr(slash + 1);
  staged.mode = info.stx_mode & 07777;
  if (staged.target_name.empty() || staged.target_name.starts_with(kReplacementPrefix)) {
    return kInPlace;
  }
  staged.directory = open_directory(slash == 0 ? "/" : path->substr(0, slash), staged.flushable);
  if (staged.directory < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return kInPlace;
    return failed(errno);
  }
  const int temp = create_temp(staged);
  if (temp < 0) {
    const int error = errno;
    ::close(staged.directory);
    if (error == EACCES || error == EPERM || error == EROFS) return kInPlace;
    return failed(error);
  }
  Step step;
  if (::fchown(temp, info.stx_uid, info.stx_gid) != 0) {
    const bool refused = errno == EPERM || errno == EINVAL;
    step = {refused ? Step::Kind::in_place : Step::Kind::failed, errno};
  }
  if (step.kind == Step::Kind::done) step = copy_attributes(target, temp);
  if (step.kind == Step::Kind::done) step = check_set_id_bits(temp, staged.mode);
  if (step.kind != Step::Kind::done) {
    discard(temp, staged);
    return step.kind == Step::Kind::in_place ? kInPlace : failed(step.error);
  }
  staged_[temp] = std::move(staged);
  return {temp, {}};
}

Fault Replacements::commit(Handle replacement) {
  auto found = staged_.find(replacement);
  if (found == staged_.end()) return Fault::dos(DosError::invalid_handle);
  const Staged staged = std::move(found->second);
  staged_.erase(found);
  auto fail = [&](int error) {
    discard(replacement, staged);
    return fault_from_errno(error);
  };
  // The permission bits come last: every write before them clears the set-id bits.
  if (::fchmod(replacement, staged.mode) != 0) return fail(errno);
  if (!flush(replacement)) return fail(errno);
  const int dir = staged.directory;
  const char* temp = staged.name.c_str();
  const char* target = staged.target_name.c_str();
  auto flush_directory = [&] { return !staged.flushable || flush(dir); };
  // Exchanging the two names keeps the old file until the directory is flushed, so that a
  // failing flush can still put it back.
  if (::renameat2(dir, temp, dir, target, RENAME_EXCHANGE) == 0) {
    if (!flush_directory()) {
      const int error = errno;
      ::renameat2(dir, temp, dir, target, RENAME_EXCHANGE);
      return fail(error);
    }
    ::unlinkat(dir, temp, 0);  // the old file
    ::close(replacement);
    ::close(dir);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  // This file system cannot exchange names: a plain rename, the directory flushed after it.
  if (::renameat(dir, temp, dir, target) != 0) return fail(errno);
  const bool flushed = flush_directory();
  const int error = errno;
  ::close(replacement);
  ::close(dir);
  return flushed ? Fault{} : fault_from_errno(error);
}

void Replacements::abandon(Handle replacement) {
  auto found = staged_.find(replacement);
  if (found == staged_.end()) return;
  discard(replacement, found->second);
  staged_.erase(found);
}

void Replacements::discard(Handle replacement, const Staged& staged) {
  ::unlinkat(staged.directory, staged.name.c_str(), 0);
  ::close(replacement);
  ::close(staged.directory);
}

}  // namespace host::posix
