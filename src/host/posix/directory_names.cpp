#include "host/posix/directory_names.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/posix/file_identity.h"
#include "host/posix/retry.h"
#include "rules/ascii.h"

namespace host::posix {

std::optional<std::string> entry_in_any_case(int directory, std::string_view name, int& error) {
  error = 0;
  std::optional<std::string> best;
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t got = again([&] { return ::getdents64(directory, buffer, sizeof buffer); });
    if (got < 0) {
      error = errno;
      return std::nullopt;
    }
    if (got == 0) return best;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      if (entry_name == name) {
        best = std::string(entry_name);
        continue;
      }
      if (rules::same_ignoring_case(entry_name, name) &&
          (!best || (*best != name && entry_name < *best))) {
        best = std::string(entry_name);
      }
    }
  }
}

std::string stored_spelling(int directory, const std::string& name, const struct statx& file) {
  const int listing =
      again([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (listing < 0) return name;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return name;
  }
  std::vector<std::string> spellings;
  bool listed = false;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string candidate = entry->d_name;
    listed = listed || candidate == name;
    if (candidate != name && rules::same_ignoring_case(candidate, name))
      spellings.push_back(candidate);
  }
  ::closedir(entries);
  if (listed || spellings.size() != 1) return name;
  struct statx info {};
  const bool same_kind = status_of(directory, spellings.front(), info) &&
                         (info.stx_mode & S_IFMT) == (file.stx_mode & S_IFMT);
  return same_kind ? spellings.front() : name;
}

Named named(int directory, const std::string& name, const struct statx& file) {
  struct statx info {};
  if (again([&] {
        return ::statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                       kStatusFields, &info);
      }) == 0) {
    return same_file(info, file) ? Named::file : Named::other;
  }
  return errno == ENOENT || errno == ENOTDIR ? Named::none : Named::unknown;
}

bool opens_as(int directory, const std::string& name, const struct statx& file) {
  const int fd = again([&] {
    return ::openat(directory, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return false;
  struct statx info {};
  const bool same = status_of(fd, info) && same_file(info, file);
  ::close(fd);
  return same;
}

int path_only(int directory, const std::string& name, const struct statx& file) {
  const int fd =
      again([&] { return ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return -1;
  struct statx info {};
  if (status_of(fd, info) && same_file(info, file)) {
    return fd;
  }
  ::close(fd);
  return -1;
}

bool flush_names(int directory, bool flushable, int file_in_it) {
  if (flushable) return fsync_unless_unsupported(directory);
  return again([&] { return ::syncfs(file_in_it); }) == 0;
}

}  // namespace host::posix
