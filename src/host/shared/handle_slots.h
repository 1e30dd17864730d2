#pragma once
// What a host keeps of the handles it gave out for one kind of device: a fixed number of slots,
// each a handle (-1 while the slot is free) with what goes with it, and the list of files opened
// by name that the host reads as such a device.

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "host/host.h"

namespace host::shared {

// `Slot` is a struct whose member `handle` is -1 while the slot is free.
template <typename Slot, std::size_t N>
class HandleSlots {
 public:
  bool owns(Handle h) const {
    return h >= 0 && std::any_of(slots_.begin(), slots_.end(),
                                 [h](const Slot& slot) { return slot.handle == h; });
  }

  // The slot that holds `h`; nullptr when none does.
  Slot* slot_of(Handle h) {
    for (Slot& slot : slots_) {
      if (slot.handle == h) return &slot;
    }
    return nullptr;
  }

  Slot* free_slot() { return slot_of(-1); }

 private:
  std::array<Slot, N> slots_{};
};

class HandleList {
 public:
  void add(Handle h) { handles_.push_back(h); }
  bool contains(Handle h) const {
    return std::find(handles_.begin(), handles_.end(), h) != handles_.end();
  }
  void remove(Handle h) { std::erase(handles_, h); }

 private:
  std::vector<Handle> handles_;
};

}  // namespace host::shared
