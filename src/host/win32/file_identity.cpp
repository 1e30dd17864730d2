/*
 * Tells whether handles and paths lead to the same file, by volume serial number and file index,
 * and compares pipes and character devices, which have no such identity, by other means. A path is
 * opened briefly and then identified through its handle.
 */
#include "host/win32/file_identity.h"

namespace host::win32 {

std::optional<FileIdentity> identity_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool same_device(HANDLE a, HANDLE b) {
  const DWORD type = ::GetFileType(a);
  // Disk files are turned away here even when both handles are on one file; identity_of is the way
  // to compare those.
  if (type != ::GetFileType(b) || type == FILE_TYPE_DISK || type == FILE_TYPE_UNKNOWN) return false;
  if (type == FILE_TYPE_CHAR) return true;
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  // Looked up once, at the first pair of pipes, and kept; a null result makes every later pair of
  // pipes count as different.
  static const Compare compare = [] {
    const HMODULE module = ::GetModuleHandleW(L"kernelbase.dll");
    const FARPROC found =
        module == nullptr ? nullptr : ::GetProcAddress(module, "CompareObjectHandles");
    return reinterpret_cast<Compare>(reinterpret_cast<void (*)()>(found));
  }();
  return compare != nullptr && compare(a, b) != 0;
}

std::optional<FileIdentity> identity_at(const std::wstring& path) {
  // No access right asked and every sharing allowed: no other program's opening refuses it.
  const HANDLE h = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileIdentity> identity = identity_of(h);
  ::CloseHandle(h);
  return identity;
}

}  // namespace host::win32
