#pragma once
// The state a run holds besides its text values: the text store, the channels and the console,
// over one host. The step poll also runs inside the waits of a serial port.

#include "host/host.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/explanation.h"
#include "runtime/text_store.h"

namespace runtime {

struct Services {
  explicit Services(host::Host& h) : host(h), channels(h, store, explanation), console(h) {
    channels.set_wait_poll([this] { console.step_poll(); });
  }

  host::Host& host;
  TextStore store;
  Explanation explanation;
  Channels channels;
  Console console;
};

}  // namespace runtime
