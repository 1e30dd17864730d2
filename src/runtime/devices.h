#pragma once
// The named devices ("LPT1:", "COM1:9600,N,8,1" and the rest): recognising a device name,
// opening a device in a direction, and its line width and line end.

#include <string_view>

#include "runtime/channel.h"
#include "runtime/host.h"

namespace devices {

// The device a name names, or Device::none for a file name. A device name has at least five
// characters, a colon fifth, and one of the device table's four-letter names before it.
runtime::Device find(std::string_view name);

// Opens the device for `channel` (its direction and number are set) with the option text after
// the colon; sets its handle, width and line end. Raises the device's opening failures.
void open(runtime::Channel& channel, std::string_view options, host::Host& host);

// Closes the device of a channel; raises its failure after the channel is given up.
void close(runtime::Channel& channel, host::Host& host);

}  // namespace devices
