#include "patch/patch_run.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "patch/settings_file.h"
#include "patch/text_file.h"
#include "runtime/messages.h"
#include "runtime/run_end.h"
#include "runtime/services.h"

namespace patch {
namespace {

using runtime::Direction;
using runtime::Outcome;

constexpr std::string_view kSettingsName = "KOSLAN.CFG";
constexpr int kSettingsChannel = 2;
constexpr int kReadChannel = 1;
constexpr int kWriteChannel = 3;
constexpr int kLineCount = 52;
constexpr int kReplacedLine = 19;
constexpr int kLastStep = 114;
constexpr host::Version kLeastVersion{2, 10};
constexpr std::size_t kUsualLinesSize = 4096;  // room for the 52 lines of a usual file

// What a step does, in words, for the explanation of a failure.
std::string step_words(int number) {
  std::string words = "step " + std::to_string(number) + ", ";
  const auto line = [&](const char* doing, int first) {
    return words + doing + " line " + std::to_string(number - first + 1) + " of the target";
  };
  if (number == 1) return words + "clearing the screen";
  if (number == 2) return words + "opening the settings file";
  if (number == 3) return words + "reading item 1 (the replacement text) of the settings file";
  if (number == 4) return words + "reading item 2 (the target's name) of the settings file";
  if (number == 5) return words + "closing the settings file";
  if (number == 6) return words + "opening the target for reading";
  if (number < 59) return line("reading", 7);
  if (number == 59) return words + "closing the target after reading it";
  if (number == 60) return words + "opening the target for writing";
  if (number < 113) return line("writing", 61);
  return words + "writing out and closing the target";
}

// The channel a step works on; 0 for the screen clear.
int step_channel(int number) {
  if (number == 1) return 0;
  if (number <= 5) return kSettingsChannel;
  if (number <= 59) return kReadChannel;
  return kWriteChannel;
}

class PatchRun {
 public:
  explicit PatchRun(host::Host& host) : services_(host), explaining_(host.explaining()) {
    lines_.reserve(kUsualLinesSize);
  }

  host::Ending perform() {
    // A host older than version 2 ends the process at once, without a message.
    if (services_.host.version().major < 2) return {1, false};
    Outcome outcome;
    try {
      start_up();
      steps();
      place_ = {kLastStep, false};
    } catch (const failure::Raised& raised) {
      outcome.cause = Outcome::Cause::failure;
      outcome.error = raised.error;
      note_remedy(raised.error);
    } catch (const failure::RaisedUnlocated& raised) {
      outcome.cause = Outcome::Cause::unlocated;
      outcome.unlocated = raised.kind;
    } catch (const failure::BreakTaken&) {
      outcome.cause = Outcome::Cause::break_request;
    }
    outcome.where = {kLocationSegment, location_offset(place_)};
    return runtime::end_run(services_, outcome);
  }

 private:
  void start_up() {
    const host::Version version = services_.host.version();
    // Versions 2.0 to 2.9 fail here, while 2.10 and 3.0 pass. place_ is still step 0, which
    // location_offset turns into 0x0035.
    if (version.major == 2 && version.minor < kLeastVersion.minor) {
      failure::raise_unlocated(failure::Unlocated::dos_version);
    }
    services_.console.start();
  }

  // What to do, where a failure of this step has a plain remedy.
  void note_remedy(int error) {
    const int number = place_.step;
    runtime::Explanation& explanation = services_.explanation;
    if (number == 2 && error == messages::kFileNotFound) {
      explanation.note("KOSLAN.CFG is read from the current directory: run koslan2 where it lies");
    } else if ((number == 3 || number == 4) && error == messages::kInputPastEnd) {
      explanation.note(
          "the settings file holds two items, each ended by CR LF or a comma; one written with LF "
          "line ends only reads as a single item: convert it with sed -i 's/$/\\r/' KOSLAN.CFG");
    } else if (number > 6 && number < 59 && error == messages::kInputPastEnd) {
      explanation.note(
          "the target has fewer than 52 lines ended by CR LF or CR (a file with LF line ends "
          "reads as one line); it is left as it was");
    }
  }

  // Runs the step poll and then the step.
  template <class Action>
  void step(int number, Action action) {
    place_ = {number, true};
    // Only the explanation's line reads the step: a run that does not explain itself skips
    // naming it 113 times (building the words alone was a sixth of its instructions).
    if (explaining_) services_.explanation.begin_step(step_words(number), step_channel(number));
    services_.console.step_poll();
    place_ = {number, false};
    action();
  }

  void steps() {
    runtime::Channels& channels = services_.channels;
    runtime::TextStore& store = services_.store;
    step(1, [&] { services_.console.clear_screen(); });
    step(2, [&] { channels.open(kSettingsName, kSettingsChannel, Direction::reading); });
    step(3, [&] { replacement_ = settings_file::read_item(channels, kSettingsChannel, store); });
    step(4, [&] { target_ = settings_file::read_item(channels, kSettingsChannel, store); });
    // Nothing is written before the target is read, and a target that is the settings file
    // itself is opened anew: the settings file's reading need not stay known.
    step(5, [&] { channels.close_forgetting(kSettingsChannel); });
    step(6, [&] { channels.open(target_, kReadChannel, Direction::reading); });
    for (int k = 1; k <= kLineCount; ++k) {
      step(6 + k,
           [&] { keep_line(text_file::read_line(channels, kReadChannel, store, take_room())); });
    }
    step(59, [&] { channels.close(kReadChannel); });
    step(60, [&] { channels.open(target_, kWriteChannel, Direction::writing); });
    for (int k = 1; k <= kLineCount; ++k) {
      const std::string_view line = k == kReplacedLine ? replacement_ : kept_line(k);
      step(60 + k, [&] { text_file::write_line(channels, kWriteChannel, line); });
    }
    step(113, [&] { channels.close(kWriteChannel); });
  }

  // The lines read are kept one after the other in one string; each is read into the room
  // of the one before, so that reading them asks for memory a few times, not 52.
  void keep_line(std::string line) {
    lines_ += line;
    line_ends_[kept_lines_++] = lines_.size();
    room_ = std::move(line);
  }
  std::string take_room() { return std::move(room_); }
  std::string_view kept_line(int k) const {
    const std::size_t begin = k == 1 ? 0 : line_ends_[k - 2];
    return std::string_view{lines_}.substr(begin, line_ends_[k - 1] - begin);
  }

  runtime::Services services_;
  const bool explaining_;
  Place place_{0, false};
  std::string replacement_;
  std::string target_;
  std::string lines_;
  std::array<std::size_t, kLineCount> line_ends_{};
  int kept_lines_ = 0;
  std::string room_;
};

}  // namespace

std::uint16_t location_offset(Place place) {
  // Each call in the patch routine takes five bytes: the poll before step n, then step n;
  // step 114 has no poll before it.
  constexpr int kFirstCall = 0x0035;
  constexpr int kCallSize = 5;
  // Step 1's poll has index 0 and gives 0x003A, step 1 itself index 1 and 0x003F; step 114 has
  // index 226, which gives 0x04A4.
  const int index =
      place.step >= kLastStep ? 2 * (kLastStep - 1) : 2 * (place.step - 1) + (place.poll ? 0 : 1);
  return static_cast<std::uint16_t>(kFirstCall + kCallSize * (index + 1));
}

host::Ending run(host::Host& host) {
  PatchRun patch_run{host};
  return patch_run.perform();
}

}  // namespace patch
