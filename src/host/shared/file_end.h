#pragma once
// Where the data of a regular file opened for reading ends. Such a file reports its size at
// the opening; a read that finds no more data before that size, while the file shows no sign of
// a change since the opening (the same size, the same times of its last write and of its last
// change of status), has met a fault of the file system (a driver that answered a read with too
// few bytes), not the end of the data, and fails as a device error does. A file that another
// program cut or rewrote meanwhile shows it in its size or its times: its data ends where the
// read finds the end. Each host supplies its calls for the position and the marks.

#include <cstdint>
#include <map>
#include <optional>

#include "host/host.h"

namespace host::shared {

// What a regular file shows of changes: its size and the times (in the host's own units) of
// its last write and of its last change of status.
struct FileMarks {
  std::uint64_t size = 0;
  std::int64_t written = 0;
  std::int64_t changed = 0;
  bool operator==(const FileMarks&) const = default;
};

// Whether a read that found no data at `position` met a fault rather than the end.
constexpr bool end_is_a_fault(const FileMarks& at_opening, std::uint64_t position,
                              const FileMarks& now) {
  return position < at_opening.size && now == at_opening;
}

// The marks of the regular files a host opened for reading, by handle.
class FileEnds {
 public:
  void opened(Handle h, const FileMarks& marks) { marks_[h] = marks; }
  void forget(Handle h) { marks_.erase(h); }

  // The fault of a read of `h` that found no data: none at the true end, a device error where
  // the file system cut the read short. `now` gives the position and the marks of the file as
  // it is now (nothing when the host cannot tell, which is taken for the end).
  template <class Now>
  Fault at_end(Handle h, Now now) const {
    const auto found = marks_.find(h);
    if (found == marks_.end()) return {};
    const std::optional<std::pair<std::uint64_t, FileMarks>> seen = now();
    if (!seen || !end_is_a_fault(found->second, seen->first, seen->second)) return {};
    return Fault::critical_error(Critical::general_failure, false);
  }

 private:
  std::map<Handle, FileMarks> marks_;
};

}  // namespace host::shared
