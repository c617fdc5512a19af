// The robust runner: calls a function again each time it fails with an exception, until the
// failures come faster than a rate limit for longer than a time-out.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/duration.h"

namespace orv::robustly {

struct RunOptions {
  // Tolerated failures per second; 0 (or less) means 1.
  double RateLimit = 0;
  // How long the rate may stay above the limit before Run gives up, and the age (in seconds) of
  // the moving average measuring the rate; 0 (or less) means 1s.
  core::Duration Timeout{0};
  // Pause before calling the function again after a failure (on the process clock).
  core::Duration RetryDelay{0};
  // Pass each failure with a stack trace to Logger.
  bool PrintStack = false;
  // Receives "[robustly] <failure>\n<stack>"; when empty the text goes to the log as one
  // INFO entry.
  std::function<void(const std::string&)> Logger;
};

// Calls fn until it returns normally and returns how many times it threw. Exceptions from fn
// are caught (also those not derived from std::exception). When the failure rate has stayed
// above RateLimit for Timeout, Run gives up by throwing std::runtime_error
// "giving up after <n> errors at <rate>/sec since <time of the first fast failure>", which it
// does not catch itself.
//
// The stack trace is taken where the failure is caught (the throwing frames are already unwound
// by then), so it shows the path into Run rather than the throw site.
int Run(const std::function<void()>& fn, const std::optional<RunOptions>& options = std::nullopt);

}  // namespace orv::robustly
