#include "support/sim_run.h"

#include <gtest/gtest.h>

#include "support/binary_run.h"

namespace support {
namespace {

// Where each step of the run (and the poll before it) fails, as the report shows it: every call
// of the patch routine takes five bytes, the poll before step 1 ends at 1F3A:003A, and a run
// without KOSLAN.CFG fails at step 2, 1F3A:0049. Step 114 has no poll before it.
struct StepLocations {
  const char* poll;
  const char* step;
};
const StepLocations kLocations[] = {
    {"1F3A:003A", "1F3A:003F"},  // step 1
    {"1F3A:0044", "1F3A:0049"},  // step 2
    {"1F3A:004E", "1F3A:0053"},  // step 3
    {"1F3A:0058", "1F3A:005D"},  // step 4
    {"1F3A:0062", "1F3A:0067"},  // step 5
    {"1F3A:006C", "1F3A:0071"},  // step 6
    {"1F3A:0076", "1F3A:007B"},  // step 7
    {"1F3A:0080", "1F3A:0085"},  // step 8
    {"1F3A:008A", "1F3A:008F"},  // step 9
    {"1F3A:0094", "1F3A:0099"},  // step 10
    {"1F3A:009E", "1F3A:00A3"},  // step 11
    {"1F3A:00A8", "1F3A:00AD"},  // step 12
    {"1F3A:00B2", "1F3A:00B7"},  // step 13
    {"1F3A:00BC", "1F3A:00C1"},  // step 14
    {"1F3A:00C6", "1F3A:00CB"},  // step 15
    {"1F3A:00D0", "1F3A:00D5"},  // step 16
    {"1F3A:00DA", "1F3A:00DF"},  // step 17
    {"1F3A:00E4", "1F3A:00E9"},  // step 18
    {"1F3A:00EE", "1F3A:00F3"},  // step 19
    {"1F3A:00F8", "1F3A:00FD"},  // step 20
    {"1F3A:0102", "1F3A:0107"},  // step 21
    {"1F3A:010C", "1F3A:0111"},  // step 22
    {"1F3A:0116", "1F3A:011B"},  // step 23
    {"1F3A:0120", "1F3A:0125"},  // step 24
    {"1F3A:012A", "1F3A:012F"},  // step 25
    {"1F3A:0134", "1F3A:0139"},  // step 26
    {"1F3A:013E", "1F3A:0143"},  // step 27
    {"1F3A:0148", "1F3A:014D"},  // step 28
    {"1F3A:0152", "1F3A:0157"},  // step 29
    {"1F3A:015C", "1F3A:0161"},  // step 30
    {"1F3A:0166", "1F3A:016B"},  // step 31
    {"1F3A:0170", "1F3A:0175"},  // step 32
    {"1F3A:017A", "1F3A:017F"},  // step 33
    {"1F3A:0184", "1F3A:0189"},  // step 34
    {"1F3A:018E", "1F3A:0193"},  // step 35
    {"1F3A:0198", "1F3A:019D"},  // step 36
    {"1F3A:01A2", "1F3A:01A7"},  // step 37
    {"1F3A:01AC", "1F3A:01B1"},  // step 38
    {"1F3A:01B6", "1F3A:01BB"},  // step 39
    {"1F3A:01C0", "1F3A:01C5"},  // step 40
    {"1F3A:01CA", "1F3A:01CF"},  // step 41
    {"1F3A:01D4", "1F3A:01D9"},  // step 42
    {"1F3A:01DE", "1F3A:01E3"},  // step 43
    {"1F3A:01E8", "1F3A:01ED"},  // step 44
    {"1F3A:01F2", "1F3A:01F7"},  // step 45
    {"1F3A:01FC", "1F3A:0201"},  // step 46
    {"1F3A:0206", "1F3A:020B"},  // step 47
    {"1F3A:0210", "1F3A:0215"},  // step 48
    {"1F3A:021A", "1F3A:021F"},  // step 49
    {"1F3A:0224", "1F3A:0229"},  // step 50
    {"1F3A:022E", "1F3A:0233"},  // step 51
    {"1F3A:0238", "1F3A:023D"},  // step 52
    {"1F3A:0242", "1F3A:0247"},  // step 53
    {"1F3A:024C", "1F3A:0251"},  // step 54
    {"1F3A:0256", "1F3A:025B"},  // step 55
    {"1F3A:0260", "1F3A:0265"},  // step 56
    {"1F3A:026A", "1F3A:026F"},  // step 57
    {"1F3A:0274", "1F3A:0279"},  // step 58
    {"1F3A:027E", "1F3A:0283"},  // step 59
    {"1F3A:0288", "1F3A:028D"},  // step 60
    {"1F3A:0292", "1F3A:0297"},  // step 61
    {"1F3A:029C", "1F3A:02A1"},  // step 62
    {"1F3A:02A6", "1F3A:02AB"},  // step 63
    {"1F3A:02B0", "1F3A:02B5"},  // step 64
    {"1F3A:02BA", "1F3A:02BF"},  // step 65
    {"1F3A:02C4", "1F3A:02C9"},  // step 66
    {"1F3A:02CE", "1F3A:02D3"},  // step 67
    {"1F3A:02D8", "1F3A:02DD"},  // step 68
    {"1F3A:02E2", "1F3A:02E7"},  // step 69
    {"1F3A:02EC", "1F3A:02F1"},  // step 70
    {"1F3A:02F6", "1F3A:02FB"},  // step 71
    {"1F3A:0300", "1F3A:0305"},  // step 72
    {"1F3A:030A", "1F3A:030F"},  // step 73
    {"1F3A:0314", "1F3A:0319"},  // step 74
    {"1F3A:031E", "1F3A:0323"},  // step 75
    {"1F3A:0328", "1F3A:032D"},  // step 76
    {"1F3A:0332", "1F3A:0337"},  // step 77
    {"1F3A:033C", "1F3A:0341"},  // step 78
    {"1F3A:0346", "1F3A:034B"},  // step 79
    {"1F3A:0350", "1F3A:0355"},  // step 80
    {"1F3A:035A", "1F3A:035F"},  // step 81
    {"1F3A:0364", "1F3A:0369"},  // step 82
    {"1F3A:036E", "1F3A:0373"},  // step 83
    {"1F3A:0378", "1F3A:037D"},  // step 84
    {"1F3A:0382", "1F3A:0387"},  // step 85
    {"1F3A:038C", "1F3A:0391"},  // step 86
    {"1F3A:0396", "1F3A:039B"},  // step 87
    {"1F3A:03A0", "1F3A:03A5"},  // step 88
    {"1F3A:03AA", "1F3A:03AF"},  // step 89
    {"1F3A:03B4", "1F3A:03B9"},  // step 90
    {"1F3A:03BE", "1F3A:03C3"},  // step 91
    {"1F3A:03C8", "1F3A:03CD"},  // step 92
    {"1F3A:03D2", "1F3A:03D7"},  // step 93
    {"1F3A:03DC", "1F3A:03E1"},  // step 94
    {"1F3A:03E6", "1F3A:03EB"},  // step 95
    {"1F3A:03F0", "1F3A:03F5"},  // step 96
    {"1F3A:03FA", "1F3A:03FF"},  // step 97
    {"1F3A:0404", "1F3A:0409"},  // step 98
    {"1F3A:040E", "1F3A:0413"},  // step 99
    {"1F3A:0418", "1F3A:041D"},  // step 100
    {"1F3A:0422", "1F3A:0427"},  // step 101
    {"1F3A:042C", "1F3A:0431"},  // step 102
    {"1F3A:0436", "1F3A:043B"},  // step 103
    {"1F3A:0440", "1F3A:0445"},  // step 104
    {"1F3A:044A", "1F3A:044F"},  // step 105
    {"1F3A:0454", "1F3A:0459"},  // step 106
    {"1F3A:045E", "1F3A:0463"},  // step 107
    {"1F3A:0468", "1F3A:046D"},  // step 108
    {"1F3A:0472", "1F3A:0477"},  // step 109
    {"1F3A:047C", "1F3A:0481"},  // step 110
    {"1F3A:0486", "1F3A:048B"},  // step 111
    {"1F3A:0490", "1F3A:0495"},  // step 112
    {"1F3A:049A", "1F3A:049F"},  // step 113
    {nullptr, "1F3A:04A4"},      // step 114
};

std::string location_of(int step, bool poll) {
  if (step < 1 || step > 114 || (poll && step == 114)) {
    ADD_FAILURE() << "no location for step " << step << (poll ? " (poll)" : "");
    return "????:????";
  }
  const StepLocations& row = kLocations[step - 1];
  return poll ? row.poll : row.step;
}

}  // namespace

void prepare_run(sim::SimHost& host, int lines, const std::string& replacement) {
  host.add_file(kSimSettings, replacement + "\r\nTARGET.TXT\r\n");
  host.add_file(kSimTarget, numbered_lines(lines));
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

const std::vector<Message>& messages() {
  static const std::vector<Message> table = {
      {7, "Out of memory"},       {14, "Out of string space"},
      {24, "Device timeout"},     {25, "Device fault"},
      {27, "Out of paper"},       {52, "Bad file name or number"},
      {53, "File not found"},     {54, "Bad file mode"},
      {55, "File already open"},  {57, "Device I/O error"},
      {61, "Disk full"},          {62, "Input past end of file"},
      {64, "Bad file name"},      {67, "Too many files"},
      {68, "Device unavailable"}, {69, "Communication-buffer overflow"},
      {70, "Permission denied"},  {71, "Disk not ready"},
      {72, "Disk-media error"},   {75, "Path/File access error"},
      {76, "Path not found"},
  };
  return table;
}

std::string message_of(int error) {
  for (const Message& message : messages()) {
    if (message.error == error) return message.text;
  }
  ADD_FAILURE() << "no message for error " << error;
  return "error " + std::to_string(error);
}

std::string report_start(std::string_view message) {
  return "\r\n" + std::string(message) + " in line No line number in module KOSLAN2  at address ";
}

std::string report_text(std::string_view message, std::string_view location) {
  return report_start(message) + std::string(location) + "\r\n";
}

std::string report_at(int error, int step) {
  return report_at(message_of(error), step);
}

std::string report_at(std::string_view message, int step) {
  return report_text(message, location_of(step, false));
}

std::string report_at_poll(int error, int step) {
  return report_text(message_of(error), location_of(step, true));
}

}  // namespace support
