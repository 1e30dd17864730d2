#pragma once
// The full path of a file name: drive letter, ":", the path from the drive's root, upper case,
// at most 129 characters (the closing NUL is not part of the returned text).

#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace full_path {

inline constexpr std::size_t kLongest = 129;

// Builds the full path of `name` from the current drive and directory that `host` reports.
// Raises 68 "Device unavailable" when the drive's current directory cannot be read and 64 "Bad
// file name" when a name rule is broken.
//
//   cfg/x.txt     -> E:\WORK\CFG/X.TXT    (separators are kept as typed)
//   LONGFILENAME  -> E:\WORK\LONGFILE.NAM (a ninth name character starts the extension)
std::string build(std::string_view name, host::Host& host);

// A name that the 8.3 rule changed beyond its letter case: as typed ("app.conf"), as the path
// holds it ("APP.CON"), and the full path of the directory it is in ("E:\WORK").
struct Cut {
  std::string typed;
  std::string kept;
  std::string directory;
  bool last = false;  // the path's last name, the file's; else a directory's
};
// What a build tells besides the path, for the explanation of a failure: the names it cut, and
// when it raised 64 the rule the name broke, in words.
struct Notes {
  std::vector<Cut> cuts;
  std::string broken_rule;
  // The rule broken is the length or the dots of a Linux-style name (a leading dot, a second
  // dot, a path over 129 characters), which a way around DOS names can meet.
  bool long_name = false;
};
std::string build(std::string_view name, host::Host& host, Notes& notes);

// True for the bytes a file name may never hold (the drive's colon aside): those below 0x20
// and " + , : ; < = > [ ] |. The wildcards * and ? are refused in the finished path instead.
bool is_forbidden(unsigned char byte);

}  // namespace full_path
