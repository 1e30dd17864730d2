/*
 * Turns a run's outcome into console output and a process ending; closing the channels may rewrite
 * that outcome, so the prompt and the exit status are settled only afterwards.
 */
#include "runtime/run_end.h"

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
  // A failed close replaces even a break: error 61 here ends the run with status 61, and of
  // several failures the last one counts.
  services.channels.close_all([&](int error) {
    console.write(failure::report(error, outcome.where));
    outcome.cause = Outcome::Cause::failure;
    outcome.error = error;
  });
  const bool prompted =
      outcome.cause == Outcome::Cause::failure || outcome.cause == Outcome::Cause::break_request;
  // An unlocated failure gets no prompt; the restore must wait until the prompt has used the
  // console.
  if (prompted && console.flags().both()) console.closing_prompt();
  console.restore();
  return exit_for(outcome);
}

}  // namespace runtime
