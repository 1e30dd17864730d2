#include "runtime/devices.h"

#include "runtime/failure.h"
#include "runtime/messages.h"

namespace devices {

// Device names are not recognised yet: every name is a file name.
runtime::Device find(std::string_view) {
  return runtime::Device::none;
}

void open(runtime::Channel&, std::string_view, host::Host&) {
  failure::raise(messages::kDeviceUnavailable);
}

void close(runtime::Channel&, host::Host&) {}

}  // namespace devices
