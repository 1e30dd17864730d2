#include "runtime/devices.h"

#include <array>

#include "rules/ascii.h"
#include "rules/screen.h"
#include "runtime/failure.h"
#include "runtime/messages.h"
#include "runtime/serial_options.h"

namespace devices {
namespace {

using runtime::Channel;
using runtime::Device;
using runtime::Direction;
using runtime::Transfer;

struct DeviceRow {
  std::string_view name;
  Device device;
  bool reads;
  bool writes;
  int port;  // the port number of a serial or printer port, 0 for the others
};

constexpr std::array<DeviceRow, 9> kDevices{{
    {"KYBD", Device::keyboard, true, false, 0},
    {"SCRN", Device::screen, false, true, 0},
    {"CONS", Device::console, false, true, 0},
    {"COM1", Device::com1, true, true, 1},
    {"COM2", Device::com2, true, true, 2},
    {"LPT1", Device::lpt1, false, true, 1},
    {"LPT2", Device::lpt2, false, true, 2},
    {"LPT3", Device::lpt3, false, true, 3},
    {"PIPE", Device::pipe, false, false, 0},
}};

constexpr int kPrinterWidth = 80;

using rules::ascii_upper;

// The row of a device; nullptr for Device::none, which names no device.
const DeviceRow* row_of(Device device) {
  for (const DeviceRow& row : kDevices) {
    if (row.device == device) return &row;
  }
  return nullptr;
}

bool is_serial(Device device) {
  return device == Device::com1 || device == Device::com2;
}

// Printers, the screen, the console and the keyboard refuse the other direction at once.
void check_direction(const Channel& channel, const DeviceRow& row) {
  if (row.device == Device::pipe || is_serial(row.device)) return;
  const bool allowed = channel.direction() == Direction::reading ? row.reads : row.writes;
  if (!allowed) failure::raise(messages::kBadFileMode);
}

// An opening the host refused: its critical condition decides, else the device is unavailable.
[[noreturn]] void raise_unopened(const host::Fault& fault) {
  failure::raise_if_critical(fault);
  // Refused for someone who chose the port and may not open it themselves.
  if (fault.kind == host::Fault::Kind::error &&
      fault.cause == host::ErrorCause::sharing_violation) {
    failure::raise(messages::kPermissionDenied);
  }
  failure::raise(messages::kDeviceUnavailable);
}

// A memory request for a serial port's buffers that did not succeed.
void check_memory(host::MemoryStatus status) {
  switch (status) {
    case host::MemoryStatus::ok:
      return;
    case host::MemoryStatus::no_memory:
      failure::raise(messages::kOutOfMemory);
    case host::MemoryStatus::arena_damaged:
      failure::raise_unlocated(failure::Unlocated::memory_arena);
    case host::MemoryStatus::other_error:
      failure::raise_unlocated(failure::Unlocated::far_heap);
  }
}

// A printer's option text: empty, blanks, or BIN in any case with blanks around it.
bool printer_binary(std::string_view options) {
  const std::size_t first = options.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t last = options.find_last_not_of(' ');
  const std::string_view word = options.substr(first, last - first + 1);
  if (word.size() != 3 || ascii_upper(word[0]) != 'B' || ascii_upper(word[1]) != 'I' ||
      ascii_upper(word[2]) != 'N') {
    failure::raise(messages::kBadFileName);
  }
  return true;
}

void open_printer(Transfer& transfer, const DeviceRow& row, std::string_view options,
                  host::Host& host) {
  const bool binary = printer_binary(options);
  host::Result<host::Handle> opened = host.open_printer(row.port);
  if (!opened.ok() && opened.fault.cause == host::ErrorCause::sharing_violation) {
    failure::raise(messages::kPermissionDenied);  // refused for one who chose the port
  }
  if (!opened.ok()) failure::raise(messages::kDeviceUnavailable);
  transfer.handle = opened.value;
  transfer.binary = binary;
  // Binary output goes to the printer as written: no line end is ever put in.
  transfer.width = binary ? runtime::kNoWidth : kPrinterWidth;
}

void open_serial(Transfer& transfer, const DeviceRow& row, std::string_view options,
                 bool port_in_use, host::Host& host) {
  if (port_in_use) failure::raise(messages::kFileAlreadyOpen);
  const serial_options::SerialOptions parsed = serial_options::parse(options);
  const std::size_t buffers = parsed.setup.receive_buffer + parsed.setup.transmit_buffer;
  check_memory(host.allocate_block(buffers));
  host::Result<host::Handle> opened = host.open_serial(row.port, parsed.setup);
  if (!opened.ok()) {
    check_memory(host.release_block(buffers));
    raise_unopened(opened.fault);
  }
  transfer.handle = opened.value;
  transfer.port_buffers = buffers;
  transfer.cr_only_line_end = !parsed.lf_line_end;
  transfer.binary = parsed.binary;
}

void open_screen(Transfer& transfer, host::Host& host) {
  host::Result<host::Handle> opened = host.open_screen();
  if (!opened.ok()) raise_unopened(opened.fault);
  transfer.handle = opened.value;
  transfer.width = rules::screen_width(host.screen_columns());
  transfer.cr_only_line_end = true;
}

void open_keyboard(Transfer& transfer, host::Host& host) {
  host::Result<host::Handle> opened = host.open_keyboard();
  if (!opened.ok()) raise_unopened(opened.fault);
  transfer.handle = opened.value;
}

// The console is standard output itself; closing the channel leaves it open.
void open_console(Transfer& transfer) {
  transfer.handle = host::kStdOut;
  transfer.drop_ff = true;
}

// A port whose close failed: a device I/O error, unless it was a critical error.
void raise_device_close_fault(const host::Fault& fault) {
  if (!fault) return;
  failure::raise_if_critical(fault);
  failure::raise(messages::kDeviceIoError);
}

}  // namespace

Device find(std::string_view name) {
  if (name.size() < 5 || name[4] != ':') return Device::none;
  for (const DeviceRow& row : kDevices) {
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) same = same && ascii_upper(name[i]) == row.name[i];
    if (same) return row.device;
  }
  return Device::none;
}

Transfer open(const Channel& channel, std::string_view options, bool port_in_use,
              host::Host& host) {
  const DeviceRow* row = row_of(channel.device());
  if (row == nullptr) failure::raise(messages::kDeviceUnavailable);  // no device by that name
  check_direction(channel, *row);
  Transfer transfer;
  // A device line is read one byte at a time, so nothing past its CR is ever asked for.
  if (channel.direction() == Direction::reading) transfer.block_size = 1;
  switch (channel.device()) {
    case Device::keyboard:
      open_keyboard(transfer, host);
      return transfer;
    case Device::screen:
      open_screen(transfer, host);
      return transfer;
    case Device::console:
      open_console(transfer);
      return transfer;
    case Device::com1:
    case Device::com2:
      open_serial(transfer, *row, options, port_in_use, host);
      return transfer;
    case Device::lpt1:
    case Device::lpt2:
    case Device::lpt3:
      open_printer(transfer, *row, options, host);
      return transfer;
    case Device::pipe:
    case Device::none:
      break;
  }
  failure::raise(messages::kDeviceUnavailable);
}

void close(const Channel& channel, host::Host& host) {
  const host::Handle handle = channel.transfer().handle;
  switch (channel.device()) {
    case Device::com1:
    case Device::com2: {
      const host::Fault closed = host.close(handle);
      check_memory(host.release_block(channel.transfer().port_buffers));
      raise_device_close_fault(closed);
      return;
    }
    case Device::lpt1:
    case Device::lpt2:
    case Device::lpt3:
      raise_device_close_fault(host.close(handle));
      return;
    case Device::keyboard:
    case Device::screen:
      // Only the host's own handle for the terminal goes; nothing can fail.
      host.close(handle);
      return;
    case Device::console:
    case Device::pipe:
    case Device::none:
      return;
  }
}

}  // namespace devices
