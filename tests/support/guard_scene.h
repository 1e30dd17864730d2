#pragma once
// What the tests of the guarded rewrite on real files share: users, the temporary files left
// in a directory, a target text with line 19 replaced, and whether strace can hold back and
// fail calls here.

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace support {

inline constexpr const char* kTemporaryPrefix = ".KOSLAN-";

struct Identity {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

inline Identity user(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr) return {};
  return {entry->pw_uid, entry->pw_gid};
}

inline bool as_root() {
  return ::geteuid() == 0;
}

inline bool have_runuser() {
  return std::system("command -v runuser >/dev/null 2>&1") == 0;
}

// strace that can fail and hold back calls (fault injection and delays).
inline bool strace_can_inject() {
  return std::system(
             "strace -o /dev/null -e inject=getpid:error=EIO:when=1 "
             "-e inject=getppid:delay_enter=1:when=1 true >/dev/null 2>&1") == 0;
}

// The names in a directory that begin with the temporary prefix.
inline std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> found;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind(kTemporaryPrefix, 0) == 0) found.push_back(name);
  }
  ::closedir(listing);
  return found;
}

// A text of CR LF lines with line 19 replaced (the text has at least 19 lines, and only its
// first 52 are kept), as a completed run leaves it.
inline std::string with_line_19(const std::string& text, const std::string& replacement) {
  std::string result;
  std::size_t start = 0;
  for (int k = 1; k <= 52 && start < text.size(); ++k) {
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end - start);
    result += (k == 19 ? replacement : line) + "\r\n";
    start = end + 2;
  }
  return result;
}

// 52 lines of about `width` bytes each, ended by CR LF.
inline std::string wide_lines(std::size_t width) {
  std::string text;
  for (int k = 1; k <= 52; ++k) {
    text += "L" + std::to_string(k) + " " + std::string(width, 'x') + "\r\n";
  }
  return text;
}

}  // namespace support
