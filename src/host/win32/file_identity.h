#pragma once
// Which file a handle or a name holds: its volume and its number on that volume, the same for
// every name and handle of one file. A run checks by it that a name still holds the file it
// read, so that a file another program put in its place (an editor that saves by renaming, a
// second run) is neither overwritten with lines read from the old one nor removed.

#include <windows.h>

#include <optional>
#include <string>

namespace host::win32 {

struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open on `h`; nothing when Windows cannot tell it.
std::optional<FileIdentity> identity_of(HANDLE h);
// Whether two handles that have no identity are on one pipe or device. A pipe: when both are on
// one kernel object, as CompareObjectHandles tells where Windows has it (Windows 10 and later),
// and never where it has not. A character device: whenever both are character devices, as
// Windows tells no device from another by a handle (a handle of the console opened for writing
// only cannot even be asked whether it is the console's).
bool same_device(HANDLE a, HANDLE b);
// The identity of the file a full Windows path names now, links not followed; nothing when
// there is none or Windows cannot tell it.
std::optional<FileIdentity> identity_at(const std::wstring& path);

}  // namespace host::win32
