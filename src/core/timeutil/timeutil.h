// Time helpers: a periodic wall-clock ticker, epoch-aligned boundaries and one-shot timers that
// fire on them, and random hexadecimal identifiers. Everything that waits goes through the
// process clock (core/clock.h), so tests drive it with a FakeClock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"

namespace orv::core::timeutil {

// A periodic timer delivering wall-clock times. The queue holds one tick: a tick that finds the
// previous one unread is dropped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Chan<clock::Time> C() const = 0;
  // Stops the ticks; the queue is not closed. Safe to call more than once.
  virtual void Stop() = 0;
};

// A ticker with the given period on the process clock. A period <= 0 gives a ticker that never
// ticks (rather than one that fires as fast as the clock can).
std::shared_ptr<Ticker> NewTicker(Duration period);

// The first instant at or after t that is a whole multiple of d counted from the Unix epoch.
// A time already on a boundary is returned as is; so is t when d <= 0 (no boundary to align to)
// and t before the epoch.
clock::Time NextBoundary(clock::Time t, Duration d);

// A one-shot timer that fires at NextBoundary(now, d). Keep the returned timer while waiting on
// its C(): dropping it (or Stop) cancels the timer.
std::shared_ptr<clock::Timer> ToBoundary(Duration d);

// n random bytes from the system's cryptographic source as 2n lower-case hexadecimal digits
// (32 digits with the default). A failing random source is an unexpected fault: it throws
// std::runtime_error.
std::string Rand(std::size_t n = 16);

}  // namespace orv::core::timeutil
