#include "host/win32/replacement.h"

#include <aclapi.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "host/shared/temporary_name.h"
#include "host/win32/ctrl_events.h"
#include "host/win32/errors.h"
#include "host/win32/sharing_waits.h"

namespace host::win32 {
namespace {

constexpr int kNameAttempts = 16;

const Result<std::optional<Handle>> kInPlace{std::nullopt, {}};

Result<std::optional<Handle>> failed(DWORD error) {
  return {std::nullopt, fault_from_error(error)};
}

// The path of the file open on `h`, every link resolved: "\\?\C:\Dir\Name"; nothing when
// Windows cannot tell it.
std::optional<std::wstring> final_path(HANDLE h) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

// The temporary names are ASCII: each character is its own UTF-16 unit.
std::wstring wide_ascii(std::string_view name) {
  return std::wstring(name.begin(), name.end());
}

// Whether another program holds the file open without letting it be renamed or removed,
// which the replacement must do, even after waiting for it about a second (a virus scanner
// looks at the file the run has just read); or whether this process may not do it at all.
bool renaming_refused(const std::wstring& path) {
  for (std::size_t attempt = 0;; ++attempt) {
    const HANDLE probe =
        ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
      return false;
    }
    if (::GetLastError() != ERROR_SHARING_VIOLATION || attempt == std::size(kSharingWaits) ||
        CtrlEvents::ending_requested()) {
      return true;
    }
    ReplacementCalls::of_windows().sleep(kSharingWaits[attempt]);
  }
}

// The owner of a file, or nothing when its file system keeps none.
std::optional<std::vector<BYTE>> owner_of(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::vector<BYTE>> copy;
  if (owner != nullptr && ::IsValidSid(owner)) {
    const BYTE* bytes = static_cast<const BYTE*>(owner);
    copy.emplace(bytes, bytes + ::GetLengthSid(owner));
  }
  ::LocalFree(descriptor);
  return copy;
}

// The replacement takes the target's attributes and access list, but its owner is whoever
// creates it.
bool same_owner(HANDLE target, HANDLE temp) {
  const std::optional<std::vector<BYTE>> kept = owner_of(target);
  if (!kept) return true;
  const std::optional<std::vector<BYTE>> made = owner_of(temp);
  return made && *made == *kept;
}

// The attributes a replacement keeps of the file it replaces; read-only it cannot be, as the
// file is open for writing.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the replacement the target's attributes and creation time now (ReplaceFileW does so
// too, where it can), so that it is the same file to its readers once it takes the place.
bool copy_attributes(HANDLE target, HANDLE temp) {
  FILE_BASIC_INFO info;
  if (!::GetFileInformationByHandleEx(target, FileBasicInfo, &info, sizeof info)) return false;
  FILE_BASIC_INFO given{};
  given.CreationTime = info.CreationTime;
  given.FileAttributes = info.FileAttributes & kKeptAttributes;
  if (given.FileAttributes == 0) given.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(temp, FileBasicInfo, &given, sizeof given) != 0;
}

// Marks the file to be removed when its last handle closes, or takes the mark off again.
bool set_delete_on_close(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove ? TRUE : FALSE)};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

}  // namespace

Replacements::~Replacements() {
  for (const auto& [replacement, staged] : staged_) discard(handles_.take(replacement), staged);
}

std::wstring Replacements::next_name() {
  while (name_state_ == 0) {
    std::random_device source;
    name_state_ = (std::uint64_t{source()} << 32) | source();
  }
  return wide_ascii(shared::next_temporary_name(name_state_));
}

HANDLE Replacements::create_temp(Staged& staged) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::wstring name = next_name();
    const std::wstring path = staged.directory + L"\\" + name;
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | READ_CONTROL, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      staged.name = std::move(name);
      return h;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

Result<std::optional<Handle>> Replacements::begin(Handle target) {
  const HANDLE file = handles_.get(target);
  if (file == INVALID_HANDLE_VALUE || ::GetFileType(file) != FILE_TYPE_DISK) return kInPlace;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return failed(::GetLastError());
  if (info.nNumberOfLinks != 1 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return kInPlace;
  }
  const std::optional<std::wstring> path = final_path(file);
  if (!path) return kInPlace;
  const std::size_t slash = path->rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 == path->size()) return kInPlace;
  const std::optional<FileIdentity> identity = identity_of(file);
  if (!identity) return kInPlace;
  Staged staged{path->substr(0, slash), {}, *path, *identity};
  // Another run's new or old file, never a target of its own.
  if (shared::is_temporary_name(std::wstring_view(*path).substr(slash + 1))) {
    return failed(ERROR_ACCESS_DENIED);
  }
  // A break that arrives meanwhile ends the run before any line is written: an in-place write
  // would then leave the target cut, the replacement is just removed.
  if (renaming_refused(*path) && !CtrlEvents::ending_requested() && !CtrlEvents::break_pending()) {
    return kInPlace;
  }
  const HANDLE temp = create_temp(staged);
  if (temp == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) return kInPlace;
    return failed(error);
  }
  if (!same_owner(file, temp) || !copy_attributes(file, temp)) {
    discard(temp, staged);
    return kInPlace;
  }
  set_delete_on_close(temp, true);  // where it cannot be marked, abandon removes it by name
  const Handle replacement = handles_.add(temp);
  handles_.set_character(replacement, false);
  staged_[replacement] = std::move(staged);
  return {replacement, {}};
}

Fault Replacements::commit(Handle replacement) {
  auto found = staged_.find(replacement);
  if (found == staged_.end()) return Fault::dos(DosError::invalid_handle);
  const Staged staged = std::move(found->second);
  staged_.erase(found);
  const HANDLE temp = handles_.take(replacement);
  if (!ReplacementCalls::of_windows().flush(temp) || !set_delete_on_close(temp, false)) {
    const DWORD error = ::GetLastError();
    discard(temp, staged);
    return fault_from_error(error);
  }
  if (!::CloseHandle(temp)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW((staged.directory + L"\\" + staged.name).c_str());
    return fault_from_error(error);
  }
  return replace(staged);
}

ReplacementCalls& ReplacementCalls::of_windows() {
  static ReplacementCalls calls;
  return calls;
}

void Replacements::abandon(Handle replacement) {
  auto found = staged_.find(replacement);
  if (found == staged_.end()) return;
  discard(handles_.take(replacement), found->second);
  staged_.erase(found);
}

void Replacements::discard(HANDLE replacement, const Staged& staged) {
  set_delete_on_close(replacement, true);
  ::CloseHandle(replacement);
  ::DeleteFileW((staged.directory + L"\\" + staged.name).c_str());
}

}  // namespace host::win32
