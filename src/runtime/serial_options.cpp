#include "runtime/serial_options.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "rules/ascii.h"
#include "rules/serial_speeds.h"
#include "runtime/failure.h"
#include "runtime/messages.h"

namespace serial_options {
namespace {

using rules::kSerialSpeeds;
constexpr std::string_view kParities = "NOEMS";
constexpr long kLongestWait = 65535;  // milliseconds
constexpr long kLargestBuffer = 32767;

[[noreturn]] void bad_option() {
  failure::raise(messages::kBadFileName);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The items of the text, blanks and tabs taken out and letters upper-cased.
std::vector<std::string> items_of(std::string_view text) {
  std::vector<std::string> items(1);
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c == ',') {
      items.emplace_back();
      continue;
    }
    items.back() += rules::ascii_upper(c);
  }
  return items;
}

// A run of digits as a number no larger than `largest`; nothing for any other text.
std::optional<long> number_of(std::string_view digits, long largest) {
  if (digits.empty()) return std::nullopt;
  long value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > largest) bad_option();
  }
  return value;
}

// The word part of an item ("CS" of "CS500"): its letters before any digit.
std::string_view word_of(std::string_view item) {
  const auto first_digit = std::find_if(item.begin(), item.end(), is_digit);
  return item.substr(0, static_cast<std::size_t>(first_digit - item.begin()));
}

bool is_word(std::string_view item) {
  constexpr std::array<std::string_view, 11> kWords{"RS", "LF", "PE", "BIN", "ASC", "CS",
                                                    "DS", "CD", "OP", "RB",  "TB"};
  const std::string_view word = word_of(item);
  return !word.empty() && std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

// A word with its number: the four waits take 0 (no wait) and the buffers their default size
// when the number is left out.
void apply_word(std::string_view item, SerialOptions& options) {
  host::SerialSetup& setup = options.setup;
  const std::string_view word = word_of(item);
  const std::string_view digits = item.substr(word.size());
  const bool plain = word == "RS" || word == "LF" || word == "PE" || word == "BIN" || word == "ASC";
  if (plain && !digits.empty()) bad_option();
  const bool buffer = word == "RB" || word == "TB";
  const std::optional<long> number = number_of(digits, buffer ? kLargestBuffer : kLongestWait);
  if (!digits.empty() && !number) bad_option();
  if (buffer && number == 0) bad_option();
  const long wait = number.value_or(0);
  if (word == "RS") setup.rts_suppressed = true;
  if (word == "LF") options.lf_line_end = true;
  if (word == "PE") setup.parity_check = true;
  if (word == "BIN") options.binary = true;
  if (word == "ASC") options.binary = false;
  if (word == "CS") setup.cts_timeout_ms = wait;
  if (word == "DS") setup.dsr_timeout_ms = wait;
  if (word == "CD") setup.cd_timeout_ms = wait;
  if (word == "OP") setup.open_timeout_ms = wait;
  if (word == "RB") setup.receive_buffer = static_cast<std::size_t>(number.value_or(512));
  if (word == "TB") setup.transmit_buffer = static_cast<std::size_t>(number.value_or(512));
}

void apply_speed(std::string_view item, host::SerialSetup& setup) {
  const std::optional<long> speed = number_of(item, kSerialSpeeds.back());
  if (!speed ||
      std::find(kSerialSpeeds.begin(), kSerialSpeeds.end(), *speed) == kSerialSpeeds.end()) {
    bad_option();
  }
  setup.speed = *speed;
}

void apply_parity(std::string_view item, host::SerialSetup& setup) {
  if (item.size() != 1 || kParities.find(item[0]) == std::string_view::npos) bad_option();
  setup.parity = item[0];
}

void apply_data_bits(std::string_view item, host::SerialSetup& setup) {
  const std::optional<long> bits = number_of(item, 9);
  if (!bits || *bits < 5 || *bits > 8) bad_option();
  setup.data_bits = static_cast<int>(*bits);
}

void apply_stop_bits(std::string_view item, host::SerialSetup& setup) {
  if (item == "1") {
    setup.stop_bits_x2 = 2;
  } else if (item == "1.5") {
    setup.stop_bits_x2 = 3;
  } else if (item == "2") {
    setup.stop_bits_x2 = 4;
  } else {
    bad_option();
  }
}

// Two stop bits at 110 baud and below (one and a half with 5 data bits), one otherwise.
int default_stop_bits_x2(const host::SerialSetup& setup) {
  if (setup.speed > 110) return 2;
  return setup.data_bits == 5 ? 3 : 4;
}

}  // namespace

SerialOptions parse(std::string_view text) {
  SerialOptions options;
  const std::vector<std::string> items = items_of(text);
  constexpr std::size_t kPlaced = 4;  // speed, parity, data bits, stop bits
  bool stop_bits_given = false;
  bool words_begun = false;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const std::string& item = items[index];
    if (is_word(item)) {
      words_begun = true;
      apply_word(item, options);
      continue;
    }
    // Only the four placed items may be a value or be left empty, and only before any word.
    if (words_begun || index >= kPlaced) bad_option();
    if (item.empty()) continue;
    switch (index) {
      case 0:
        apply_speed(item, options.setup);
        break;
      case 1:
        apply_parity(item, options.setup);
        break;
      case 2:
        apply_data_bits(item, options.setup);
        break;
      default:
        apply_stop_bits(item, options.setup);
        stop_bits_given = true;
        break;
    }
  }
  if (!stop_bits_given) options.setup.stop_bits_x2 = default_stop_bits_x2(options.setup);
  return options;
}

}  // namespace serial_options
