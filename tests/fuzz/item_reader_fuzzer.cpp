// The item reader on any settings file: it returns items without NUL or Ctrl-Z bytes, never
// more bytes than the file holds, or fails with 62 "Input past end of file" or 14 "Out of
// string space"; it never crashes and never reads past a Ctrl-Z.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "patch/settings_file.h"
#include "runtime/failure.h"
#include "runtime/messages.h"
#include "support/sim_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  sim::SimHost host;
  host.add_file("C:\\WORK\\KOSLAN.CFG", bytes);
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(host, store, explanation);
  channels.open("KOSLAN.CFG", 2, runtime::Direction::reading);
  const std::size_t data_end = bytes.find('\x1A');
  std::size_t taken = 0;
  try {
    for (int item = 1; item <= 3; ++item) {
      const std::string value = settings_file::read_item(channels, 2, store);
      FUZZ_CHECK(value.find('\0') == std::string::npos);
      FUZZ_CHECK(value.find('\x1A') == std::string::npos);
      taken += value.size();
      FUZZ_CHECK(taken <= (data_end == std::string::npos ? size : data_end));
    }
  } catch (const failure::Raised& raised) {
    FUZZ_CHECK(raised.error == messages::kInputPastEnd ||
               raised.error == messages::kOutOfStringSpace);
  }
  channels.close(2);
  // The file read stays known until the run ends; then nothing of it is held.
  channels.close_all([](int) {});
  FUZZ_CHECK(host.open_handles() == 0);
  // Nothing at or after the first Ctrl-Z is ever asked for beyond the block that holds it.
  std::size_t asked = 0;
  for (const sim::Request& read : host.requests_of(sim::Op::read)) asked += read.size;
  if (data_end != std::string::npos) FUZZ_CHECK(asked <= data_end + 512);
  return 0;
}
