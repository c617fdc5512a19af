// Ts: a time stamp in whole seconds since the Unix epoch, unsigned 32 bits, and a ticker that
// delivers Ts values.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/provider.h"
#include "core/timeutil/timeutil.h"

namespace orv::core::ts {

using Ts = std::uint32_t;

// The low 32 bits of t's Unix seconds.
inline Ts FromTime(clock::Time t) { return static_cast<Ts>(static_cast<std::uint64_t>(clock::Unix(t))); }
// The current time of the process clock.
inline Ts Now() { return FromTime(clock::Now()); }

// RandomlyWithinNext returns a Ts in [t, t+n) picked by a hash of t (plus the first extra value
// when given; further extras are ignored), all with 32-bit wrap-around: the same inputs always
// give the same second, and different extras spread the same periodic work over the interval.
// n = 0 is refused with ErrZeroInterval.
inline const Error ErrZeroInterval = Error::Fixed("randomly within next: interval must not be 0");
Result<Ts> RandomlyWithinNext(Ts t, std::uint32_t n, std::initializer_list<std::uint32_t> extra = {});

// A periodic ticker of Ts values. Its queue holds one tick: a new tick that finds an unread one
// is dropped, so a slow reader sees at most one pending tick. The queue is never closed.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Chan<Ts> C() const = 0;
  // Stops the ticks and ends the ticker's task; safe to call more than once.
  virtual void Stop() = 0;
};

// How NewTicker creates its underlying wall-clock ticker; tests may swap it.
using TimeTickerFunc = std::function<std::shared_ptr<timeutil::Ticker>(Duration)>;
inline Var<TimeTickerFunc> newTimeutilTicker{TimeTickerFunc(timeutil::NewTicker)};

// A Ts ticker with the given period. Dropping the last reference stops it.
std::shared_ptr<Ticker> NewTicker(Duration period);

}  // namespace orv::core::ts
