#include "support/sim_run.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "patch/patch_run.h"
#include "support/binary_run.h"

namespace support {
namespace {

// Where step `step` of the run (or the poll before it) fails, as a report shows it.
std::string location_of(int step, bool poll) {
  char location[10];
  std::snprintf(location, sizeof location, "%04X:%04X", patch::kLocationSegment,
                patch::location_offset({step, poll}));
  return location;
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
