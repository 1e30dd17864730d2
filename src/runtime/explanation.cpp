#include "runtime/explanation.h"

#include <utility>

namespace runtime {
namespace {

// The length of the UTF-8 sequence of a printable character at the start of `rest`; 0 for a
// byte that is none (a lone or overlong byte, a surrogate, a C1 control such as CSI).
std::size_t printable_sequence(std::string_view rest) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (rest.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  const char32_t least[] = {0, 0, 0xA0, 0x800, 0x10000};  // the C1 controls end at 0x9F
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The line as a terminal may be given it: names may hold any byte, and a control byte, DEL or
// a byte of no printable UTF-8 character is shown as \xHH, so that the line stays one line and
// no escape sequence in a name reaches the terminal.
std::string shown_safely(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += text[at++];
      continue;
    }
    const std::size_t length = byte < 0x80 ? 0 : printable_sequence(text.substr(at));
    if (length > 0) {
      shown += text.substr(at, length);
      at += length;
      continue;
    }
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0x0Fu];
    ++at;
  }
  return shown;
}

}  // namespace

void Explanation::begin_step(std::string words, int channel) {
  step_ = std::move(words);
  channel_ = channel;
  facts_.clear();
}

void Explanation::name_channel(int channel, std::string name) {
  names_[channel] = std::move(name);
}

void Explanation::note(std::string fact) {
  facts_.push_back(std::move(fact));
}

std::string Explanation::line(std::string_view message, std::string_view host_detail,
                              std::string_view host_path) const {
  std::string text = "koslan2: ";
  text += step_.empty() ? std::string_view{"starting"} : std::string_view{step_};
  const auto named = names_.find(channel_);
  if (named != names_.end()) {
    text += ' ';
    text += named->second;
  }
  if (!host_detail.empty() && !host_path.empty()) {
    text += " (";
    text += host_path;
    text += ')';
  }
  text += ": ";
  text += host_detail.empty() ? message : host_detail;
  for (const std::string& fact : facts_) {
    text += "; ";
    text += fact;
  }
  return shown_safely(text);
}

}  // namespace runtime
