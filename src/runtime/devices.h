#pragma once
// The named devices ("LPT1:", "COM1:9600,N,8,1" and the rest): recognising a device name,
// opening a device in a direction with its option text, its line width and line end, and
// closing it.

#include <string_view>

#include "host/host.h"
#include "runtime/channel.h"

namespace devices {

// The device a name names, or Device::none for a file name. A device name has at least five
// characters, a colon fifth, and one of the device table's four-letter names before it, in any
// letter case: "lpt1:" names the first printer port, "LPT1" is a file name.
runtime::Device find(std::string_view name);

// Opens the device of `channel` (its device, direction and number are set) with the option
// text after the colon; returns its handle, block size, width and line end. Raises the
// device's opening failures: 54 for a direction it does not allow (before anything else), then
// its own checks. `port_in_use` tells whether a serial port is already open on another channel.
runtime::Transfer open(const runtime::Channel& channel, std::string_view options, bool port_in_use,
                       host::Host& host);

// Closes the device of a channel that has already been given up: printers close their handle,
// serial ports release the port and its buffers. Raises a failure of the closing.
void close(const runtime::Channel& channel, host::Host& host);

}  // namespace devices
