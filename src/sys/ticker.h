// The random-window ticker: one delivery per window of `interval` seconds (windows aligned to
// the epoch), at a second within the window fixed by the entropy, so that many hosts spread
// their periodic requests over the window while each keeps its own second.
//
// It holds no thread: its timers are the clock's (core::clock::AfterFunc), served by the event
// loop, or fired by a test's fake clock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/chan.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/ts/ts.h"

namespace orv::sys {

using Ts = core::ts::Ts;

// Delivers about once per window at the second RandomlyWithinNext(window start, interval,
// entropy); a window whose second has passed when counting starts is skipped. C() holds one
// value; a delivery that finds it still full is dropped (the reader, busy for longer than a
// window, finds the one before when it comes back). C() is closed when the ticker stops.
//
// It waits on the monotonic clock, a minute at most at a time, and compares the two clocks at
// each wake-up: when the wall clock was set back, the next delivery is the aligned second of the
// new clock; when it was set forward past the due second, the delivery comes at that wake-up.
class RandomTicker {
 public:
  ~RandomTicker();
  RandomTicker(const RandomTicker&) = delete;
  RandomTicker& operator=(const RandomTicker&) = delete;

  core::Chan<Ts> C() const;
  // Whether counting has started.
  bool Counting() const;
  // No delivery after it returns; the queue is closed.
  void Stop();

 private:
  friend core::Result<std::shared_ptr<RandomTicker>> RandomTick(Ts, std::vector<std::uint32_t>, core::Duration);
  struct State;
  RandomTicker() = default;
  std::shared_ptr<State> s_;
};

// Starts a random ticker that counts from the next whole second, or from startAfter when it is
// not negative (a boundary the caller computed); refuses an interval of 0.
core::Result<std::shared_ptr<RandomTicker>> RandomTick(Ts interval, std::vector<std::uint32_t> entropy,
                                                       core::Duration startAfter = core::Duration(-1));

}  // namespace orv::sys
