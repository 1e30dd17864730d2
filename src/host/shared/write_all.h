#pragma once
// The loop of a whole write: the operating system may store fewer bytes than it is handed, so
// the rest is handed over again until every byte is stored or the write cannot go on.

#include <cstddef>
#include <span>

namespace host::shared {

// What one call stored, and whether the loop ends with it: the medium has no room left, or the
// call failed (the caller keeps its failure).
struct Put {
  std::size_t count = 0;
  bool last = false;
};

// Hands the bytes not yet stored to `put_some` until all are stored or a call is the last;
// returns how many were stored. A call that was interrupted stores 0 and is not the last.
template <class PutSome>
std::size_t write_all(std::span<const char> bytes, PutSome put_some) {
  std::size_t stored = 0;
  while (stored < bytes.size()) {
    const Put put = put_some(bytes.subspan(stored));
    stored += put.count;
    if (put.last) break;
  }
  return stored;
}

}  // namespace host::shared
