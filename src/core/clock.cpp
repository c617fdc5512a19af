/*
 * Turns deadlines into channel sends or function calls, driven either by the event loop or by a
 * queue that a test drains through Advance. A real timer is a thin handle over shared state:
 * arming schedules a loop event, and that event comes back to the state, which checks that it is
 * still current, re-arms a ticker and then delivers. The fake clock keeps armed entries in a map
 * sorted by deadline, and its timers are handles that add and remove them under the clock's one
 * lock. In both, destroying the handle cancels the timer, so a caller must hold on to it.
 */
#include "core/clock.h"

#include "core/loop.h"

namespace orv::core::clock {
namespace {

using steady = std::chrono::steady_clock;

// A real timer: at most one pending event of the loop at a time. gen tells a current event from
// one that was cancelled or re-armed while it was on its way.
struct timerState : std::enable_shared_from_this<timerState> {
  std::mutex mu;
  Chan<Time> ch;                   // nil for a timer that calls fn
  std::function<void(Time)> fn;
  Duration period{0};              // > 0 for a ticker
  bool armed = false;
  loop::Id event = 0;
  steady::time_point at;
  std::uint64_t gen = 0;

  // Call with mu held. Disarming first cancels a pending event and moves gen on, and the callback
  // captures the new value. It holds only a weak pointer, so a queued event does not keep a
  // dropped timer's state alive.
  void armLocked(steady::time_point when) {
    disarmLocked();
    armed = true;
    at = when;
    event = loop::At(
        when,
        [w = weak_from_this(), g = gen] {
          if (auto s = w.lock()) s->fire(g);
        },
        fn ? "clock function" : "clock timer");
  }
  bool disarmLocked() {
    gen++;
    if (!armed) return false;
    loop::Cancel(event);
    armed = false;
    return true;
  }
  void fire(std::uint64_t g) {
    std::function<void(Time)> call;
    Chan<Time> out;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!armed || g != gen) return;
      armed = false;
      if (period > Duration::zero()) {
        // Next tick one period after the previous deadline; skip ticks that are already late.
        auto now = steady::now();
        auto next = at + period;
        // With a deadline of 100, a period of 10 and now at 125, the plain next tick would be 110,
        // so this gives 125 + 10 - 25 % 10 = 130: still on the original grid and later than now.
        if (next <= now) next = now + period - (now - at) % period;
        armLocked(next);
      }
      // Copied under the lock but used after its release, because fn may call Stop or Reset on
      // this same timer and mu is not recursive.
      call = fn;
      out = ch;
    }
    auto now = std::chrono::system_clock::now();
    if (call) {
      call(now);
    } else {
      out.TrySend(now);
    }
  }
};

class realTimer : public Timer {
 public:
  realTimer(Duration d, Duration period, std::function<void(Time)> fn) : s_(std::make_shared<timerState>()) {
    // Has to come before fn is moved from below.
    if (!fn) s_->ch = Chan<Time>(1);
    s_->fn = std::move(fn);
    s_->period = period;
    // Held while arming, so an event that comes due at once waits in fire until its id is stored.
    std::lock_guard<std::mutex> l(s_->mu);
    s_->armLocked(steady::now() + d);
  }
  ~realTimer() override { Stop(); }
  Chan<Time> C() const override { return s_->ch; }
  bool Stop() override {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->disarmLocked();
  }
  void Reset(Duration d) override {
    std::lock_guard<std::mutex> l(s_->mu);
    // A one-shot timer keeps its zero period here, so Reset does not turn it into a ticker.
    if (s_->period > Duration::zero()) s_->period = d;
    s_->armLocked(steady::now() + d);
  }

 private:
  std::shared_ptr<timerState> s_;
};

class realClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> NewTimer(Duration d) override { return std::make_shared<realTimer>(d, Duration::zero(), nullptr); }
  std::shared_ptr<Timer> NewTicker(Duration period) override {
    // fire takes a zero period to mean a one-shot timer, so a ticker gets at least one nanosecond.
    if (period <= Duration::zero()) period = Duration(1);
    return std::make_shared<realTimer>(period, period, nullptr);
  }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void(Time)> fn) override {
    return std::make_shared<realTimer>(d, Duration::zero(), std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Timer> Clock::AfterFunc(Duration d, std::function<void(Time)> fn) {
  return Real()->AfterFunc(d, std::move(fn));
}

Duration Clock::Monotonic() { return std::chrono::duration_cast<Duration>(steady::now().time_since_epoch()); }

std::shared_ptr<Clock> Real() {
  // Built on the first call, so code that runs during static initialization, such as provider
  // below, gets a ready clock.
  static std::shared_ptr<Clock> c = std::make_shared<realClock>();
  return c;
}

Var<std::shared_ptr<Clock>> provider{Real()};

void Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  auto t = NewTimer(d);
  t->C().Recv();
}

bool SleepOr(Duration d, const Signal& quit) {
  // Tested first, so a closed quit gives false even for a zero duration.
  if (quit.Closed()) return false;
  if (d <= Duration::zero()) return true;
  auto t = NewTimer(d);
  bool slept = false;
  Select().Recv(t->C(), [&](auto) { slept = true; }).On(quit, [] {}).Wait();
  t->Stop();
  return slept;
}

// ---- FakeClock ----

struct FakeClock::entry {
  Chan<Time> ch{1};
  std::function<void(Time)> fn;  // instead of ch, for AfterFunc
  Duration period{0};
  bool armed = false;
  std::pair<Time, std::uint64_t> key;
};

class FakeClock::fakeTimer : public Timer {
 public:
  fakeTimer(std::shared_ptr<FakeClock> c, std::shared_ptr<entry> e) : c_(std::move(c)), e_(std::move(e)) {}
  ~fakeTimer() override { c_->disarm(e_); }
  Chan<Time> C() const override { return e_->fn ? Chan<Time>() : e_->ch; }
  bool Stop() override { return c_->disarm(e_); }
  void Reset(Duration d) override {
    // disarm takes mu_ itself, so it has to run before the lock below.
    c_->disarm(e_);
    std::lock_guard<std::mutex> l(c_->mu_);
    if (e_->period > Duration::zero()) e_->period = d;
    c_->arm(e_, c_->now_ + d);
  }

 private:
  std::shared_ptr<FakeClock> c_;
  std::shared_ptr<entry> e_;
};

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_ + std::chrono::duration_cast<Time::duration>(wallStep_);
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  wallStep_ += d;
}

// Call with mu_ held and e not queued: the key is overwritten, and a queued entry could no longer
// be found for removal. seq_ keeps keys unique and makes equal deadlines fire in the order they
// were armed.
void FakeClock::arm(const std::shared_ptr<entry>& e, Time at) {
  e->key = {at, ++seq_};
  e->armed = true;
  q_.emplace(e->key, e);
  armed_.notify_all();
}

bool FakeClock::disarm(const std::shared_ptr<entry>& e) {
  std::lock_guard<std::mutex> l(mu_);
  if (!e->armed) return false;
  q_.erase(e->key);
  e->armed = false;
  return true;
}

std::shared_ptr<Timer> FakeClock::NewTimer(Duration d) {
  auto e = std::make_shared<entry>();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (d <= Duration::zero()) {
      // Delivered at once and never queued, so Stop returns false and Pending does not count it.
      e->ch.TrySend(now_);
    } else {
      arm(e, now_ + std::chrono::duration_cast<Time::duration>(d));
    }
  }
  return std::make_shared<fakeTimer>(shared_from_this(), e);
}

std::shared_ptr<Timer> FakeClock::NewTicker(Duration period) {
  if (period <= Duration::zero()) period = Duration(1);
  auto e = std::make_shared<entry>();
  e->period = period;
  {
    std::lock_guard<std::mutex> l(mu_);
    arm(e, now_ + std::chrono::duration_cast<Time::duration>(period));
  }
  return std::make_shared<fakeTimer>(shared_from_this(), e);
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void(Time)> fn) {
  auto e = std::make_shared<entry>();
  e->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> l(mu_);
    arm(e, now_ + std::chrono::duration_cast<Time::duration>(std::max(d, Duration::zero())));
  }
  return std::make_shared<fakeTimer>(shared_from_this(), e);
}

Duration FakeClock::Monotonic() {
  std::lock_guard<std::mutex> l(mu_);
  return std::chrono::duration_cast<Duration>(now_.time_since_epoch());
}

// With timers at 3 s and 7 s, Advance(10s) moves now_ to 3, fires, moves it to 7, fires, and ends
// at 10. The front of the queue is read afresh each round, so a timer that a function arms within
// the target still fires in this call.
void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  Time target = now_ + std::chrono::duration_cast<Time::duration>(d);
  while (!q_.empty() && q_.begin()->first.first <= target) {
    auto e = q_.begin()->second;
    q_.erase(q_.begin());
    e->armed = false;
    // A deadline can lie behind now_, for example after Reset with a negative duration; time does
    // not run back for it.
    if (e->key.first > now_) now_ = e->key.first;
    // Counted from the old deadline, so ticks do not drift, and a long Advance attempts one send
    // per period.
    if (e->period > Duration::zero()) arm(e, e->key.first + std::chrono::duration_cast<Time::duration>(e->period));
    if (e->fn) {
      // The function may arm, stop or reset timers of this clock.
      auto fn = e->fn;
      Time at = now_ + std::chrono::duration_cast<Time::duration>(wallStep_);
      l.unlock();
      fn(at);
      l.lock();
    } else {
      e->ch.TrySend(now_ + std::chrono::duration_cast<Time::duration>(wallStep_));
    }
  }
  // A called function may itself have advanced the clock beyond target.
  if (target > now_) now_ = target;
}

std::size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> l(mu_);
  return q_.size();
}

bool FakeClock::WaitForTimers(std::size_t n, Duration limit) {
  std::unique_lock<std::mutex> l(mu_);
  return armed_.wait_for(l, limit, [&] { return q_.size() >= n; });
}

}  // namespace orv::core::clock
