#pragma once
// A simulated host set up for a whole patch run (drive C:, current directory \WORK, a settings
// file and a target of numbered CR LF lines), and the failure reports a run is expected to
// write, spelled out here rather than made by the code under test.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/channels.h"
#include "runtime/text_store.h"
#include "support/sim_host.h"

namespace support {

inline constexpr const char* kSimSettings = "C:\\WORK\\KOSLAN.CFG";
inline constexpr const char* kSimTarget = "C:\\WORK\\TARGET.TXT";

// The host with KOSLAN.CFG naming TARGET.TXT and replacement text "NEW", and a target of
// `lines` numbered lines.
void prepare_run(sim::SimHost& host, int lines = 60, const std::string& replacement = "NEW");

// A simulated host with a text store and the channels over them, for tests of one channel.
struct SimChannels {
  SimChannels() : channels(host, store, explanation) {}

  sim::SimHost host;
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels;
};

// The 52 numbered lines with line 19 replaced, each ended by CR LF: a completed run's target.
std::string expected_rewrite(const std::string& replacement = "NEW");

// An error number and its message, as a user reads it.
struct Message {
  int error;
  const char* text;
};
// Every error number a run can end with, and its message.
const std::vector<Message>& messages();
// The message of an error number of messages(); fails the test for any other number.
std::string message_of(int error);

// A failure report up to its location: CR LF, the message and the location part.
std::string report_start(std::string_view message);
// A whole failure report with its location written out ("1F3A:0058").
std::string report_text(std::string_view message, std::string_view location);

// The failure report of error `error` (or of its `message`) raised by step `step` of the run,
// or by the step poll before that step.
std::string report_at(int error, int step);
std::string report_at(std::string_view message, int step);
std::string report_at_poll(int error, int step);

}  // namespace support
