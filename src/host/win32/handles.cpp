#include "host/win32/handles.h"

namespace host::win32 {

HandleTable::~HandleTable() {
  for (Entry& e : entries_) {
    if (e.native != INVALID_HANDLE_VALUE) ::CloseHandle(e.native);
  }
}

Handle HandleTable::add(HANDLE native) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].native == INVALID_HANDLE_VALUE) {
      entries_[i] = Entry{native, {}};
      return kFirst + static_cast<Handle>(i);
    }
  }
  entries_.push_back(Entry{native, {}});
  return kFirst + static_cast<Handle>(entries_.size() - 1);
}

HandleTable::Entry* HandleTable::entry(Handle h) {
  if (h < kFirst || static_cast<std::size_t>(h - kFirst) >= entries_.size()) return nullptr;
  Entry& e = entries_[static_cast<std::size_t>(h - kFirst)];
  return e.native == INVALID_HANDLE_VALUE ? nullptr : &e;
}

const HandleTable::Entry* HandleTable::entry(Handle h) const {
  return const_cast<HandleTable*>(this)->entry(h);
}

HANDLE HandleTable::get(Handle h) const {
  if (h == kStdIn) return ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == kStdOut) return ::GetStdHandle(STD_OUTPUT_HANDLE);
  const Entry* e = entry(h);
  return e == nullptr ? INVALID_HANDLE_VALUE : e->native;
}

HANDLE HandleTable::take(Handle h) {
  Entry* e = entry(h);
  if (e == nullptr) return INVALID_HANDLE_VALUE;
  const HANDLE native = e->native;
  *e = Entry{};
  return native;
}

void HandleTable::set_character(Handle h, bool character) {
  if (Entry* e = entry(h)) e->character = character;
}

std::optional<bool> HandleTable::character(Handle h) const {
  const Entry* e = entry(h);
  return e == nullptr ? std::nullopt : e->character;
}

}  // namespace host::win32
