#include "runtime/run_end.h"

namespace runtime {
namespace {

// After a break the process ends by its signal; a break with no signal behind it ends with 255.
constexpr int kBreakWithoutSignal = 255;
constexpr int kUnlocatedStatus = 1;

host::Ending exit_for(const Outcome& outcome) {
  switch (outcome.cause) {
    case Outcome::Cause::normal:
      return {0, 0};
    case Outcome::Cause::failure:
      return {outcome.error, 0};
    case Outcome::Cause::unlocated:
      return {kUnlocatedStatus, 0};
    case Outcome::Cause::break_request:
      return outcome.signal != 0 ? host::Ending{128 + outcome.signal, outcome.signal}
                                 : host::Ending{kBreakWithoutSignal, 0};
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
  services.channels.close_all([&](int error) {
    console.write(failure::report(error, outcome.where));
    outcome.cause = Outcome::Cause::failure;
    outcome.error = error;
  });
  const bool prompted =
      outcome.cause == Outcome::Cause::failure || outcome.cause == Outcome::Cause::break_request;
  if (prompted && console.flags().both()) console.closing_prompt();
  console.restore();
  return exit_for(outcome);
}

}  // namespace runtime
