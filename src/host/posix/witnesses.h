#pragma once
// The witnesses of files the run opened by a path (Host::witness), and what the host keeps to
// answer same_file: which file each handle opened by a path, and each witness, is on, and the
// path a file was read by. The file on an open descriptor never changes, so two of them are
// compared without asking the system again.

#include <map>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/posix/file_identity.h"

namespace host::posix {

class Witnesses {
 public:
  // A file opened by its path on `fd`; `read_by`, for one opened for reading, that path.
  void opened(int fd, const FileIdentity& identity, const std::string* read_by);
  // A witness of the file open on `fd`: a path-only descriptor on the file itself (through
  // /proc), which holds the file but is no reader of a pipe and takes part in no lock. Without
  // /proc, a duplicate of the descriptor serves, its shared lock given up (the reading is over);
  // a pipe then has no witness that would not count as its reader, and gets none (a sharing
  // violation).
  Result<int> witness(int fd);
  // Which file the opening of `fd` (or the file it witnesses) found; nothing when unknown.
  std::optional<FileIdentity> identity(int fd) const {
    const auto known = identities_.find(fd);
    if (known == identities_.end()) return std::nullopt;
    return known->second;
  }
  // Whether `a` and `b` are on one file: by what their openings found, else by their status.
  bool same_file(int a, int b) const;
  // Whether waiting for a reader of the pipe `fifo` at `path` can lead to the file the run read
  // there: yes when the run read nothing there or read that very pipe.
  bool read_there(const std::string& path, const FileIdentity& fifo) const;
  // `fd` is closed.
  void forget(int fd);

 private:
  std::map<int, FileIdentity> identities_;
  std::map<int, std::string> reading_paths_;    // of each file opened for reading
  std::map<int, std::string> witnessed_paths_;  // of each witness's file
};

}  // namespace host::posix
