// The process clock, behind a provider variable so tests can drive time by hand.
//
// Timers deliver on a Chan<Time> of capacity 1: a one-shot timer fires once; a ticker fires every
// period and drops a tick when the previous one is still unread. Real timers are served by one
// shared timer thread; FakeClock fires them only when a test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/chan.h"
#include "core/duration.h"
#include "core/provider.h"

namespace orv::core::clock {

using Time = std::chrono::system_clock::time_point;

class Timer {
 public:
  virtual ~Timer() = default;
  virtual Chan<Time> C() const = 0;
  // Stops the timer; true when it was still pending. Does not close C().
  virtual bool Stop() = 0;
  // Re-arms the timer to fire after d (for a ticker: with period d).
  virtual void Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual std::shared_ptr<Timer> NewTimer(Duration d) = 0;
  // period must be positive.
  virtual std::shared_ptr<Timer> NewTicker(Duration period) = 0;
};

std::shared_ptr<Clock> Real();

// The clock every module uses.
extern Var<std::shared_ptr<Clock>> provider;

inline Time Now() { return provider.Get()->Now(); }
inline std::shared_ptr<Timer> NewTimer(Duration d) { return provider.Get()->NewTimer(d); }
inline std::shared_ptr<Timer> NewTicker(Duration period) { return provider.Get()->NewTicker(period); }
// Sleeps for d on the current clock.
void Sleep(Duration d);
// Sleeps for d unless quit closes first; true when the whole time passed.
bool SleepOr(Duration d, const Signal& quit);

// Nanoseconds since the Unix epoch.
inline std::int64_t UnixNano(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline std::int64_t Unix(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline Time FromUnixNano(std::int64_t ns) { return Time(std::chrono::duration_cast<Time::duration>(Duration(ns))); }

// A clock that moves only when told. Timers fire in deadline order as Advance passes them.
class FakeClock : public Clock, public std::enable_shared_from_this<FakeClock> {
 public:
  explicit FakeClock(Time start = FromUnixNano(1700000000LL * 1000000000LL));
  Time Now() override;
  std::shared_ptr<Timer> NewTimer(Duration d) override;
  std::shared_ptr<Timer> NewTicker(Duration period) override;

  // Moves time forward by d, firing every timer whose deadline is passed, in order.
  void Advance(Duration d);
  // Number of armed timers.
  std::size_t Pending();
  // Waits (in real time, at most `limit`) until at least n timers are armed.
  bool WaitForTimers(std::size_t n, Duration limit = std::chrono::seconds(5));

 private:
  struct entry;
  class fakeTimer;
  void arm(const std::shared_ptr<entry>& e, Time at);
  bool disarm(const std::shared_ptr<entry>& e);

  std::mutex mu_;
  std::condition_variable armed_;
  Time now_;
  std::uint64_t seq_ = 0;
  std::map<std::pair<Time, std::uint64_t>, std::shared_ptr<entry>> q_;
};

}  // namespace orv::core::clock
