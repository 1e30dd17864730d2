#pragma once
// Whole replacement of a rewritten file on Windows. The new bytes go to a temporary file
// created beside the target (host/shared/temporary_name.h), which is marked for deletion
// until it is committed, so that a process that dies meanwhile leaves nothing behind. The
// commit flushes it and puts it in the target's place with ReplaceFileW, which gives it the
// target's attributes, access control list, creation time, short name and streams; the old
// file is kept under a second temporary name until the new one is in place, so that the
// target's name holds either the old file or the complete new one. Another program that holds
// either file for a moment (an indexer, a virus scanner) is waited for, about a second at
// most. After the replacement the directory's entries are flushed where Windows allows it.
// Where the file system cannot replace files, or where another name in the directory is the
// target's but for letter case (which would answer to the target's name while ReplaceFileW has
// taken it away), one rename with the POSIX semantics does it, or, where Windows has none, one
// MoveFileExW with write-through; in the second case only where the new file has the target's
// access list (else the commit fails and the target stays as it was).
//
// Only the file opened as the target is replaced: when another program (an editor that saves
// by renaming, a second run) has put a file of its own under the target's name meanwhile, that
// file is left as it is, or put back where it was just moved aside, and the commit fails.
//
// A file is written in place instead when a whole replacement would change what the path is
// or who may use it: not a file on a disk, more than one hard link, a reparse point of its own,
// a directory in which no file can be created, a file that another program holds open without
// letting it be renamed (after a wait of about a second for it), an owner or attributes that the
// new file would not have.

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/win32/file_identity.h"
#include "host/win32/handles.h"

namespace host::win32 {

// The Windows calls by which a replacement takes the target's place, and the wait between its
// attempts: Windows' own, or a test's that stands between the host and Windows (another
// program opening a file at the worst moment, a file system that cannot replace files).
struct ReplacementCalls {
  decltype(&::ReplaceFileW) replace_file = ::ReplaceFileW;
  decltype(&::MoveFileExW) move_file = ::MoveFileExW;
  decltype(&::FlushFileBuffers) flush = ::FlushFileBuffers;
  decltype(&::Sleep) sleep = ::Sleep;

  static ReplacementCalls& of_windows();
};

class Replacements {
 public:
  explicit Replacements(HandleTable& handles) : handles_(handles) {}
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;
  ~Replacements();

  // Creates the replacement for the file open on `target`; nothing when the file is to be
  // written in place.
  Result<std::optional<Handle>> begin(Handle target);
  // Flushes the replacement, puts it in the target's place and flushes the directory where
  // Windows allows it. Any failure before the target is replaced leaves it as it was and
  // removes the replacement; a failure after it (the flush of the directory) is none, as the
  // target has been replaced. Closes the replacement either way.
  Fault commit(Handle replacement);
  // Closes and removes the replacement; the target stays as it was.
  void abandon(Handle replacement);

 private:
  struct Staged {
    std::wstring directory;  // the target's directory, "\\?\C:\Dir"
    std::wstring name;       // the replacement's name in it
    std::wstring target;     // the target's whole path
    FileIdentity identity;   // the file that was opened as the target
  };

  // A fresh temporary name (host/shared/temporary_name.h).
  std::wstring next_name();
  // Creates the replacement in the staged directory; INVALID_HANDLE_VALUE with the last error
  // set when it cannot be created.
  HANDLE create_temp(Staged& staged);
  // Puts the closed replacement in the target's place (replacement_taking_place.cpp, with
  // rename_into_place, holds_the_target and settle).
  Fault replace(const Staged& staged);
  // Puts the closed replacement in the target's place by one rename, without taking the
  // target's name away first.
  Fault rename_into_place(const Staged& staged, const std::wstring& temp);
  // Whether the path names the file that was opened as the target.
  static bool holds_the_target(const std::wstring& path, const Staged& staged);
  // After ReplaceFileW: removes the old file, now under its second name `old`, when it is the
  // file opened as the target; otherwise puts that file back and fails.
  Fault settle(const Staged& staged, const std::wstring& old);
  void discard(HANDLE replacement, const Staged& staged);

  HandleTable& handles_;
  std::map<Handle, Staged> staged_;
  std::uint64_t name_state_ = 0;
};

}  // namespace host::win32
