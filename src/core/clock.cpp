#include "core/clock.h"
#include "core/tasks.h"

#include <thread>

namespace orv::core::clock {
namespace {

using steady = std::chrono::steady_clock;

// One thread serving every real timer of the process. It sleeps until the earliest deadline and
// is never destroyed, so timers may be used during static destruction.
class timerService {
 public:
  struct entry {
    Chan<Time> ch{1};
    Duration period{0};
    bool armed = false;
    std::pair<steady::time_point, std::uint64_t> key;
  };

  static timerService& get() {
    static timerService* s = new timerService();
    return *s;
  }

  void arm(const std::shared_ptr<entry>& e, steady::time_point at) {
    std::lock_guard<std::mutex> l(mu_);
    disarmLocked(e);
    e->key = {at, ++seq_};
    e->armed = true;
    bool first = q_.empty() || e->key < q_.begin()->first;
    q_.emplace(e->key, e);
    if (!started_) {
      started_ = true;
      std::thread([this] {
        SetThreadName("timers");
        loop();
      }).detach();
    }
    if (first) cv_.notify_one();
  }

  bool disarm(const std::shared_ptr<entry>& e) {
    std::lock_guard<std::mutex> l(mu_);
    return disarmLocked(e);
  }

 private:
  bool disarmLocked(const std::shared_ptr<entry>& e) {
    if (!e->armed) return false;
    q_.erase(e->key);
    e->armed = false;
    return true;
  }

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto at = q_.begin()->first.first;
      auto now = steady::now();
      if (at > now) {
        cv_.wait_until(l, at);
        continue;
      }
      auto e = q_.begin()->second;
      q_.erase(q_.begin());
      e->armed = false;
      e->ch.TrySend(std::chrono::system_clock::now());
      if (e->period > Duration::zero()) {
        // Next tick one period after the previous deadline; skip ticks that are already late.
        auto next = at + e->period;
        if (next <= now) next = now + e->period - (now - at) % e->period;
        e->key = {next, ++seq_};
        e->armed = true;
        q_.emplace(e->key, e);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<steady::time_point, std::uint64_t>, std::shared_ptr<entry>> q_;
  std::uint64_t seq_ = 0;
  bool started_ = false;
};

class realTimer : public Timer {
 public:
  realTimer(Duration d, Duration period) : e_(std::make_shared<timerService::entry>()) {
    e_->period = period;
    timerService::get().arm(e_, steady::now() + d);
  }
  ~realTimer() override { timerService::get().disarm(e_); }
  Chan<Time> C() const override { return e_->ch; }
  bool Stop() override { return timerService::get().disarm(e_); }
  void Reset(Duration d) override {
    auto& svc = timerService::get();
    svc.disarm(e_);
    if (e_->period > Duration::zero()) e_->period = d;
    svc.arm(e_, steady::now() + d);
  }

 private:
  std::shared_ptr<timerService::entry> e_;
};

class realClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> NewTimer(Duration d) override { return std::make_shared<realTimer>(d, Duration::zero()); }
  std::shared_ptr<Timer> NewTicker(Duration period) override {
    if (period <= Duration::zero()) period = Duration(1);
    return std::make_shared<realTimer>(period, period);
  }
};

}  // namespace

std::shared_ptr<Clock> Real() {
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
  Duration period{0};
  bool armed = false;
  std::pair<Time, std::uint64_t> key;
};

class FakeClock::fakeTimer : public Timer {
 public:
  fakeTimer(std::shared_ptr<FakeClock> c, std::shared_ptr<entry> e) : c_(std::move(c)), e_(std::move(e)) {}
  ~fakeTimer() override { c_->disarm(e_); }
  Chan<Time> C() const override { return e_->ch; }
  bool Stop() override { return c_->disarm(e_); }
  void Reset(Duration d) override {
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
  return now_;
}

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

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  Time target = now_ + std::chrono::duration_cast<Time::duration>(d);
  while (!q_.empty() && q_.begin()->first.first <= target) {
    auto e = q_.begin()->second;
    q_.erase(q_.begin());
    e->armed = false;
    if (e->key.first > now_) now_ = e->key.first;
    e->ch.TrySend(now_);
    if (e->period > Duration::zero()) arm(e, e->key.first + std::chrono::duration_cast<Time::duration>(e->period));
  }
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
