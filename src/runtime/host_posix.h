#pragma once
// The host on Linux. Each mapping is a part of its own: drives and file names
// (host_posix_drives), the controlling terminal with keyboard, display and signals
// (host_posix_terminal), whole replacement of a rewritten file (host_posix_replace), serial
// and printer ports (host_posix_ports); files themselves are in host_posix.cpp.

#include <termios.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/host.h"
#include "runtime/host_posix_drives.h"
#include "runtime/host_posix_ports.h"
#include "runtime/host_posix_replace.h"
#include "runtime/host_posix_terminal.h"

namespace host {

class PosixHost final : public Host {
 public:
  PosixHost();
  ~PosixHost() override;

  // Ends the process: with the exit status, or by re-raising the signal with its default
  // action. Writes nothing.
  [[noreturn]] void end_process(Ending ending);

  Version version() override;
  bool break_checking() override { return terminal_.break_checking(); }
  void set_break_checking(bool on) override { terminal_.set_break_checking(on); }

  Result<Handle> open(std::string_view full_path, Access access) override;
  Result<Handle> create(std::string_view full_path) override;
  Result<std::size_t> read(Handle h, std::span<char> buffer) override;
  Result<std::size_t> write(Handle h, std::span<const char> bytes) override;
  Fault close(Handle h) override;
  DeviceInfo device_info(Handle h) override;
  Fault set_raw(Handle h) override;
  char current_drive() override { return drives_.current_drive(); }
  std::optional<std::string> current_directory(char drive) override {
    return drives_.current_directory(drive);
  }

  Result<std::optional<Handle>> begin_replacement(Handle target) override {
    Result<std::optional<Handle>> begun = replacements_.begin(target);
    if (begun.ok() && begun.value) empty_replacement_ = *begun.value;
    return begun;
  }
  Fault commit_replacement(Handle replacement) override {
    return replacements_.commit(replacement);
  }
  void abandon_replacement(Handle replacement) override { replacements_.abandon(replacement); }

  Result<Handle> open_keyboard() override { return terminal_.open_keyboard(); }
  Result<Handle> open_screen() override { return terminal_.open_screen(); }
  int screen_columns() override { return terminal_.screen_columns(); }
  Result<Handle> open_printer(int port) override { return ports_.open_printer(port); }
  Result<Handle> open_serial(int port, const SerialSetup& setup) override {
    return ports_.open_serial(port, setup);
  }
  MemoryStatus allocate_block(std::size_t) override { return MemoryStatus::ok; }
  MemoryStatus release_block(std::size_t) override { return MemoryStatus::ok; }

  void write_console_byte(char byte) override;
  void clear_display() override { terminal_.clear_display(); }
  void discard_type_ahead() override { terminal_.discard_type_ahead(); }
  std::optional<char> read_key() override { return terminal_.read_key(); }

  void install_keyboard_hook() override { terminal_.install_hook(); }
  void remove_keyboard_hook() override { terminal_.remove_hook(); }
  std::optional<KeyEvent> next_key_event() override { return terminal_.next_event(); }
  void keep_key(char byte) override { terminal_.keep_key(byte); }
  void wait_for_key_event() override { terminal_.wait_for_event(); }

 private:
  // A terminal opened by name and switched to raw mode, with the modes to put back at close.
  struct RawTerminal {
    Handle handle;
    termios saved;
  };
  void restore_modes(Handle h);

  std::vector<RawTerminal> raw_terminals_;
  // What open learned of each handle's kind, so that no further system call asks again.
  class CharacterHandles {
   public:
    void set(Handle h, bool character) {
      if (h >= 0 && h < kKnown) known_[h] = character ? 2 : 1;
    }
    std::optional<bool> get(Handle h) const {
      if (h < 0 || h >= kKnown || known_[h] == 0) return std::nullopt;
      return known_[h] == 2;
    }
    void forget(Handle h) {
      if (h >= 0 && h < kKnown) known_[h] = 0;
    }

   private:
    static constexpr int kKnown = 64;
    std::array<std::uint8_t, kKnown> known_{};
  };
  CharacterHandles character_handles_;
  // A replacement just created and not yet written: cutting it to zero length changes nothing.
  Handle empty_replacement_ = -1;
  posix::Drives drives_;
  posix::Terminal terminal_;
  posix::Replacements replacements_;
  posix::Ports ports_;
};

}  // namespace host
