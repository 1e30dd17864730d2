#pragma once
// The operating system as koslan2 sees it: a small DOS-like set of operations with DOS-style
// error codes. Abstract so the run can be driven by a simulated host in tests; the real
// implementations, host/posix/ on Linux and host/win32/ on Windows, map every operation onto an
// operating system, and what they do alike is written once in host/shared/. Every host keeps
// what is said here; where a host cannot, the function's comment says which host and how.
//
// Nothing here knows the system's own rules (error numbers and messages, name rules, block
// sizes): operations report what happened, and the layers above decide what it means.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

using Handle = int;
inline constexpr Handle kStdIn = 0;
inline constexpr Handle kStdOut = 1;

// Error codes of the DOS file functions (reported with the carry flag set).
enum class DosError : std::uint8_t {
  none = 0,
  file_not_found = 2,
  path_not_found = 3,
  too_many_open_files = 4,
  access_denied = 5,
  invalid_handle = 6,
};

// The cause of the last error, as DOS 3 and later report it on request.
enum class ErrorCause : std::uint8_t {
  none = 0,
  sharing_violation = 32,
  lock_violation = 33,
  no_directory_room = 82,
};

// Conditions of the critical-error notification (the codes DOS hands its handler).
enum class Critical : std::uint8_t {
  write_protected = 0x00,
  unknown_unit = 0x01,
  not_ready = 0x02,
  unknown_command = 0x03,
  data_error = 0x04,
  bad_request = 0x05,
  seek_error = 0x06,
  unknown_medium = 0x07,
  sector_not_found = 0x08,
  out_of_paper = 0x09,
  write_fault = 0x0A,
  read_fault = 0x0B,
  general_failure = 0x0C,
};

// Why a request did not complete. A DOS error is an ordinary failed call; a critical error is
// what the critical-error notification reports (its handler never asks the user to retry).
struct Fault {
  // timeout and overflow come from serial ports; full is a medium that has no room left (a
  // write reports that as a short count instead). cut_short is no failure: a wait for input
  // (or for the other end of a pipe to be opened) ended because a request arrived from outside
  // or from the keyboard; the caller runs its step poll, which takes a pending break, and then
  // asks again.
  enum class Kind : std::uint8_t { none, error, critical, timeout, overflow, full, cut_short };
  Kind kind = Kind::none;
  DosError error = DosError::none;
  ErrorCause cause = ErrorCause::none;
  Critical critical = Critical::general_failure;
  bool on_character_device = false;

  explicit operator bool() const { return kind != Kind::none; }
  static Fault dos(DosError e, ErrorCause c = ErrorCause::none) {
    return {Kind::error, e, c, Critical::general_failure, false};
  }
  static Fault critical_error(Critical c, bool character_device) {
    return {Kind::critical, DosError::none, ErrorCause::none, c, character_device};
  }
  static Fault of_kind(Kind k) {
    return {k, DosError::none, ErrorCause::none, Critical::general_failure, false};
  }
};

template <class T>
struct Result {
  T value{};
  Fault fault{};
  bool ok() const { return !fault; }
};

struct Version {
  int major = 0;
  int minor = 0;
};

enum class Access : std::uint8_t { read_only, write_only };

// What the host says about an open handle.
struct DeviceInfo {
  bool character_device = false;
  bool console_input = false;
  bool console_output = false;
};

// A key event, or a request from outside that stands for one, seen since the host was last
// asked.
struct KeyEvent {
  enum class Kind : std::uint8_t {
    interrupt,  // the interrupt key (Ctrl+C): stands for Ctrl+Break
    pause,      // the pause key (Ctrl+S): stands for Ctrl+Num Lock
    key,        // any other key; `byte` holds it
    terminate,  // a request to end the run from outside: a break request whatever the state
  };
  Kind kind = Kind::key;
  char byte = 0;
};

// How the process ends: with an exit status, or as a break request ends a process on this host
// (the host knows what stood behind the break and ends the process its own way).
struct Ending {
  int status = 0;
  bool break_request = false;
};

// Settings of a serial port, already checked by the system's option rules.
struct SerialSetup {
  long speed = 300;
  char parity = 'E';  // N, O, E, M, S
  int data_bits = 7;
  int stop_bits_x2 = 2;  // 2 = one stop bit, 3 = one and a half, 4 = two
  bool rts_suppressed = false;
  long cts_timeout_ms = 1000;
  long dsr_timeout_ms = 1000;
  long cd_timeout_ms = 0;
  long open_timeout_ms = 10000;
  bool parity_check = false;
  std::size_t receive_buffer = 512;
  std::size_t transmit_buffer = 512;
};

// Someone besides the run's own user and root who could have chosen what a path leads to: one
// or more users, or every user of the machine, and what gave them the choice, in words
// ("/srv/team may be changed by", "group devs (bob, carol)").
struct Steerer {
  std::string through{};
  std::string who{};
  std::vector<std::uint32_t> users{};
  bool everyone = false;
  // The directories passed before they had a choice (file system and file numbers, in walking
  // order): a later walk that passes these same directories first asks nothing of them there.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> after{};
};

// Who could have chosen the file a handle is open on: whoever could change a directory on its
// way, a link followed or a file system mounted there, and, of a file opened for reading,
// whoever may change the file itself (its content may name other files). `refusal` tells the
// first thing one of them may not do themselves that the opening does (search a directory, read
// or write the file, open the device), in words; empty when every one of them may.
struct Steering {
  std::vector<Steerer> steerers{};
  std::string refusal{};
  // A regular file; the very opening of a device or pipe may act by itself.
  bool regular = true;
};

// The answer of a memory request for a serial port's buffers.
enum class MemoryStatus : std::uint8_t { ok, no_memory, arena_damaged, other_error };

class Host {
 public:
  virtual ~Host() = default;

  // --- process ---
  virtual Version version() = 0;
  // Ends the process as `ending` says. Writes nothing.
  [[noreturn]] virtual void end_process(Ending ending) = 0;
  // The host's own break checking: on means the interrupt key stops the process by itself.
  virtual bool break_checking() = 0;
  virtual void set_break_checking(bool on) = 0;

  // --- files ---
  // Opens an existing file by its full path ("C:\DIR\NAME.EXT", no NUL). A pipe opened for
  // writing waits for a reader; that wait may be cut short.
  virtual Result<Handle> open(std::string_view full_path, Access access) = 0;
  // Creates a new normal file with no attributes, in the directory that the path leads to,
  // and opens it for writing. A name that exists by then (a file, a link) is neither followed
  // nor emptied: that is a failure. `in_place_of`, where the new file is to hold the lines of a
  // file read from that path and gone from it since, is a handle on that file: the new file then
  // lets nobody use it who could not use that one. host/posix: it takes that file's permission
  // bits without the set-id ones, or only its owner's where its group would not be that file's
  // or an access list (of that file, or the directory's default) would decide. host/win32: the
  // new file takes the directory's inherited access list.
  virtual Result<Handle> create(std::string_view full_path, std::optional<Handle> in_place_of) = 0;
  // A handle that keeps the file open on `h` known, however its names change, until it is
  // closed: it neither reads nor writes nor locks the file, nor counts as a reader of a pipe.
  // host/posix: a pipe whose witness would be a reader (no /proc) gets none: a sharing
  // violation. host/win32: a pipe's witness is a second handle on its end, which keeps that end
  // open until the witness is closed (Windows has no handle on a pipe that is not one).
  virtual Result<Handle> witness(Handle h) = 0;
  // Whether two open handles are on one and the same file (no other file can pass for it
  // while both are open); false when either is no open handle or the host cannot tell.
  // host/posix: by file system and file number, for every kind of file.
  // host/win32: a disk file by volume and file number; a pipe only when both handles are on one
  // object (Windows 10 and later can tell; elsewhere two pipe handles are never the same file);
  // any two character devices (CON, NUL, a port) are taken for one, as Windows tells no device
  // from another by its handle.
  virtual bool same_file(Handle a, Handle b) = 0;
  // Who could have chosen the file open on `h`, for a handle opened by a path; nothing for any
  // other handle, and a caller refuses a file it has nothing for.
  // host/win32: who owns what is not asked: every file opened by a path answers that nobody
  // else chose it, and the access lists of its directories are what keep other users out.
  virtual std::optional<Steering> steering(Handle h) = 0;
  // The rule every opening by a path is checked against once the file is found and before it is
  // opened itself: given who could have chosen the file, false refuses it (an access denied by
  // a sharing violation) and the file is never opened. Without a rule every file is opened.
  // host/win32: no rule is asked (see steering); every file is opened.
  virtual void set_opening_rule(std::function<bool(const Steering&)> rule) = 0;
  // Those who chose the names opened from now on (the steerers of the files read that named
  // them): each must be able to do themselves what every later opening by a path or of a port
  // does, from the first directory of its way on; what one of them may not do is the opening's
  // refusal, found before anything is opened on their behalf.
  // host/win32: nothing is carried (see steering).
  virtual void steer_next_openings(std::vector<Steerer> steerers) = 0;
  // Reads up to buffer.size() bytes; 0 bytes read is the end of the data. A pipe or device
  // waits for its first byte (a pipe no writer has opened yet waits for one); a file never
  // waits. A wait may be cut short.
  virtual Result<std::size_t> read(Handle h, std::span<char> buffer) = 0;
  // Writes the bytes and returns how many were stored; writing zero bytes cuts the file at the
  // current position.
  virtual Result<std::size_t> write(Handle h, std::span<const char> bytes) = 0;
  virtual Fault close(Handle h) = 0;
  virtual DeviceInfo device_info(Handle h) = 0;
  // Switches a character device to raw mode (every byte passed through unchanged).
  virtual Fault set_raw(Handle h) = 0;
  // Whether the directory a full path leads to ("C:\WORK") holds an entry spelled `name`
  // as the host itself spells names, letter case aside, with no name rule applied ("app.conf").
  // Only looks at names: nothing is opened, followed or changed. False when the directory
  // cannot be reached or read.
  virtual bool holds_entry(std::string_view directory_full_path, std::string_view name) = 0;
  // The current drive letter (upper case).
  virtual char current_drive() = 0;
  // The current directory of a drive, upper case, without leading backslash ("" at the
  // root); nothing when the drive does not exist or its directory cannot be read.
  virtual std::optional<std::string> current_directory(char drive) = 0;

  // --- whole replacement of a file being rewritten ---
  // Starts the rewrite of the file open for writing on `target`. Returns a handle whose bytes
  // become the file's whole content at commit_replacement: it starts empty, and until the commit
  // the file keeps its old bytes. Returns nothing when the caller is to write into `target`
  // itself (cutting it first): the file then changes with each write. Which a file gets:
  // - host/posix: a new file beside the target that takes its place, where that changes neither
  //   what the path is nor who may use the file; for any other regular file a handle whose bytes
  //   are held until the commit and put into the file itself then (where the file system can
  //   reserve room, a medium without room for them is reported at the write, while the file is
  //   untouched); nothing for a device or pipe.
  // - host/win32: a new file beside the target that takes its place, as on Linux; nothing for
  //   any other file, which is then written in place (a full disk leaves it cut short).
  virtual Result<std::optional<Handle>> begin_replacement(Handle target) = 0;
  // Makes the new content durable and puts it in the place of the file it was begun on (whose
  // handle may be closed by now); closes `replacement`. A failure leaves that file as it was and
  // the replacement removed, except where a host cannot:
  // - host/posix: when the old file cannot be put back after the names were exchanged, it stays
  //   under the temporary name; a file rewritten in place gets its old bytes back after a failed
  //   write, cut or flush only where they could be read first (a file that could not be opened
  //   for reading again gets nothing back, and of a file over 64 MiB only the bytes overwritten).
  // - host/win32: when the new file cannot take the name after the old one left it, the old one
  //   goes back, or stays under a temporary name if even that fails; a failing flush of the
  //   directory once the file is in place is no failure.
  virtual Fault commit_replacement(Handle replacement) = 0;
  // Closes and removes the replacement; the file stays as it was.
  virtual void abandon_replacement(Handle replacement) = 0;

  // --- devices reached by device name ---
  virtual Result<Handle> open_keyboard() = 0;
  virtual Result<Handle> open_screen() = 0;
  virtual int screen_columns() = 0;
  virtual Result<Handle> open_printer(int port) = 0;                           // port 1 to 3
  virtual Result<Handle> open_serial(int port, const SerialSetup& setup) = 0;  // port 1 or 2
  // Memory for a serial port's buffers; the arena check reports a damaged chain of blocks.
  virtual MemoryStatus allocate_block(std::size_t bytes) = 0;
  virtual MemoryStatus release_block(std::size_t bytes) = 0;

  // --- console and keyboard ---
  // Writes one byte to standard output without any break check.
  virtual void write_console_byte(char byte) = 0;
  // Blanks the whole display in light grey on black and puts the cursor in its top-left
  // corner; works on the display itself, never through standard output. Cannot fail.
  virtual void clear_display() = 0;
  virtual void discard_type_ahead() = 0;
  // Waits for one key and reads it without echo; nothing when there is no keyboard.
  virtual std::optional<char> read_key() = 0;

  // --- explanations of a failure, for the person who ran it ---
  // What the host saw of its last request when that request failed, in words: the system's own
  // error ("no such file or directory"), or why the host refused a file. Empty when the last
  // request succeeded or the host has nothing to add. Every request but a close starts it anew;
  // a close that fails replaces it.
  virtual std::string failure_detail() = 0;
  // The host's own name of the file that failed request worked on ("/home/u/app.con"), empty
  // when it had none (a drive that does not exist) or the request worked on no file.
  virtual std::string failure_path() = 0;
  // Whether the user asked for failures to be explained (KOSLAN_EXPLAIN=1 in the environment).
  virtual bool explaining() = 0;
  // Writes one line to standard error, adding its line end. Cannot fail.
  virtual void write_error_line(std::string_view line) = 0;

  // --- keyboard hook ---
  virtual void install_keyboard_hook() = 0;
  virtual void remove_keyboard_hook() = 0;
  // The key events seen since the last call, in order. A key event that the caller does not
  // consume is given back with keep_key so that later readers of the keyboard still see it.
  virtual std::optional<KeyEvent> next_key_event() = 0;
  virtual void keep_key(char byte) = 0;
  // Blocks until a key event may be waiting.
  virtual void wait_for_key_event() = 0;
};

}  // namespace host
