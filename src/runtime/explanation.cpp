#include "runtime/explanation.h"

#include <utility>

namespace runtime {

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
  return text;
}

}  // namespace runtime
