#include "host/win32/ports.h"

#include <string>

#include "host/shared/line_wait.h"
#include "host/shared/write_all.h"
#include "host/win32/ctrl_events.h"
#include "host/win32/errors.h"

namespace host::win32 {
namespace {

constexpr DWORD kLineCheckStepMs = 10;
// How long a serial read waits for its first byte before it looks for a break request.
constexpr DWORD kReadSliceMs = 100;

Fault unavailable() {
  return Fault::critical_error(Critical::unknown_unit, true);
}

// The device path of a port: its environment variable, else the device of that name.
std::wstring port_path(const wchar_t* variable_prefix, const wchar_t* device, int port,
                       bool* from_environment) {
  const std::wstring variable = variable_prefix + std::to_wstring(port);
  wchar_t mapped[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(variable.c_str(), mapped, MAX_PATH);
  *from_environment = length > 0 && length < MAX_PATH;
  if (*from_environment) return std::wstring(mapped, length);
  return std::wstring(L"\\\\.\\") + device + std::to_wstring(port);
}

BYTE parity_of(char parity) {
  switch (parity) {
    case 'E':
      return EVENPARITY;
    case 'O':
      return ODDPARITY;
    case 'M':
      return MARKPARITY;
    case 'S':
      return SPACEPARITY;
    default:
      return NOPARITY;
  }
}

BYTE stop_bits_of(int stop_bits_x2) {
  if (stop_bits_x2 == 3) return ONE5STOPBITS;
  return stop_bits_x2 == 4 ? TWOSTOPBITS : ONESTOPBIT;
}

// A read returns what has come, or after a slice without a byte; writes keep `write_ms`.
bool set_read_slices(HANDLE h, DWORD write_ms) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = kReadSliceMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = write_ms;
  return ::SetCommTimeouts(h, &timeouts) != 0;
}

// Waits for the first byte slice by slice; a break request that is pending or comes meanwhile
// cuts the wait short.
Result<std::size_t> read_in_slices(HANDLE h, std::span<char> buffer) {
  for (;;) {
    if (CtrlEvents::break_pending()) return {0, Fault::of_kind(Fault::Kind::cut_short)};
    DWORD got = 0;
    if (!::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return {0, fault_from_error(::GetLastError(), true)};
    }
    if (got > 0) return {got, {}};
  }
}

bool apply_line_settings(HANDLE h, const SerialSetup& setup) {
  DCB line{};
  line.DCBlength = sizeof line;
  if (!::GetCommState(h, &line)) return false;
  line.BaudRate = static_cast<DWORD>(setup.speed);
  line.ByteSize = static_cast<BYTE>(setup.data_bits);
  line.Parity = parity_of(setup.parity);
  line.StopBits = stop_bits_of(setup.stop_bits_x2);
  line.fBinary = TRUE;
  line.fParity = setup.parity_check ? TRUE : FALSE;
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fDtrControl = DTR_CONTROL_ENABLE;
  line.fDsrSensitivity = FALSE;
  line.fOutX = FALSE;
  line.fInX = FALSE;
  line.fErrorChar = FALSE;
  line.fNull = FALSE;
  line.fRtsControl = setup.rts_suppressed ? RTS_CONTROL_DISABLE : RTS_CONTROL_ENABLE;
  line.fAbortOnError = FALSE;
  if (!::SetCommState(h, &line)) return false;
  ::SetupComm(h, static_cast<DWORD>(setup.receive_buffer),
              static_cast<DWORD>(setup.transmit_buffer));
  return set_read_slices(h, static_cast<DWORD>(setup.cts_timeout_ms));
}

// Whether the modem line is on; a device that cannot tell counts it as on.
bool line_on(HANDLE h, DWORD line) {
  DWORD lines = 0;
  if (!::GetCommModemStatus(h, &lines)) return true;
  return (lines & line) != 0;
}

bool wait_for_line(HANDLE h, shared::ModemLine line, long wait_ms) {
  const DWORD bit = line == shared::ModemLine::cts   ? MS_CTS_ON
                    : line == shared::ModemLine::dsr ? MS_DSR_ON
                                                     : MS_RLSD_ON;
  return shared::wait_for_line_on(
      wait_ms, [&] { return line_on(h, bit); }, [] { ::Sleep(kLineCheckStepMs); });
}

bool overrun(HANDLE h) {
  DWORD errors = 0;
  if (!::ClearCommError(h, &errors, nullptr)) return false;
  return (errors & (CE_OVERRUN | CE_RXOVER)) != 0;
}

}  // namespace

Result<Handle> Ports::open_printer(int port) {
  bool mapped = false;
  const std::wstring path = port_path(L"KOSLAN_LPT", L"LPT", port, &mapped);
  Port* slot = ports_.free_slot();
  if (slot == nullptr) return {-1, unavailable()};
  // Only a mapped path may be created: a missing LPT1 is a printer that is not there.
  const HANDLE h =
      ::CreateFileW(path.c_str(), mapped ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, mapped ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {-1, unavailable()};
  *slot = Port{handles_.add(h), false, {}};
  handles_.set_character(slot->handle, true);
  return {slot->handle, {}};
}

Result<Handle> Ports::open_serial(int port, const SerialSetup& setup) {
  bool mapped = false;
  const std::wstring path = port_path(L"KOSLAN_COM", L"COM", port, &mapped);
  Port* slot = ports_.free_slot();
  if (slot == nullptr) return {-1, unavailable()};
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {-1, unavailable()};
  if (!apply_line_settings(h, setup)) {
    ::CloseHandle(h);
    return {-1, unavailable()};
  }
  auto wait_for = [&](shared::ModemLine line, long wait_ms) {
    return wait_for_line(h, line, wait_ms);
  };
  if (!shared::lines_ready_to_open(setup, wait_for)) {
    ::CloseHandle(h);
    return {-1, Fault::of_kind(Fault::Kind::timeout)};
  }
  overrun(h);  // errors from before the open are not the run's
  *slot = Port{handles_.add(h), true, setup};
  handles_.set_character(slot->handle, true);
  return {slot->handle, {}};
}

void Ports::note_opened(Handle h) {
  DCB line{};
  line.DCBlength = sizeof line;
  const HANDLE native = handles_.get(h);
  if (::GetCommState(native, &line) && set_read_slices(native, 0)) port_files_.add(h);
}

// A serial read waits for its first byte without a limit; a break request cuts the wait short,
// so that the caller can run its step poll and ask again.
Result<std::size_t> Ports::read(Handle h, std::span<char> buffer) {
  const HANDLE native = handles_.get(h);
  if (is_port_file(h)) return read_in_slices(native, buffer);
  Port* port = ports_.slot_of(h);
  if (port == nullptr) return {0, Fault::dos(DosError::invalid_handle)};
  Result<std::size_t> got = read_in_slices(native, buffer);
  if (got.ok() && port->serial && overrun(native)) {
    return {0, Fault::of_kind(Fault::Kind::overflow)};
  }
  return got;
}

Result<std::size_t> Ports::write(Handle h, std::span<const char> bytes) {
  Port* port = ports_.slot_of(h);
  if (port == nullptr) return {0, Fault::dos(DosError::invalid_handle)};
  const HANDLE native = handles_.get(h);
  if (port->serial) {
    auto wait_for = [&](shared::ModemLine line, long wait_ms) {
      return wait_for_line(native, line, wait_ms);
    };
    if (!shared::lines_ready_to_send(port->setup, wait_for)) {
      return {0, Fault::of_kind(Fault::Kind::timeout)};
    }
  }
  Fault fault;
  const std::size_t stored = shared::write_all(bytes, [&](std::span<const char> rest) {
    DWORD put = 0;
    if (!::WriteFile(native, rest.data(), static_cast<DWORD>(rest.size()), &put, nullptr)) {
      fault = fault_from_error(::GetLastError(), true);
      return shared::Put{0, true};
    }
    // A serial write that could not send everything within the CTS time has timed out.
    if (port->serial && put < rest.size()) {
      fault = Fault::of_kind(Fault::Kind::timeout);
      return shared::Put{put, true};
    }
    return shared::Put{put, put == 0};
  });
  return {stored, fault};
}

Fault Ports::close(Handle h) {
  Port* port = ports_.slot_of(h);
  if (port == nullptr) return Fault::dos(DosError::invalid_handle);
  *port = Port{};
  if (!::CloseHandle(handles_.take(h))) return fault_from_error(::GetLastError(), true);
  return {};
}

}  // namespace host::win32
