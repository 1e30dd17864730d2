#pragma once
// A simulated host: an in-memory file system keyed by full path, scripted device answers and
// faults, scripted key events, and a record of every request made of it, so that a test can
// assert on what the system asked ("a zero-byte write, then 512 bytes, then 88").

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"

namespace sim {

enum class Op {
  open,
  create,
  read,
  write,
  close,
  device_info,
  set_raw,
  begin_replacement,
  commit_replacement,
  flush,   // inside a commit: the replacement flushed to the disk
  rename,  // inside a commit: the replacement put in the target's place
  abandon_replacement,
  open_keyboard,
  open_screen,
  open_printer,
  open_serial,
  allocate_block,
  release_block,
  clear_display,
  read_key,
  discard_type_ahead,
  install_hook,
  remove_hook,
  set_break_checking,
};

struct Request {
  Op op;
  std::string path;     // open, create: the full path asked for
  host::Handle handle;  // read, write, close and the like
  std::size_t size;     // read: asked; write: handed over
};

struct File {
  std::string bytes;
  bool read_only = false;
  bool character_device = false;  // reads consume `bytes`; writes are appended to `written`
  std::string written;            // what a character device received
  // Which file this is: a file put in a path's place anew is another file.
  int id = next_id();

  static int next_id() {
    static int last = 0;
    return ++last;
  }
};

// A scripted fault: the nth request (1-based) of an operation, optionally on one path only,
// fails with `fault`; a write may instead store only `stored` bytes.
struct FaultRule {
  Op op;
  int nth = 1;
  host::Fault fault{};
  std::optional<std::size_t> stored;
  std::string path;  // empty: any
};

class SimHost final : public host::Host {
 public:
  SimHost();

  // --- scripting ---
  std::map<std::string, File> files;  // by full path, "C:\WORK\KOSLAN.CFG"
  // Explanations: whether they were asked for, the host's detail of its last failure, and the
  // lines written to standard error.
  bool explain = false;
  std::string detail;
  std::string detail_path;
  std::string error_output;
  std::set<std::string> directories;  // "C:\", "C:\WORK"
  char drive = 'C';
  std::map<char, std::string> current_directories;  // a drive without entry does not exist
  host::Version dos_version{5, 0};
  bool guarded = true;  // whether begin_replacement offers a replacement
  bool stdin_console = false;
  bool stdout_console = false;
  std::string keys;  // what read_key returns, in order
  int columns = 80;
  host::MemoryStatus memory = host::MemoryStatus::ok;
  std::vector<FaultRule> faults;
  // Key events that arrive just before the nth call of the step poll (1-based): the poll
  // before step n sees the events pressed during step n - 1.
  std::map<int, std::vector<host::KeyEvent>> events_before_poll;
  // Key events that arrive while the run is paused, one batch per wait.
  std::vector<std::vector<host::KeyEvent>> events_while_paused;
  // Who could have chosen the file at a path (nobody when the path is not listed).
  std::map<std::string, host::Steering> steering_of;
  // Files of which the host can say nothing as to who chose them (steering answers nothing).
  std::set<std::string> steering_unknown;
  // Who the run last said steers the openings to come.
  std::vector<host::Steerer> steered_with;
  // Called for every request as it is made.
  std::function<void(const Request&)> on_request;

  void add_file(const std::string& full_path, std::string bytes);
  const std::string& bytes_of(const std::string& full_path) const;
  std::vector<Request> requests_of(Op op) const;

  // --- what was seen ---
  std::vector<Request> requests;
  std::string output;  // standard output
  int polls = 0;
  int waits = 0;
  std::string kept_keys;
  bool break_checking_on = true;
  bool hook_installed = false;
  int open_handles() const { return static_cast<int>(handles_.size()); }

  // --- Host ---
  host::Version version() override { return dos_version; }
  // The simulated process never ends: tests take the ending patch::run returns.
  [[noreturn]] void end_process(host::Ending) override { std::abort(); }
  bool break_checking() override { return break_checking_on; }
  void set_break_checking(bool on) override;
  host::Result<host::Handle> open(std::string_view full_path, host::Access access) override;
  host::Result<host::Handle> create(std::string_view full_path,
                                    std::optional<host::Handle> in_place_of) override;
  host::Result<host::Handle> witness(host::Handle h) override;
  bool same_file(host::Handle a, host::Handle b) override;
  std::optional<host::Steering> steering(host::Handle h) override;
  void set_opening_rule(std::function<bool(const host::Steering&)> rule) override {
    opening_rule_ = std::move(rule);
  }
  void steer_next_openings(std::vector<host::Steerer> steerers) override {
    steered_with = std::move(steerers);
  }
  host::Result<std::size_t> read(host::Handle h, std::span<char> buffer) override;
  host::Result<std::size_t> write(host::Handle h, std::span<const char> bytes) override;
  host::Fault close(host::Handle h) override;
  host::DeviceInfo device_info(host::Handle h) override;
  host::Fault set_raw(host::Handle h) override;
  char current_drive() override { return drive; }
  std::optional<std::string> current_directory(char d) override;
  host::Result<std::optional<host::Handle>> begin_replacement(host::Handle target) override;
  host::Fault commit_replacement(host::Handle replacement) override;
  void abandon_replacement(host::Handle replacement) override;
  host::Result<host::Handle> open_keyboard() override;
  host::Result<host::Handle> open_screen() override;
  int screen_columns() override { return columns; }
  host::Result<host::Handle> open_printer(int port) override;
  host::Result<host::Handle> open_serial(int port, const host::SerialSetup& setup) override;
  host::MemoryStatus allocate_block(std::size_t bytes) override;
  host::MemoryStatus release_block(std::size_t bytes) override;
  void write_console_byte(char byte) override { output += byte; }
  void clear_display() override;
  void discard_type_ahead() override;
  std::optional<char> read_key() override;
  void install_keyboard_hook() override;
  void remove_keyboard_hook() override;
  std::optional<host::KeyEvent> next_key_event() override;
  void keep_key(char byte) override { kept_keys += byte; }
  void wait_for_key_event() override;

  std::string failure_detail() override { return detail; }
  std::string failure_path() override { return detail_path; }
  // An entry is a file or directory whose full path is the directory's and the name, letter
  // case aside.
  bool holds_entry(std::string_view directory_full_path, std::string_view name) override;
  bool explaining() override { return explain; }
  void write_error_line(std::string_view line) override {
    error_output += line;
    error_output += '\n';
  }

  // What the serial and printer ports were asked to do, for device tests.
  std::optional<host::SerialSetup> last_serial_setup;
  int last_port = 0;

 private:
  struct OpenFile {
    std::string path;
    std::size_t position = 0;
    bool writing = false;
    std::string replaces;  // a replacement: the path of the file it replaces
    int file_id = 0;       // the file it was opened on
    bool witness = false;  // a witness, whose close no request records
  };

  void record(Op op, std::string path, host::Handle handle, std::size_t size);
  // The scripted fault for this request, if any.
  const FaultRule* scripted(Op op, const std::string& path);
  std::string parent_of(const std::string& full_path) const;
  host::Handle new_handle(OpenFile file);

  std::map<host::Handle, OpenFile> handles_;
  std::function<bool(const host::Steering&)> opening_rule_;
  host::Handle next_handle_ = 5;
  std::vector<host::KeyEvent> pending_events_;
  std::size_t paused_batch_ = 0;
  bool draining_ = false;
  bool after_wait_ = false;
  int replacements_ = 0;
};

}  // namespace sim
