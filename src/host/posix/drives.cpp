#include "host/posix/drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;
#include <vector>

#include "host/posix/directory_names.h"
#include "host/posix/path_names.h"
#include "host/posix/retry.h"
#include "host/shared/current_directory.h"
#include "rules/ascii.h"

namespace host::posix {
namespace {

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void add_name(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

std::string join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  add_name(path, name);
  return path;
}

bool exists(const std::string& path) {
  struct stat info;
  return again([&] { return ::lstat(path.c_str(), &info); }) == 0;
}

// An error that means the name cannot be found rather than that it is not there: the
// directory may not be searched or listed, or the listing itself failed.
bool hinders_search(int error) {
  return error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG;
}

// The entry of `directory` that a component names, ignoring letter case. The directory is
// listed only when no entry has the component's exact spelling; `listed` tells whether it was,
// `error` the error that kept the name from being found (0 when none did).
std::optional<std::string> find_entry(const std::string& directory, std::string_view component,
                                      bool* listed, int* error) {
  *listed = false;
  *error = 0;
  if (exists(join(directory, component))) return std::string(component);
  if (hinders_search(errno)) {
    *error = errno;
    return std::nullopt;
  }
  const int fd =
      again([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    if (hinders_search(errno)) *error = errno;
    return std::nullopt;
  }
  *listed = true;
  std::optional<std::string> best = entry_in_any_case(fd, component, *error);
  ::close(fd);
  return best;
}

// A directory as Linux knows it, whatever path reaches it.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

std::optional<DirectoryId> directory_id(const std::string& path) {
  struct stat info;
  if (again([&] { return ::stat(path.c_str(), &info); }) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  return DirectoryId{info.st_dev, info.st_ino};
}

bool is_directory(const std::string& path) {
  struct stat info;
  return again([&] { return ::stat(path.c_str(), &info); }) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// The KOSLAN_DRIVE_<letter> variables, read in one pass over the environment. Where a name
// is there twice, the first one counts, as a lookup by name would find it.
void Drives::read_mappings() {
  constexpr std::string_view kPrefix = "KOSLAN_DRIVE_";
  std::array<bool, 26> seen{};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with(kPrefix) || text.size() < kPrefix.size() + 2) continue;
    const char letter = text[kPrefix.size()];
    if (letter < 'A' || letter > 'Z' || text[kPrefix.size() + 1] != '=') continue;
    const std::size_t index = static_cast<std::size_t>(letter - 'A');
    if (seen[index]) continue;
    seen[index] = true;
    const std::string_view root = text.substr(kPrefix.size() + 2);
    if (!root.empty()) roots_[index] = without_trailing_slash(std::string(root));
  }
}

Drives::Drives() {
  roots_['C' - 'A'] = "/";
  read_mappings();
  char buffer[4096];
  char* here = ::getcwd(buffer, sizeof buffer);
  while (here == nullptr && errno == EINTR) here = ::getcwd(buffer, sizeof buffer);
  if (here == nullptr) return;
  working_directory_ = buffer;
  find_current_drive();
}

// The working directory's ancestors (itself first) are compared with the drives' directories
// as directories, by device and inode: a link, a bind mount or another spelling of a drive's
// directory makes no difference. The deepest one that is a drive's directory makes that drive
// current; of drives on the same directory, the first letter. A drive mapped to "/" literally
// holds every directory, so a run with no other mapping asks Linux nothing.
void Drives::find_current_drive() {
  std::array<std::optional<DirectoryId>, 26> ids;
  bool only_top = true;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (!roots_[i] || *roots_[i] == "/") continue;
    ids[i] = directory_id(*roots_[i]);
    only_top = false;
  }
  std::string_view ancestor = only_top ? std::string_view("/") : working_directory_;
  for (;;) {
    const bool top = ancestor == "/";
    const std::optional<DirectoryId> id =
        only_top ? std::nullopt : directory_id(std::string(ancestor));
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      if (!roots_[i]) continue;
      if ((top && *roots_[i] == "/") || (id && ids[i] == id)) {
        make_current(static_cast<char>('A' + i), ancestor.size());
        return;
      }
    }
    if (top) return;
    const std::size_t slash = ancestor.find_last_of('/');
    ancestor = ancestor.substr(0, slash == 0 ? 1 : slash);
  }
}

void Drives::make_current(char drive, std::size_t root_length) {
  current_drive_ = drive;
  std::string_view below = std::string_view(working_directory_).substr(root_length);
  while (!below.empty() && below.front() == '/') below.remove_prefix(1);
  current_ = shared::dos_form(below);
}

std::optional<std::string> Drives::root_of(char drive) const {
  if (drive < 'A' || drive > 'Z') return std::nullopt;
  return roots_[drive - 'A'];
}

std::optional<std::string> Drives::current_directory(char drive) const {
  if (!root_of(drive)) return std::nullopt;
  if (drive == current_drive_) return current_;
  return std::string();
}

std::optional<std::string> Drives::start(std::string_view full_path, std::string_view& rest) const {
  const char drive = full_path.empty() ? '\0' : full_path[0];
  if (drive < 'A' || drive > 'Z') return std::nullopt;
  const std::optional<std::string>& root = roots_[drive - 'A'];
  if (!root || full_path.size() < 2 || full_path[1] != ':') return std::nullopt;
  rest = full_path.substr(2);
  // The current directory is the working directory itself, whatever the case of its names.
  if (drive == current_drive_ && current_) {
    if (const std::size_t taken = shared::leading_names(rest, *current_)) {
      rest = rest.substr(taken);
      return working_directory_;
    }
  }
  return *root;
}

std::optional<Drives::Spelled> Drives::spelled(std::string_view full_path) const {
  if (!last_full_path_.empty() && full_path == last_full_path_) {
    return Spelled{last_found_, true, count_of_names(last_found_)};
  }
  std::string_view rest;
  std::optional<std::string> here = start(full_path, rest);
  if (!here) return std::nullopt;
  const std::size_t exact = count_of_names(*here);
  here->reserve(here->size() + rest.size() + 1);
  for_each_name(rest, "\\/", [&](std::string_view part) { add_name(*here, part); });
  return Spelled{std::move(*here), false, exact};
}

void Drives::remember(std::string_view full_path, const std::string& path) const {
  last_full_path_ = full_path;
  last_found_ = path;
}

Located Drives::locate(std::string_view full_path) const {
  if (!last_full_path_.empty() && full_path == last_full_path_) {
    return {Located::Status::found, last_found_};
  }
  Located located = walk(full_path);
  if (located.status == Located::Status::found) {
    last_full_path_ = full_path;
    last_found_ = located.path;
  }
  return located;
}

bool Drives::holds(std::string_view directory_full_path, std::string_view name) const {
  const Located directory = walk(directory_full_path);
  if (directory.status != Located::Status::found) return false;
  bool listed = false;
  int error = 0;
  return find_entry(directory.path, name, &listed, &error).has_value();
}

Located Drives::walk(std::string_view full_path) const {
  std::string_view rest;
  std::optional<std::string> start_at = start(full_path, rest);
  if (!start_at) return {Located::Status::no_drive, {}};
  std::string here = std::move(*start_at);
  std::vector<std::string_view> parts = names_of(rest, "\\/");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    bool listed = false;
    int error = 0;
    std::optional<std::string> entry = find_entry(here, parts[i], &listed, &error);
    if (error != 0) return {Located::Status::hindered, here, error};
    if (!entry) {
      const bool directory = listed || is_directory(here);
      if (!directory) return {Located::Status::missing_directory, here};
      if (!last) return {Located::Status::missing_directory, join(here, parts[i])};
      return {Located::Status::missing_file, join(here, parts[i])};
    }
    here = join(here, *entry);
  }
  return {Located::Status::found, here};
}

}  // namespace host::posix
