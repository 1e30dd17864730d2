#pragma once
// What the Windows host tests share: how a fault reads in a message, a drive letter that does
// not exist, and whether the tests run under Wine.

#include <windows.h>

#include <ostream>
#include <string>

#include "host/host.h"

namespace win32_test {

inline std::string describe(const host::Fault& fault) {
  switch (fault.kind) {
    case host::Fault::Kind::none:
      return "no fault";
    case host::Fault::Kind::error:
      return "DOS error " + std::to_string(static_cast<int>(fault.error)) + ", cause " +
             std::to_string(static_cast<int>(fault.cause));
    case host::Fault::Kind::critical:
      return "critical condition " + std::to_string(static_cast<int>(fault.critical));
    case host::Fault::Kind::timeout:
      return "timeout";
    case host::Fault::Kind::overflow:
      return "overflow";
    case host::Fault::Kind::full:
      return "full medium";
    case host::Fault::Kind::cut_short:
      return "wait cut short";
  }
  return "?";
}

// The first drive letter that Windows has no drive for.
inline char missing_drive() {
  const DWORD drives = ::GetLogicalDrives();
  for (char letter = 'D'; letter <= 'Y'; ++letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) return letter;
  }
  return '\0';
}

// Wine shows most of Windows but not all of it; a test of what it does not show skips there.
inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace win32_test
