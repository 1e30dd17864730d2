/*
 * Answers the requests of a host from maps and scripted values held in memory, and keeps a list of
 * those requests for a test to inspect. Most operations work in the same order: find the handle,
 * record the request, ask whether a scripted fault is due, and only then touch the simulated
 * files. Recording has to come first, because the fault rules count the recorded requests. Open
 * handles refer to files by path, so the data lives in one shared table and a change through one
 * handle is seen through the others. Key events have a small state of their own that tells polls
 * between steps from waits during a pause.
 */
#include "support/sim_host.h"

#include <cctype>
#include <stdexcept>

namespace sim {

using host::DosError;
using host::Fault;
using host::Handle;
using host::Result;

// Drive C is the only one that exists at first; a test adds a drive through current_directories
// and its directories through directories, since open looks at both.
SimHost::SimHost() {
  directories = {"C:\\", "C:\\WORK"};
  current_directories = {{'C', "WORK"}};
}

// Only the bytes are replaced: a file already at the path keeps its id and its flags. The
// directory is not added, and open refuses a file whose parent is not listed.
void SimHost::add_file(const std::string& full_path, std::string bytes) {
  files[full_path].bytes = std::move(bytes);
}

// Looks the path up with find, so that asking for a missing file throws and does not add an empty
// one.
const std::string& SimHost::bytes_of(const std::string& full_path) const {
  auto found = files.find(full_path);
  if (found == files.end()) throw std::out_of_range("no file " + full_path);
  return found->second.bytes;
}

std::vector<Request> SimHost::requests_of(Op op) const {
  std::vector<Request> of;
  for (const Request& r : requests) {
    if (r.op == op) of.push_back(r);
  }
  return of;
}

// The callback runs after the request is listed and before the operation looks for a fault, so it
// can still change the script for this very request. The reference it gets points into the list
// and holds only until another request is added.
void SimHost::record(Op op, std::string path, Handle handle, std::size_t size) {
  requests.push_back({op, std::move(path), handle, size});
  if (on_request) on_request(requests.back());
}

// Counts the requests so far that match the rule, the current one included. A rule for write with
// nth 2 and no path sees 1 at the first write and stays quiet, sees 2 at the second and fires, and
// sees 3 at the third. With a path, only requests on that path count. The first rule that is due
// wins.
const FaultRule* SimHost::scripted(Op op, const std::string& path) {
  for (const FaultRule& rule : faults) {
    if (rule.op != op) continue;
    if (!rule.path.empty() && rule.path != path) continue;
    int seen = 0;
    for (const Request& r : requests) {
      if (r.op == op && (rule.path.empty() || r.path == rule.path)) ++seen;
    }
    if (seen == rule.nth) return &rule;
  }
  return nullptr;
}

// "C:\WORK\A.TXT" gives "C:\WORK", and "C:\A.TXT" gives "C:" and then "C:\". A path without a
// separator gives an empty parent, which open and create look up like any other.
std::string SimHost::parent_of(const std::string& full_path) const {
  const std::size_t last = full_path.find_last_of("\\/");
  if (last == std::string::npos) return {};
  std::string parent = full_path.substr(0, last);
  if (parent.size() == 2) parent += '\\';  // "C:" is the root "C:\"
  // Directories are kept with backslashes.
  for (char& c : parent) {
    if (c == '/') c = '\\';
  }
  return parent;
}

// Numbers only go up and are not reused, so a closed handle stays unknown and later use of it is
// noticed.
Handle SimHost::new_handle(OpenFile file) {
  const Handle h = next_handle_++;
  handles_[h] = std::move(file);
  return h;
}

void SimHost::set_break_checking(bool on) {
  // The size field carries the new setting, 1 for on and 0 for off.
  record(Op::set_break_checking, {}, -1, on ? 1 : 0);
  break_checking_on = on;
}

Result<Handle> SimHost::open(std::string_view full_path, host::Access access) {
  std::string path{full_path};
  record(Op::open, path, -1, 0);
  if (const FaultRule* rule = scripted(Op::open, path)) return {-1, rule->fault};
  // The drive is checked before the directory; otherwise a missing drive would be reported as a
  // path not found and not as a critical error. The letter must match in case.
  if (current_directories.count(path.empty() ? '\0' : path[0]) == 0) {
    return {-1, Fault::critical_error(host::Critical::unknown_unit, false)};
  }
  if (directories.count(parent_of(path)) == 0) return {-1, Fault::dos(DosError::path_not_found)};
  if (directories.count(path) != 0) return {-1, Fault::dos(DosError::access_denied)};
  auto found = files.find(path);
  if (found == files.end()) return {-1, Fault::dos(DosError::file_not_found)};
  const bool writing = access == host::Access::write_only;
  if (writing && found->second.read_only) return {-1, Fault::dos(DosError::access_denied)};
  // The rule is asked last, about a file that could otherwise be opened. A path without an entry
  // gets a default steering, and whether the file is regular is taken from the file itself,
  // whatever the script lists.
  if (opening_rule_) {
    auto steered = steering_of.find(path);
    host::Steering steering = steered == steering_of.end() ? host::Steering{} : steered->second;
    steering.regular = !found->second.character_device;
    if (!opening_rule_(steering)) {
      return {-1, Fault::dos(DosError::access_denied, host::ErrorCause::sharing_violation)};
    }
  }
  return {new_handle({path, 0, writing, {}, found->second.id}), {}};
}

Result<Handle> SimHost::create(std::string_view full_path, std::optional<Handle>) {
  std::string path{full_path};
  record(Op::create, path, -1, 0);
  if (const FaultRule* rule = scripted(Op::create, path)) return {-1, rule->fault};
  if (directories.count(parent_of(path)) == 0) return {-1, Fault::dos(DosError::path_not_found)};
  // Adds the file when it is missing. An existing one is emptied in place and keeps its id, so
  // handles opened on it earlier still count as the same file.
  File& file = files[path];
  if (file.read_only) return {-1, Fault::dos(DosError::access_denied)};
  file.bytes.clear();
  return {new_handle({path, 0, true, {}, file.id}), {}};
}

// A witness is one more handle on the file, which no request records.
Result<Handle> SimHost::witness(Handle h) {
  auto open_file = handles_.find(h);
  if (open_file == handles_.end()) return {-1, Fault::dos(DosError::invalid_handle)};
  // The copy takes over the file id and the current position; from then on the two handles move
  // separately.
  OpenFile kept = open_file->second;
  kept.writing = false;
  kept.witness = true;
  return {new_handle(std::move(kept)), {}};
}

bool SimHost::same_file(Handle a, Handle b) {
  auto first = handles_.find(a);
  auto second = handles_.find(b);
  return first != handles_.end() && second != handles_.end() &&
         first->second.file_id == second->second.file_id;
}

// No answer means an unknown handle or a path listed in steering_unknown; a path that is merely
// unlisted gets the default steering.
std::optional<host::Steering> SimHost::steering(Handle h) {
  auto open_file = handles_.find(h);
  if (open_file == handles_.end()) return std::nullopt;
  if (steering_unknown.count(open_file->second.path) != 0) return std::nullopt;
  auto found = steering_of.find(open_file->second.path);
  return found == steering_of.end() ? host::Steering{} : found->second;
}

Result<std::size_t> SimHost::read(Handle h, std::span<char> buffer) {
  auto open_file = handles_.find(h);
  const std::string path = open_file == handles_.end() ? std::string() : open_file->second.path;
  record(Op::read, path, h, buffer.size());
  // Faults come before the handle check, so a rule without a path can also fail a read on a handle
  // that is not in the table.
  if (const FaultRule* rule = scripted(Op::read, path)) return {0, rule->fault};
  if (open_file == handles_.end()) return {0, Fault::dos(DosError::invalid_handle)};
  File& file = files[path];
  if (file.character_device) {
    // A serial port has no end of data: with nothing left its wait is cut short.
    if (file.bytes.empty() && path.rfind("COM", 0) == 0) {
      return {0, Fault::of_kind(Fault::Kind::cut_short)};
    }
    // A device has no position: what is read is gone. From "abcdef" a buffer of 4 takes "abcd",
    // the next read takes "ef", and a further one returns 0 bytes.
    const std::size_t n = std::min(buffer.size(), file.bytes.size());
    file.bytes.copy(buffer.data(), n);
    file.bytes.erase(0, n);
    return {n, {}};
  }
  std::size_t& position = open_file->second.position;
  // The position can lie past the end when another handle has shortened the file, and the unsigned
  // subtraction would then wrap. A file of 600 bytes read with a buffer of 512 gives 512, then 88,
  // then 0.
  const std::size_t n =
      position >= file.bytes.size() ? 0 : std::min(buffer.size(), file.bytes.size() - position);
  file.bytes.copy(buffer.data(), n, position);
  position += n;
  return {n, {}};
}

Result<std::size_t> SimHost::write(Handle h, std::span<const char> bytes) {
  auto open_file = handles_.find(h);
  const std::string path = open_file == handles_.end() ? std::string() : open_file->second.path;
  record(Op::write, path, h, bytes.size());
  std::size_t stored = bytes.size();
  if (const FaultRule* rule = scripted(Op::write, path)) {
    // A rule with a stored count makes a short write that reports no fault; its fault is ignored.
    // The count must not exceed the bytes handed over, as it is the length copied from them.
    if (!rule->stored) return {0, rule->fault};
    stored = *rule->stored;
  }
  if (h == host::kStdOut) {
    output.append(bytes.data(), stored);  // the console device writes to standard output
    return {stored, {}};
  }
  if (open_file == handles_.end()) return {0, Fault::dos(DosError::invalid_handle)};
  File& file = files[path];
  if (file.character_device) {
    file.written.append(bytes.data(), stored);
    return {stored, {}};
  }
  std::size_t& position = open_file->second.position;
  // A write of zero bytes sets the file's length to the position, as in DOS: at position 512 a
  // file of 600 bytes is cut to 512.
  if (bytes.empty()) {
    file.bytes.resize(position);
    return {0, {}};
  }
  // The file grows first because replace throws when the position is past the end. At position
  // 512, storing 200 bytes makes a file of 600 bytes 712 long, while storing 50 leaves its length
  // alone.
  if (file.bytes.size() < position + stored) file.bytes.resize(position + stored);
  file.bytes.replace(position, stored, bytes.data(), stored);
  position += stored;
  return {stored, {}};
}

Fault SimHost::close(Handle h) {
  auto open_file = handles_.find(h);
  if (open_file != handles_.end() && open_file->second.witness) {
    handles_.erase(open_file);
    return {};
  }
  const std::string path = open_file == handles_.end() ? std::string() : open_file->second.path;
  record(Op::close, path, h, 0);
  // The handle is released even when a scripted fault makes the close fail, so open_handles does
  // not count it any more.
  if (open_file != handles_.end()) handles_.erase(open_file);
  if (const FaultRule* rule = scripted(Op::close, path)) return rule->fault;
  return {};
}

host::DeviceInfo SimHost::device_info(Handle h) {
  record(Op::device_info, {}, h, 0);
  host::DeviceInfo info;
  if (h == host::kStdIn) {
    info.character_device = stdin_console;
    info.console_input = stdin_console;
    return info;
  }
  if (h == host::kStdOut) {
    info.character_device = stdout_console;
    info.console_output = stdout_console;
    return info;
  }
  auto open_file = handles_.find(h);
  if (open_file != handles_.end()) {
    info.character_device = files[open_file->second.path].character_device;
  }
  return info;
}

host::Fault SimHost::set_raw(Handle h) {
  auto open_file = handles_.find(h);
  const std::string path = open_file == handles_.end() ? std::string() : open_file->second.path;
  record(Op::set_raw, path, h, 0);
  if (const FaultRule* rule = scripted(Op::set_raw, path)) return rule->fault;
  return {};
}

std::optional<std::string> SimHost::current_directory(char d) {
  auto found = current_directories.find(d);
  if (found == current_directories.end()) return std::nullopt;
  return found->second;
}

bool SimHost::holds_entry(std::string_view directory_full_path, std::string_view name) {
  std::string wanted{directory_full_path};
  // The root "C:\" already ends in a backslash and "C:\WORK" does not; both must give a full path
  // with a single separator.
  if (wanted.empty() || wanted.back() != '\\') wanted += '\\';
  wanted += name;
  const auto same = [&](std::string_view path) {
    if (path.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      // The cast is needed because toupper is undefined for negative values, which a plain char
      // above 127 can have.
      if (std::toupper(static_cast<unsigned char>(path[i])) !=
          std::toupper(static_cast<unsigned char>(wanted[i]))) {
        return false;
      }
    }
    return true;
  };
  for (const auto& [path, file] : files) {
    if (same(path)) return true;
  }
  for (const std::string& directory : directories) {
    if (same(directory)) return true;
  }
  return false;
}

// A replacement is a file of its own beside the target, "<target>.~NEW<n>"; committing flushes
// it and then moves its bytes over the target's. A commit that fails at any point (the commit
// itself, its flush or its rename) removes the replacement and leaves the target as it was.
Result<std::optional<Handle>> SimHost::begin_replacement(Handle target) {
  auto open_file = handles_.find(target);
  const std::string path = open_file == handles_.end() ? std::string() : open_file->second.path;
  record(Op::begin_replacement, path, target, 0);
  if (const FaultRule* rule = scripted(Op::begin_replacement, path)) return {{}, rule->fault};
  // No handle together with no fault means that the host offers no replacement, which is different
  // from a failed request.
  if (!guarded || open_file == handles_.end()) return {std::nullopt, {}};
  // The counter gives each replacement its own name, such as "TARGET.TXT.~NEW1" and then
  // "TARGET.TXT.~NEW2". The file is added directly, so no create request appears.
  const std::string staged = path + ".~NEW" + std::to_string(++replacements_);
  files[staged] = File{};
  return {new_handle({staged, 0, true, path}), {}};
}

Fault SimHost::commit_replacement(Handle replacement) {
  auto staged = handles_.find(replacement);
  const std::string staged_path = staged == handles_.end() ? std::string() : staged->second.path;
  const std::string path = staged == handles_.end() ? std::string() : staged->second.replaces;
  // The handle is gone whatever the outcome; both paths were copied before, since erasing
  // invalidates the iterator.
  if (staged != handles_.end()) handles_.erase(staged);
  // Each step is recorded under the target's path, so fault rules name the target and not the
  // staged file. A fault at the flush leaves commit_replacement and flush in the list, but no
  // rename.
  for (Op step : {Op::commit_replacement, Op::flush, Op::rename}) {
    record(step, path, replacement, 0);
    if (const FaultRule* rule = scripted(step, path)) {
      files.erase(staged_path);
      return rule->fault;
    }
  }
  if (!staged_path.empty() && !path.empty()) {
    files[path].bytes = files[staged_path].bytes;
    files.erase(staged_path);
  }
  return {};
}

void SimHost::abandon_replacement(Handle replacement) {
  auto staged = handles_.find(replacement);
  const std::string path = staged == handles_.end() ? std::string() : staged->second.path;
  // Recorded under the staged file's own path, unlike a commit.
  record(Op::abandon_replacement, path, replacement, 0);
  if (staged == handles_.end()) return;
  files.erase(path);
  handles_.erase(staged);
}

Result<Handle> SimHost::open_keyboard() {
  record(Op::open_keyboard, {}, -1, 0);
  if (const FaultRule* rule = scripted(Op::open_keyboard, {})) return {-1, rule->fault};
  // Only the flag is set, so input that a test has put under "KYBD:" beforehand is still there to
  // be read.
  files["KYBD:"].character_device = true;
  return {new_handle({"KYBD:", 0, false, {}}), {}};
}

Result<Handle> SimHost::open_screen() {
  record(Op::open_screen, {}, -1, 0);
  if (const FaultRule* rule = scripted(Op::open_screen, {})) return {-1, rule->fault};
  files["SCRN:"].character_device = true;
  return {new_handle({"SCRN:", 0, true, {}}), {}};
}

Result<Handle> SimHost::open_printer(int port) {
  const std::string path = "LPT" + std::to_string(port) + ":";
  record(Op::open_printer, path, -1, 0);
  // Noted before the fault is looked for, so a test sees the port even when the opening fails.
  last_port = port;
  if (const FaultRule* rule = scripted(Op::open_printer, path)) return {-1, rule->fault};
  files[path].character_device = true;
  return {new_handle({path, 0, true, {}}), {}};
}

Result<Handle> SimHost::open_serial(int port, const host::SerialSetup& setup) {
  // The path must begin with "COM": read tells a serial port from other devices by it.
  const std::string path = "COM" + std::to_string(port) + ":";
  record(Op::open_serial, path, -1, 0);
  last_port = port;
  last_serial_setup = setup;
  if (const FaultRule* rule = scripted(Op::open_serial, path)) return {-1, rule->fault};
  files[path].character_device = true;
  return {new_handle({path, 0, true, {}}), {}};
}

host::MemoryStatus SimHost::allocate_block(std::size_t bytes) {
  // Nothing is allocated; the size is kept in the request and the answer is the scripted status.
  record(Op::allocate_block, {}, -1, bytes);
  return memory;
}

host::MemoryStatus SimHost::release_block(std::size_t bytes) {
  record(Op::release_block, {}, -1, bytes);
  return memory;
}

void SimHost::clear_display() {
  record(Op::clear_display, {}, -1, 0);
}

void SimHost::discard_type_ahead() {
  record(Op::discard_type_ahead, {}, -1, 0);
  // Drops only the keys handed over through keep_key; the scripted keys that read_key returns
  // stay.
  kept_keys.clear();
}

std::optional<char> SimHost::read_key() {
  record(Op::read_key, {}, -1, 0);
  if (keys.empty()) return std::nullopt;
  const char key = keys.front();
  keys.erase(0, 1);
  return key;
}

void SimHost::install_keyboard_hook() {
  record(Op::install_hook, {}, -1, 0);
  hook_installed = true;
}

void SimHost::remove_keyboard_hook() {
  record(Op::remove_hook, {}, -1, 0);
  hook_installed = false;
}

// The console drains the key events until none is left, once per step poll and once after each
// wait of a pause. A drain that does not follow a wait starts a new poll.
std::optional<host::KeyEvent> SimHost::next_key_event() {
  if (!draining_) {
    draining_ = true;
    // With events listed for poll 2 only, the first call counts poll 1 and returns none, which
    // ends that drain. The next call counts poll 2 and returns its first event. A drain after a
    // wait skips the count, so pauses do not shift the numbering of later polls.
    if (!after_wait_) {
      ++polls;
      auto batch = events_before_poll.find(polls);
      if (batch != events_before_poll.end()) {
        pending_events_.insert(pending_events_.end(), batch->second.begin(), batch->second.end());
      }
    }
    after_wait_ = false;
  }
  if (pending_events_.empty()) {
    draining_ = false;
    return std::nullopt;
  }
  host::KeyEvent event = pending_events_.front();
  pending_events_.erase(pending_events_.begin());
  return event;
}

void SimHost::wait_for_key_event() {
  ++waits;
  // Throws where a real run would wait forever, so the test fails at once. An empty batch is
  // allowed and stands for a wait that brings no key.
  if (paused_batch_ >= events_while_paused.size()) {
    throw std::runtime_error("the run waits for a key that the test never presses");
  }
  // Replaces what is pending, so the caller must have drained the events until none was left
  // before it waits.
  pending_events_ = events_while_paused[paused_batch_++];
  after_wait_ = true;
}

}  // namespace sim
