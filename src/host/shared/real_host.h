#pragma once
// What every host on a real operating system answers alike, whatever the system.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/shared/fault_words.h"

namespace host::shared {

class RealHost : public Host {
 public:
  // The DOS version a real host answers: it offers every operation the system asks for.
  Version version() final { return {5, 0}; }
  // The buffers of a serial port come from the process's own memory, which has no chain of
  // blocks to damage: every request is granted.
  MemoryStatus allocate_block(std::size_t) final { return MemoryStatus::ok; }
  MemoryStatus release_block(std::size_t) final { return MemoryStatus::ok; }

  std::string failure_detail() final { return failure_detail_; }
  std::string failure_path() final { return failure_detail_.empty() ? std::string{} : reached_; }
  // Only the exact value 1 asks: an unset or other value keeps standard error silent.
  bool explaining() final {
    const char* value = std::getenv("KOSLAN_EXPLAIN");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }
  // A closed or full standard error loses the line; the run's ending does not change.
  void write_error_line(std::string_view line) final {
    std::string text{line};
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

 protected:
  // Notes what the host saw of the request that is failing now (see failure_detail).
  void note_failure(std::string detail) {
    failure_detail_ = std::move(detail);
    noted_ = true;
  }
  // A write that stored less than it was given because the medium is full fails no request
  // (its caller sees the short count), yet the run fails of it: the system's words recorded for
  // it are noted as the request's failure.
  void note_medium_full() {
    note_failure(describe_fault(Fault::of_kind(Fault::Kind::full), system_words()));
  }
  // The host's own name of the file the request in progress works on.
  // What the system said of a file reached before is forgotten.
  void note_reached(std::string host_path) {
    reached_ = std::move(host_path);
    reached_named_ = true;
    system_words();
  }
  // The host's name of the file open on a handle, kept while it is open, for the explanation of
  // a request on it that fails.
  void remember_path(Handle h, std::string host_path) {
    if (const auto kept = kept_path(h); kept != paths_.end()) {
      kept->second = std::move(host_path);
      return;
    }
    // The few handles a run holds at once: one allocation for all of them.
    if (paths_.empty()) paths_.reserve(8);
    paths_.emplace_back(h, std::move(host_path));
  }
  void forget_path(Handle h) {
    const auto kept = kept_path(h);
    if (kept == paths_.end()) return;
    if (kept != paths_.end() - 1) *kept = std::move(paths_.back());
    paths_.pop_back();
  }
  // A handle that stands for the file open on `known` (its replacement) has its name.
  void remember_path_of(Handle known, Handle h) {
    const auto found = kept_path(known);
    if (found != paths_.end()) remember_path(h, std::string(found->second));
  }

  // Runs one request and notes its failure in words, unless the request noted its own: the
  // system's words recorded where its error became the fault, else the fault's meaning. A close
  // leaves the last failure as it was when it succeeds (the run closes what is left after a
  // failure). A wait cut short is no failure.
  template <class Request>
  auto noted(Request request, bool closing = false) {
    return run_noted(request, closing, std::nullopt);
  }
  // The same for a request on an open handle: the file is the one it was opened on, unless the
  // request names another. Its name is looked up only when something is noted of the request.
  template <class Request>
  auto noted_on(Handle h, Request request, bool closing = false) {
    return run_noted(request, closing, h);
  }
  // The words of the system's error recorded since the last call, if any; forgets it.
  virtual std::string system_words() = 0;

 private:
  static Fault fault_of(const Fault& fault) { return fault; }
  template <class T>
  static Fault fault_of(const Result<T>& result) {
    return result.fault;
  }

  // A close keeps what was noted before it (see noted) aside while it runs.
  template <class Request>
  auto run_noted(Request& request, bool closing, std::optional<Handle> on) {
    std::string kept = closing ? std::move(reached_) : std::string{};
    if (!closing) failure_detail_.clear();
    reached_.clear();
    reached_named_ = false;
    noted_ = false;
    system_words();  // forgets a system error that an earlier request recorded
    auto result = request();
    const Fault fault = fault_of(result);
    const bool failed = fault && fault.kind != Fault::Kind::cut_short;
    if (closing && (!failed || (!reached_named_ && !on))) {
      reached_ = std::move(kept);
    } else if ((fault || noted_) && !reached_named_ && on) {
      reach_file_of(*on);
    }
    if (failed && !noted_) note_failure(describe_fault(fault, system_words()));
    return result;
  }
  // The file a request on `h` reached is the one whose name was kept for it.
  void reach_file_of(Handle h) {
    const auto known = kept_path(h);
    if (known != paths_.end()) reached_ = known->second;
  }
  using KeptPaths = std::vector<std::pair<Handle, std::string>>;
  KeptPaths::iterator kept_path(Handle h) {
    return std::find_if(paths_.begin(), paths_.end(),
                        [h](const auto& kept) { return kept.first == h; });
  }

  std::string failure_detail_;
  std::string reached_;
  bool noted_ = false;
  bool reached_named_ = false;  // the request in progress named the file it reached
  KeptPaths paths_;             // the host's name of the file open on each handle
};

}  // namespace host::shared
