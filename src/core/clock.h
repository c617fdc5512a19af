// The process clock, behind a provider variable so tests can drive time by hand.
//
// Timers deliver on a Chan<Time> of capacity 1: a one-shot timer fires once; a ticker fires every
// period and drops a tick when the previous one is still unread; AfterFunc calls a function
// instead. Real timers are served by the event loop's thread (core/loop.h), which sleeps until
// the earliest one is due; FakeClock fires them only when a test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
  // Calls fn with the time once d has passed, on the event loop's thread (FakeClock: inside
  // Advance), so it must not block. The timer's C() is nil; Stop before the call cancels it and
  // Reset arms it again. The default serves it with real timers, as a clock that only moves Now()
  // needs.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void(Time)> fn);
  // A reading that only moves forward, in step with the clock's timers: for measuring intervals,
  // never a wall time. The default is the steady clock, which real timers follow.
  virtual Duration Monotonic();
};

std::shared_ptr<Clock> Real();

// The clock every module uses.
extern Var<std::shared_ptr<Clock>> provider;

inline Time Now() { return provider.Get()->Now(); }
inline std::shared_ptr<Timer> NewTimer(Duration d) { return provider.Get()->NewTimer(d); }
inline std::shared_ptr<Timer> NewTicker(Duration period) { return provider.Get()->NewTicker(period); }
inline std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void(Time)> fn) {
  return provider.Get()->AfterFunc(d, std::move(fn));
}
inline Duration Monotonic() { return provider.Get()->Monotonic(); }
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
  // A d <= 0 fires at the next Advance (also Advance(0)), never in the caller.
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void(Time)> fn) override;
  // The fake time since the epoch.
  Duration Monotonic() override;

  // Moves time forward by d, firing every timer whose deadline is passed, in order (functions of
  // AfterFunc on the calling thread, without the clock's lock).
  void Advance(Duration d);
  // Steps the wall clock alone (Now() and the times timers report) by d, forward or back, as
  // an administrator or a time daemon may: the monotonic reading and the timers keep their pace.
  void StepWall(Duration d);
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
  Time now_;            // the monotonic reading and the timers' deadlines
  Duration wallStep_{};  // Now() is now_ plus this
  std::uint64_t seq_ = 0;
  std::map<std::pair<Time, std::uint64_t>, std::shared_ptr<entry>> q_;
};

}  // namespace orv::core::clock
