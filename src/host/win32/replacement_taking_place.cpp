#include "host/win32/replacement.h"

// The last step of a commit: the closed replacement takes the target's place, by ReplaceFileW
// or by one rename, and only where the name still holds the file opened as the target
// (replacement.h).

#include <aclapi.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "host/win32/ctrl_events.h"
#include "host/win32/errors.h"
#include "host/win32/sharing_waits.h"

namespace host::win32 {
namespace {

// Flushes a directory's entries where Windows lets a directory be flushed (NTFS, and FAT with
// the handle open for adding files, which the run has as it created a file there). A flush
// Windows refuses changes nothing: the replacement has been made, and its bytes were flushed
// before it.
void flush_directory(const std::wstring& directory) {
  const HANDLE h = ::CreateFileW(directory.c_str(), FILE_ADD_FILE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  ReplacementCalls::of_windows().flush(h);
  ::CloseHandle(h);
}

// FileRenameInfoEx and its flags, which Windows 10 (1607) and later know.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Renames the file at `from` to the name `to` in the same directory in one step, replacing
// the file of that name, with the POSIX semantics that replace a file others hold open with
// delete sharing; false with the last error set where Windows or the file system has no such
// rename.
bool posix_rename(const std::wstring& from, std::wstring_view to) {
  const HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::size_t name_bytes = to.size() * sizeof(wchar_t);
  std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  std::memcpy(buffer.data(), &flags, sizeof flags);  // the Flags that share ReplaceIfExists' place
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, to.data(), name_bytes);
  const bool renamed = ::SetFileInformationByHandle(h, kFileRenameInfoEx, buffer.data(),
                                                    static_cast<DWORD>(buffer.size())) != 0;
  const DWORD error = ::GetLastError();
  if (renamed) ReplacementCalls::of_windows().flush(h);
  ::CloseHandle(h);
  ::SetLastError(error);
  return renamed;
}

bool is_unsupported(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_INVALID_PARAMETER;
}

// The errors by which another program (an indexer, a virus scanner, an editor) that holds the
// target or the just-closed replacement for a moment refuses the replacement; each of them
// leaves both files with their own names, so the replacement may be tried again.
bool is_passing_refusal(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// Why a file could not be renamed: a sharing violation when another program holds it open
// without letting it be renamed, access denied otherwise.
DWORD refusal_of(const std::wstring& path) {
  const HANDLE probe =
      ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    return ERROR_ACCESS_DENIED;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION
                                                     : ERROR_ACCESS_DENIED;
}

// Whether the directory holds another name that is the target's but for letter case (a
// case-sensitive directory, or Wine over a Linux one). There a name taken away for a moment
// cannot come back: every opening or move of it then finds the other file.
bool has_case_twin(const std::wstring& directory, std::wstring_view name) {
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool twin = false;
  do {
    const std::wstring_view other = found.cFileName;
    twin = other.size() == name.size() && other != name &&
           ::CompareStringOrdinal(other.data(), static_cast<int>(other.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
  } while (!twin && ::FindNextFileW(search, &found));
  ::FindClose(search);
  return twin;
}

// The access list of the file at `path` and whether it is protected from inheritance; nothing
// where the file keeps none (FAT) or it cannot be read.
struct AccessList {
  std::vector<BYTE> entries;
  bool is_protected = false;
};

std::optional<AccessList> access_list_of(const std::wstring& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &list, nullptr, &descriptor);
  ::CloseHandle(h);
  if (read != ERROR_SUCCESS) return std::nullopt;
  AccessList kept;
  if (list != nullptr) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(list);
    kept.entries.assign(bytes, bytes + list->AclSize);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  kept.is_protected = (control & SE_DACL_PROTECTED) != 0;
  ::LocalFree(descriptor);
  return kept;
}

// Whether the file at `to` has the access list of the file at `from` (or `from` keeps none),
// so that putting it in that file's place by a rename changes nobody's access. (Setting the
// list is no way to make them alike: Wine turns a list it is given into other mode bits.)
bool same_access_list(const std::wstring& from, const std::wstring& to) {
  const std::optional<AccessList> wanted = access_list_of(from);
  if (!wanted) return true;
  const std::optional<AccessList> has = access_list_of(to);
  return has && has->entries == wanted->entries && has->is_protected == wanted->is_protected;
}

}  // namespace

Fault Replacements::replace(const Staged& staged) {
  const std::wstring temp = staged.directory + L"\\" + staged.name;
  const std::wstring old = staged.directory + L"\\" + next_name();
  const ReplacementCalls& windows = ReplacementCalls::of_windows();
  const std::wstring_view name =
      std::wstring_view(staged.target).substr(staged.directory.size() + 1);
  // ReplaceFileW takes the target's name away for a moment, which another spelling of it
  // would then answer to: one rename in its place instead, where that keeps who may use it.
  if (has_case_twin(staged.directory, name)) {
    if (!same_access_list(staged.target, temp)) {
      ::DeleteFileW(temp.c_str());
      return fault_from_error(ERROR_ACCESS_DENIED);
    }
    return rename_into_place(staged, temp);
  }
  DWORD error = ERROR_SUCCESS;
  for (std::size_t attempt = 0;; ++attempt) {
    {
      const CtrlEvents::LastStep step;
      if (!step.allowed()) {
        error = ERROR_OPERATION_ABORTED;
        break;
      }
      if (!holds_the_target(staged.target, staged)) {
        error = ERROR_SHARING_VIOLATION;
        break;
      }
      if (windows.replace_file(staged.target.c_str(), temp.c_str(), old.c_str(), 0, nullptr,
                               nullptr)) {
        return settle(staged, old);
      }
      error = ::GetLastError();
    }
    // Another program that holds a file for a moment is waited for, but not when the console
    // is being closed: the old file then stays, within the time Windows gives.
    if (!is_passing_refusal(error) || attempt == std::size(kSharingWaits) ||
        CtrlEvents::ending_requested()) {
      break;
    }
    windows.sleep(kSharingWaits[attempt]);
  }
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // The old file has its second name and the new one could not take the target's: the old
    // one goes back, and is kept under its second name if even that fails. The new file, which
    // never took the name, is removed either way.
    const CtrlEvents::LastStep step;
    if (!::MoveFileExW(old.c_str(), staged.target.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD reported = refusal_of(temp);
      ::DeleteFileW(temp.c_str());
      return fault_from_error(reported);
    }
  }
  if (is_unsupported(error)) return rename_into_place(staged, temp);
  // A refusal that gives no cause of its own is a sharing violation when another program
  // holds either file, access denied otherwise.
  DWORD reported = error;
  if (error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
      error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    reported = refusal_of(staged.target);
    if (reported != ERROR_SHARING_VIOLATION) reported = refusal_of(temp);
  }
  ::DeleteFileW(temp.c_str());
  return fault_from_error(reported);
}

// One rename, with the POSIX semantics where Windows has them, else one move flushed before it
// returns; then the directory's entry. The target's name holds the old file until the new one
// takes it.
Fault Replacements::rename_into_place(const Staged& staged, const std::wstring& temp) {
  const ReplacementCalls& windows = ReplacementCalls::of_windows();
  const CtrlEvents::LastStep step;
  const std::wstring_view name =
      std::wstring_view(staged.target).substr(staged.directory.size() + 1);
  if (step.allowed() && !holds_the_target(staged.target, staged)) {
    ::DeleteFileW(temp.c_str());
    return fault_from_error(ERROR_SHARING_VIOLATION);
  }
  if (step.allowed() && (posix_rename(temp, name) ||
                         windows.move_file(temp.c_str(), staged.target.c_str(),
                                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
    flush_directory(staged.directory);
    return {};
  }
  const DWORD error = step.allowed() ? ::GetLastError() : ERROR_OPERATION_ABORTED;
  ::DeleteFileW(temp.c_str());
  return fault_from_error(error);
}

bool Replacements::holds_the_target(const std::wstring& path, const Staged& staged) {
  const std::optional<FileIdentity> held = identity_at(path);
  return held && *held == staged.identity;
}

Fault Replacements::settle(const Staged& staged, const std::wstring& old) {
  const std::optional<FileIdentity> moved_aside = identity_at(old);
  if (!moved_aside || *moved_aside == staged.identity) {
    if (moved_aside) ::DeleteFileW(old.c_str());
    flush_directory(staged.directory);
    return {};
  }
  // Another program put its file under the target's name in the instant before the
  // replacement, which moved that file aside: it goes back, in place of the new file, and is
  // kept under its second name if even that fails.
  ::MoveFileExW(old.c_str(), staged.target.c_str(),
                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  flush_directory(staged.directory);
  return fault_from_error(ERROR_ACCESS_DENIED);
}

}  // namespace host::win32
