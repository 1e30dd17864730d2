#include "support/sim_run.h"

#include "patch/patch_run.h"
#include "runtime/failure.h"
#include "support/binary_run.h"

namespace support {

void prepare_run(sim::SimHost& host, int lines, const std::string& replacement) {
  host.add_file(kSimSettings, replacement + "\r\nTARGET.TXT\r\n");
  host.add_file(kSimTarget, numbered_lines(lines));
}

std::string report_at(int error, int step) {
  return failure::report(error, {patch::kLocationSegment, patch::location_offset({step, false})});
}

// Declared with the binary runs, which use it too; defined here, where every build has it.
std::string numbered_lines(int count, const std::string& line_end) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += "line " + std::to_string(k) + line_end;
  return text;
}

std::string expected_rewrite(const std::string& replacement) {
  std::string text;
  for (int k = 1; k <= 52; ++k) {
    text += (k == 19 ? replacement : "line " + std::to_string(k)) + "\r\n";
  }
  return text;
}

}  // namespace support
