/*
 * Keeps Windows handles in a vector, where the index plus 5 is the number given out and
 * INVALID_HANDLE_VALUE marks a free slot. The table owns what add receives until take hands it
 * back.
 */
#include "host/win32/handles.h"

namespace host::win32 {

HandleTable::~HandleTable() {
  for (HANDLE native : entries_) {
    if (native != INVALID_HANDLE_VALUE) ::CloseHandle(native);
  }
}

Handle HandleTable::add(HANDLE native) {
  // The lowest free slot is reused first: with 5, 6 and 7 in use, taking 6 makes the next add
  // return 6.
  std::size_t i = 0;
  while (i < entries_.size() && entries_[i] != INVALID_HANDLE_VALUE) ++i;
  if (i == entries_.size()) entries_.push_back(INVALID_HANDLE_VALUE);
  entries_[i] = native;
  const Handle number = kFirst + static_cast<Handle>(i);
  kinds_.forget(number);
  return number;
}

bool HandleTable::holds(Handle h) const {
  return h >= kFirst && static_cast<std::size_t>(h - kFirst) < entries_.size() &&
         entries_[static_cast<std::size_t>(h - kFirst)] != INVALID_HANDLE_VALUE;
}

HANDLE HandleTable::get(Handle h) const {
  // Standard handles are asked for on each call and never stored, so take refuses them and the
  // destructor leaves them open.
  if (h == kStdIn) return ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == kStdOut) return ::GetStdHandle(STD_OUTPUT_HANDLE);
  return holds(h) ? entries_[static_cast<std::size_t>(h - kFirst)] : INVALID_HANDLE_VALUE;
}

HANDLE HandleTable::take(Handle h) {
  if (!holds(h)) return INVALID_HANDLE_VALUE;
  const HANDLE native = entries_[static_cast<std::size_t>(h - kFirst)];
  entries_[static_cast<std::size_t>(h - kFirst)] = INVALID_HANDLE_VALUE;
  kinds_.forget(h);
  return native;
}

void HandleTable::set_character(Handle h, bool character) {
  if (holds(h)) kinds_.set(h, character);
}

std::optional<bool> HandleTable::character(Handle h) const {
  return holds(h) ? kinds_.get(h) : std::nullopt;
}

}  // namespace host::win32
