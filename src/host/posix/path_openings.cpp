// The Linux host's openings and creations of files by their path (see posix_host_class.h).
#include "host/posix/posix_host_class.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "host/posix/errors.h"
#include "host/posix/locks.h"
#include "host/posix/metadata.h"
#include "host/posix/retry.h"
#include "host/posix/signals.h"
#include "host/shared/directory_paths.h"

namespace host::posix {
namespace {

// How often a FIFO opened for writing looks again for a reader: the system tells nobody when
// one comes.
constexpr int kReaderLookMs = 50;

Fault missing(const Located& located) {
  switch (located.status) {
    case Located::Status::missing_file:
      return Fault::dos(DosError::file_not_found);
    case Located::Status::missing_directory:
      return Fault::dos(DosError::path_not_found);
    case Located::Status::no_drive:
      return Fault::critical_error(Critical::unknown_unit, false);
    case Located::Status::hindered:
      return fault_from_errno(located.error);
    case Located::Status::found:
      break;
  }
  return {};
}

// Whether the Linux path leads to something other than a directory (the kernel's answer to the
// path with a final slash).
bool leads_to_no_directory(const std::string& path) {
  struct stat info;
  return ::stat((path + "/").c_str(), &info) != 0 && errno == ENOTDIR;
}

}  // namespace

// One walk opens the file: each name as spelled first, a name not there so looked for in
// another letter case in the directory the walk holds (drives.h), and where the walk stops short
// for want of a name, or at a directory it may not search or list, that is the failure
// reported. The path found last is spelled as stored: none of its names is looked for again.
Result<Handle> PosixHost::open_file(std::string_view full_path, Access access) {
  const bool directory_only = shared::names_a_directory(full_path);
  const std::optional<Drives::Spelled> spelled = drives_.spelled(full_path);
  if (!spelled) return {-1, missing(Located{Located::Status::no_drive, {}, 0})};
  NameFinding finding;
  finding.exact = spelled->found ? kEveryNameExact : spelled->exact;
  Result<Handle> result = open_path(full_path, spelled->path, access, directory_only, finding);
  if (result.ok()) {
    drives_.remember(full_path, finding.path());
    return result;
  }
  const Located& stopped = finding.stopped;
  if (stopped.status == Located::Status::found) return result;
  if (!stopped.path.empty()) note_reached(stopped.path);
  // Whether the name is there is no answer for one who chose it and may not search its way.
  if (!stopped.path.empty() && refuses_way(stopped.path)) return {-1, refused()};
  return {-1, missing(stopped)};
}

// The walk opens the device as a path only.
bool PosixHost::refuses_device(const std::string& path, int access) {
  if (steerers_.empty()) return false;
  Steering steering = steered();
  struct stat info {};
  const int fd = open_walking(path, O_PATH | access, opening_rule_, steering, info);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  if (errno != EWOULDBLOCK) return false;
  note_refusal(path, steering);
  return true;
}

bool PosixHost::refuses_way(const std::string& path) {
  if (steerers_.empty()) return false;
  Way way;
  way.steering = steered();
  way.rule = &opening_rule_;
  if (open_way(path, way) || errno != EWOULDBLOCK) return false;
  note_refusal(path, way.steering);
  return true;
}

// O_NONBLOCK keeps the open itself from waiting on a FIFO or a line without carrier; it means
// nothing to a regular file. Other kinds keep it for reading, where read_waiting does the
// waiting, and lose it for writing.
Result<Handle> PosixHost::open_path(std::string_view full_path, const std::string& spelled,
                                    Access access, bool directory_only, NameFinding& finding) {
  note_reached(spelled);
  if (directory_only && leads_to_no_directory(spelled)) {
    return {-1, shared::no_directory_there()};
  }
  struct stat info {};
  Steering steering = steered();
  const Result<int> found = access == Access::read_only
                                ? open_for_reading(spelled, steering, info, finding)
                                : open_for_writing(spelled, steering, info, finding);
  if (!found.ok()) return {-1, found.fault};
  const int fd = found.value;
  const int error = errno;
  // The file found, each name as stored; where a refusal ended the walk before the names after
  // it, where the full path lies.
  std::string path = finding.refused_on_way ? drives_.locate(full_path).path : finding.path();
  if (path != spelled) note_reached(path);
  if (fd < 0) {
    if (error == EWOULDBLOCK) note_refusal(path, steering);
    return {-1, fault_from_errno(error)};
  }
  if (directory_only && !S_ISDIR(info.st_mode)) {  // it changed since it was looked at
    replacements_.forget(fd);
    ::close(fd);
    return {-1, shared::no_directory_there()};
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    note_failure("a directory, not a file");
    return {-1, Fault::dos(DosError::access_denied)};
  }
  if (access == Access::read_only && S_ISREG(info.st_mode) && !begin_reading(fd, info)) {
    ::close(fd);
    return {-1, cut_short()};
  }
  if (!S_ISREG(info.st_mode) && access == Access::write_only) ::fcntl(fd, F_SETFL, 0);
  character_handles_.set(fd, is_character_mode(info.st_mode));
  if (S_ISCHR(info.st_mode)) console_devices_.note_opened(fd);
  steering_[fd] = std::move(steering);
  witnesses_.opened(fd, identity_of(info), access == Access::read_only ? &path : nullptr);
  remember_path(fd, std::move(path));
  return {fd, {}};
}

// The read path: the file found one name at a time from the top; -1 with errno set.
Result<int> PosixHost::open_for_reading(const std::string& path, Steering& steering,
                                        struct stat& info, NameFinding& finding) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  Way way;
  way.steering = std::move(steering);
  way.rule = &opening_rule_;
  way.finding = &finding;
  int fd = -1;
  if (open_way(path, way, &known_way_)) {
    fd = open_last(way, kFlags, opening_rule_, info);
    if (fd < 0 && find_in_any_case(way, errno, info)) {
      fd = open_last(way, kFlags, opening_rule_, info);
    }
  }
  const int error = errno;
  steering = std::move(way.steering);
  errno = error;
  return {fd, {}};
}

// The write path: a file opened for writing may be replaced as a whole, so it is opened through
// its directory. A FIFO without a reader refuses an opening that does not wait; this one waits
// for a reader as a waiting opening would, and a break request cuts the wait short.
Result<int> PosixHost::open_for_writing(const std::string& path, Steering& steering,
                                        struct stat& info, NameFinding& finding) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  FileIdentity identity;
  for (;;) {
    const int fd = replacements_.open_target(path, kFlags, identity, steering, opening_rule_,
                                             &known_way_, &finding);
    info.st_mode = identity.mode;
    info.st_dev = identity.device;
    info.st_ino = identity.inode;
    if (fd >= 0 || errno != ENXIO) return {fd, {}};
    const std::optional<FileIdentity> fifo = fifo_found(path, identity);
    if (!fifo) {
      errno = ENXIO;
      return {fd, {}};
    }
    if (!witnesses_.read_there(path, *fifo)) {
      note_failure(path + " is a pipe now, not the file read there");
      errno = EWOULDBLOCK;
      return {-1, {}};
    }
    if (Signals::wait_for(-1, 0, kReaderLookMs) == WaitEnd::cut_short) return {-1, cut_short()};
  }
}

// The pipe that an opening for writing found without a reader: as the walk saw it, else as the
// path leads to it now.
std::optional<FileIdentity> PosixHost::fifo_found(const std::string& path,
                                                  const FileIdentity& found) {
  if (found.mode != 0) return S_ISFIFO(found.mode) ? std::optional{found} : std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
  return identity_of(info);
}

// A new file is made only in the directory that the path leads to, exclusively and without
// following a link: a name that appears there meanwhile is neither followed nor emptied.
Result<Handle> PosixHost::create_file(std::string_view full_path,
                                      std::optional<Handle> in_place_of) {
  if (shared::names_a_directory(full_path)) return {-1, shared::no_directory_there()};
  Located located = drives_.locate(full_path);
  note_reached(located.path);
  if (located.status == Located::Status::missing_directory ||
      located.status == Located::Status::no_drive || located.status == Located::Status::hindered) {
    return {-1, missing(located)};
  }
  Way way;
  way.steering = steered();
  way.rule = &opening_rule_;
  if (!open_way(located.path, way, &known_way_)) {
    const int error = errno;
    if (error == EWOULDBLOCK) note_refusal(located.path, way.steering);
    return {-1, fault_from_errno(error)};
  }
  const mode_t bits = in_place_of ? bits_in_place_of(*in_place_of, way.directory.get()) : 0666;
  const int fd = again([&] {
    return ::openat(way.directory.get(), way.name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, bits);
  });
  if (fd < 0) {
    const int error = errno;
    // Something took the name since it was found missing: it is not this run's to open.
    if (error == EEXIST) {
      return {-1, refused()};
    }
    return {-1, fault_from_errno(error)};
  }
  if (in_place_of) keep_to_owner_if_unforeseen(fd, *in_place_of);
  steering_[fd] = std::move(way.steering);
  remember_path(fd, std::move(located.path));
  return {fd, {}};
}

}  // namespace host::posix
