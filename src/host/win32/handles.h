#pragma once
// The numbers the system knows its open files by, each standing for a Windows handle. 0 and 1
// stand for standard input and output; every other number is given out here, from 5 up, and
// names the handle until it is taken back.

#include <windows.h>

#include <optional>
#include <vector>

#include "host/host.h"
#include "host/shared/character_kinds.h"

namespace host::win32 {

class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;
  // Closes every handle still held.
  ~HandleTable();

  // A number for `native`, which the table holds from now on.
  Handle add(HANDLE native);
  // The Windows handle a number stands for; INVALID_HANDLE_VALUE when it stands for none.
  HANDLE get(Handle h) const;
  // Gives the Windows handle back to the caller, who closes it; the number is free again.
  HANDLE take(Handle h);

  // What open learned of the handle's kind, so that no further call asks Windows again.
  void set_character(Handle h, bool character);
  std::optional<bool> character(Handle h) const;

 private:
  static constexpr Handle kFirst = 5;
  bool holds(Handle h) const;

  std::vector<HANDLE> entries_;  // entries_[i] is number kFirst + i; INVALID_HANDLE_VALUE: free
  shared::CharacterKinds kinds_;
};

}  // namespace host::win32
