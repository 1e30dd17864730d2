// The line reader on any target file: 52 reads give lines without NUL or Ctrl-Z bytes, never
// more bytes than the file holds, or fail with 62 "Input past end of file" or 14 "Out of
// string space"; the file is asked for in blocks of 512 bytes and only as far as needed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "patch/text_file.h"
#include "runtime/failure.h"
#include "runtime/messages.h"
#include "support/sim_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  sim::SimHost host;
  host.add_file("C:\\WORK\\TARGET.TXT", bytes);
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(host, store, explanation);
  channels.open("TARGET.TXT", 1, runtime::Direction::reading);
  std::size_t taken = 0;
  try {
    for (int line = 1; line <= 52; ++line) {
      const std::string value = text_file::read_line(channels, 1, store);
      FUZZ_CHECK(value.find('\0') == std::string::npos);
      FUZZ_CHECK(value.find('\x1A') == std::string::npos);
      taken += value.size();
      FUZZ_CHECK(taken <= size);
    }
  } catch (const failure::Raised& raised) {
    FUZZ_CHECK(raised.error == messages::kInputPastEnd ||
               raised.error == messages::kOutOfStringSpace);
  }
  channels.close(1);
  // The file read stays known until the run ends; then nothing of it is held.
  channels.close_all([](int) {});
  FUZZ_CHECK(host.open_handles() == 0);
  for (const sim::Request& read : host.requests_of(sim::Op::read)) FUZZ_CHECK(read.size == 512);
  return 0;
}
