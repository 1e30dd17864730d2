// The full-path builder on any name: it gives a drive, ":", a separator, at most 129
// characters in upper case, free of forbidden characters and of "." and ".." components, each
// component an 8.3 name, and building the result again gives the result; or it fails with 64 "Bad
// file name" or 68 "Device unavailable". The first byte of the input picks the current directory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "runtime/failure.h"
#include "runtime/full_path.h"
#include "runtime/messages.h"
#include "support/sim_host.h"

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

void check_components(const std::string& path) {
  std::size_t start = 3;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string component = path.substr(start, end - start);
    FUZZ_CHECK(component != "." && component != "..");
    const std::size_t dot = component.find('.');
    FUZZ_CHECK(dot == std::string::npos || component.find('.', dot + 1) == std::string::npos);
    FUZZ_CHECK((dot == std::string::npos ? component.size() : dot) <= 8);
    if (dot != std::string::npos) FUZZ_CHECK(component.size() - dot - 1 <= 3);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  sim::SimHost host;
  static const char* const kDirectories[] = {"", "WORK", "A\\B.C", "LONGNAME.EXT\\X"};
  host.current_directories = {{'C', kDirectories[data[0] % 4]}, {'D', ""}};
  const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string path;
  try {
    path = full_path::build(name, host);
  } catch (const failure::Raised& raised) {
    FUZZ_CHECK(raised.error == messages::kBadFileName ||
               raised.error == messages::kDeviceUnavailable);
    return 0;
  }
  FUZZ_CHECK(path.size() >= 3 && path.size() <= full_path::kLongest);
  // The drive is any byte that stood before a colon, upper-cased; the host refuses it later.
  FUZZ_CHECK(!(path[0] >= 'a' && path[0] <= 'z') && path[1] == ':' && is_separator(path[2]));
  for (std::size_t i = 2; i < path.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(path[i]);
    FUZZ_CHECK(!(byte >= 'a' && byte <= 'z'));
    FUZZ_CHECK(!full_path::is_forbidden(byte) && byte != '*' && byte != '?');
  }
  check_components(path);
  FUZZ_CHECK(full_path::build(path, host) == path);
  return 0;
}
