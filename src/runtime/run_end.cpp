#include "runtime/run_end.h"

#include <string>

#include "runtime/messages.h"

namespace runtime {
namespace {

constexpr int kUnlocatedStatus = 1;

host::Ending exit_for(const Outcome& outcome) {
  switch (outcome.cause) {
    case Outcome::Cause::normal:
      return {0, false};
    case Outcome::Cause::failure:
      return {outcome.error, false};
    case Outcome::Cause::unlocated:
      return {kUnlocatedStatus, false};
    case Outcome::Cause::break_request:
      return {0, true};
  }
  return {};
}

void explain(Services& services, const Outcome& outcome) {
  if (!services.host.explaining()) return;
  std::string message;
  switch (outcome.cause) {
    case Outcome::Cause::failure:
      message = messages::text(outcome.error);
      break;
    case Outcome::Cause::unlocated:
      message = failure::unlocated_report(outcome.unlocated);
      message = message.substr(2, message.size() - 4);  // without its CR LF pairs
      break;
    case Outcome::Cause::normal:
    case Outcome::Cause::break_request:
      return;
  }
  services.host.write_error_line(services.explanation.line(message, services.host.failure_detail(),
                                                           services.host.failure_path()));
}

}  // namespace

host::Ending end_run(Services& services, Outcome outcome) {
  Console& console = services.console;
  switch (outcome.cause) {
    case Outcome::Cause::failure:
      console.write(failure::report(outcome.error, outcome.where));
      break;
    case Outcome::Cause::unlocated:
      console.write(failure::unlocated_report(outcome.unlocated));
      break;
    case Outcome::Cause::break_request:
      services.host.discard_type_ahead();
      console.write(failure::kBreakText);
      break;
    case Outcome::Cause::normal:
      break;
  }
  services.channels.close_all([&](int error) {
    console.write(failure::report(error, outcome.where));
    outcome.cause = Outcome::Cause::failure;
    outcome.error = error;
  });
  explain(services, outcome);
  const bool prompted =
      outcome.cause == Outcome::Cause::failure || outcome.cause == Outcome::Cause::break_request;
  if (prompted && console.flags().both()) console.closing_prompt();
  console.restore();
  return exit_for(outcome);
}

}  // namespace runtime
