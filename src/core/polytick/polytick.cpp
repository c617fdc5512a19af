#include "core/polytick/polytick.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/thread.h"

namespace orv::core::polytick {
namespace {

class subscriber;

// The base tick of a subscriber that receives none.
constexpr std::int64_t kNever = INT64_MAX;
// How long the base timer sleeps when no subscriber is due.
constexpr Duration kParkedFor = std::chrono::hours(1);

// Success history of the dropped-rate rule: the share of deliveries that found the previous
// tick read, over roughly the last `window` deliveries.
struct movingAverage {
  static constexpr std::uint32_t window = 100;
  std::uint32_t val = 0;  // sum of 100 (read) or 0 (lost) per sample, decayed past the window
  std::uint32_t samples = 0;

  void add(bool success) {
    std::uint32_t v = success ? 100 : 0;
    if (samples < window) {
      samples++;
      val += v;
    } else {
      val = val - val / window + v;
    }
  }
  std::uint32_t percentSuccess() const { return samples == 0 ? 100 : val / samples; }
};

class ticker : public Ticker, public std::enable_shared_from_this<ticker> {
 public:
  ticker(Duration interval, Duration offset) : interval_(interval), offset_(offset) {}
  ~ticker() override;

  void startClock();

  std::int64_t Dropped() override;
  std::map<std::string, std::int64_t> DroppedDetails() override;
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return subscribe(name, true); }
  Signal FinishCh() override { return finishCh; }
  bool IsSubscribed(const std::string& name) override;
  void Stop() override;
  Signal StopCh() override { return stopCh; }
  bool Stopped() override;
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return subscribe(name, false); }
  std::shared_ptr<Ticker> WithContext(Signal ctx) override;
  std::string String() override;

  // Guards every field of the ticker and of all its subscribers.
  std::mutex mux;
  std::map<std::string, subscriber*> subscribers;  // each subscriber removes itself before it dies
  // The one timer of the ticker: the phase wait, then the wake-up for the earliest base tick
  // that delivers to a subscriber. Absent after Stop.
  std::shared_ptr<clock::Timer> baseTimer;
  Signal stopCh = Signal::New();
  Signal finishCh = Signal::New();
  bool stopChClosed = false;
  bool finishChClosed = false;
  std::int64_t dropped = 0;

  void maybeFinishLocked() {
    if (stopChClosed && subscribers.empty() && !finishChClosed) {
      finishCh.Close();
      finishChClosed = true;
    }
  }
  // The index of the next base tick that has not come yet.
  std::int64_t nextTickLocked();
  // Arms the base timer for the earliest base tick due to a subscriber.
  void scheduleLocked();

 private:
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry);
  void onWake(clock::Time t);
  void fanOut(std::int64_t tick, clock::Time t);
  void closeAllLocked();

  const Duration interval_;
  const Duration offset_;
  std::vector<Thread> watchers_;  // WithContext tasks, guarded by mux
  // Base tick k falls at origin_ + k * interval_ on the clock's monotonic reading. Until the
  // phase wait has ended the origin is unknown (running_ false) and the next tick is tick 0.
  bool running_ = false;
  Duration origin_{};
  std::int64_t done_ = 0;              // the latest base tick fanned out
  std::int64_t armedFor_ = kNotArmed;  // the base tick the timer waits for
  static constexpr std::int64_t kNotArmed = -1;
  static constexpr std::int64_t kParked = -2;
};

class subscriber : public Subscriber {
 public:
  subscriber(std::shared_ptr<ticker> o, std::string n) : owner(std::move(o)), name(std::move(n)) {}
  ~subscriber() override { Unsubscribe(); }

  Chan<clock::Time> C() override {
    std::lock_guard<std::mutex> l(owner->mux);
    if (!started) {
      started = true;
      due = ticksToSkip < 0 ? kNever : owner->nextTickLocked() + ticksToSkip;
      owner->scheduleLocked();
    }
    return ch;
  }
  std::string Name() override { return name; }
  void Nuke() override {
    std::lock_guard<std::mutex> l(owner->mux);
    closeLocked();
  }
  void NukeOnDroppedRate(int percent) override {
    std::lock_guard<std::mutex> l(owner->mux);
    minSuccessPct = percent;
    if (percent > 0) {
      successPct.emplace();
    } else {
      successPct.reset();
    }
  }
  bool NukedByDroppedRate() override {
    std::lock_guard<std::mutex> l(owner->mux);
    return nukedByLostTicks;
  }
  void SetPeriod(std::int64_t p, std::int64_t offset) override {
    std::lock_guard<std::mutex> l(owner->mux);
    bool change = true;
    if (p <= 0) {
      period = 0;
      ticksToSkip = -1;
    } else {
      change = p != period;
      period = p;
      ticksToSkip = (offset >= 0 && offset < p) ? p - offset - 1 : 0;
    }
    if (change && started && !chClosed && ch.TryRecv()) {
      if (ticksToSkip > 0) ticksToSkip--;
    }
    if (started) {
      due = ticksToSkip < 0 ? kNever : owner->nextTickLocked() + ticksToSkip;
      owner->scheduleLocked();
    }
  }
  void Unsubscribe() override {
    std::lock_guard<std::mutex> l(owner->mux);
    if (unsubscribed) return;
    unsubscribed = true;
    auto it = owner->subscribers.find(name);
    if (it != owner->subscribers.end() && it->second == this) owner->subscribers.erase(it);
    closeLocked();
    owner->maybeFinishLocked();
  }

  void closeLocked() {
    if (chClosed) return;
    ch.Close();
    chClosed = true;
  }

  // All fields below are guarded by owner->mux.
  Chan<clock::Time> ch{1};
  const std::shared_ptr<ticker> owner;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  std::int64_t dropped = 0;
  std::int64_t period = 1;
  // Base ticks to skip before the next delivery, counted from the next base tick; negative:
  // paused. A started subscriber keeps the same as the absolute base tick of its next delivery.
  std::int64_t ticksToSkip = 0;
  std::int64_t due = kNever;
  int minSuccessPct = 0;
  std::optional<movingAverage> successPct;
};

ticker::~ticker() {
  // Only reached when no subscriber is left (each holds its owner).
  Stop();
  for (auto& w : watchers_) w.join();
}

std::int64_t ticker::Dropped() {
  std::lock_guard<std::mutex> l(mux);
  return dropped;
}

std::map<std::string, std::int64_t> ticker::DroppedDetails() {
  std::lock_guard<std::mutex> l(mux);
  std::map<std::string, std::int64_t> out;
  for (auto& [name, s] : subscribers) out[name] = s->dropped;
  return out;
}

bool ticker::IsSubscribed(const std::string& name) {
  std::lock_guard<std::mutex> l(mux);
  return subscribers.count(name) > 0;
}

void ticker::Stop() {
  std::lock_guard<std::mutex> l(mux);
  if (stopChClosed) return;
  stopCh.Close();
  stopChClosed = true;
  if (baseTimer) {
    baseTimer->Stop();
    baseTimer.reset();
  }
  closeAllLocked();
  maybeFinishLocked();
}

bool ticker::Stopped() {
  std::lock_guard<std::mutex> l(mux);
  return stopChClosed;
}

std::shared_ptr<Ticker> ticker::WithContext(Signal ctx) {
  std::lock_guard<std::mutex> l(mux);
  if (!stopChClosed) {
    auto [t, err] = StartThread("tick-watch", StackSmall, [this, ctx, stop = stopCh] {
      bool cancelled = false;
      Select().On(stop, [] {}).On(ctx, [&] { cancelled = true; }).Wait();
      if (cancelled) Stop();
    });
    // Out of threads the context goes unwatched: the ticker then ends only by Stop.
    if (!err) watchers_.push_back(std::move(t));
  }
  return shared_from_this();
}

std::string ticker::String() {
  std::lock_guard<std::mutex> l(mux);
  std::vector<std::string> subs;
  for (auto& [name, s] : subscribers) subs.push_back(Sprintf("%s(chClosed:%v)", name, s->chClosed));
  std::sort(subs.begin(), subs.end());
  std::string joined;
  for (std::size_t i = 0; i < subs.size(); i++) {
    if (i > 0) joined += ',';
    joined += subs[i];
  }
  return Sprintf("polytick.ticker{subscribers:{%s}, stopChClosed:%v, finishChClosed:%v, dropped:%v}", joined,
                 stopChClosed, finishChClosed, dropped);
}

std::shared_ptr<Subscriber> ticker::subscribe(const std::string& name, bool dry) {
  auto s = std::make_shared<subscriber>(shared_from_this(), name);
  std::lock_guard<std::mutex> l(mux);
  auto it = subscribers.find(name);
  if (it != subscribers.end()) {
    subscriber* old = it->second;
    s->dropped = old->dropped;
    old->closeLocked();
    // Marked in any case, so that the old one's Unsubscribe cannot remove its successor.
    old->unsubscribed = true;
  }
  if (dry || stopChClosed) s->closeLocked();
  subscribers[name] = s.get();
  return s;
}

void ticker::closeAllLocked() {
  for (auto& [name, s] : subscribers) s->closeLocked();
}

// Delivers base tick `tick` (and any passed since the last fan-out) to every started subscriber
// whose delivery is due by then; each gets at most one tick, stamped t.
void ticker::fanOut(std::int64_t tick, clock::Time t) {
  for (auto& [name, s] : subscribers) {
    if (!s->started || s->chClosed || s->due > tick) continue;
    // The next delivery falls on the same phase of the period, after this tick.
    s->due += s->period * ((tick - s->due) / s->period + 1);
    bool lost = s->ch.TryRecv().has_value();
    if (lost) {
      s->dropped++;
      dropped++;
    }
    s->lastTickLost = lost;
    if (s->successPct) {
      s->successPct->add(!lost);
      if (s->successPct->samples >= 10 &&
          s->successPct->percentSuccess() < static_cast<std::uint32_t>(s->minSuccessPct)) {
        s->nukedByLostTicks = true;
        s->closeLocked();
        continue;
      }
    }
    s->ch.TrySend(t);
  }
}

std::int64_t ticker::nextTickLocked() {
  if (!running_) return 0;
  std::int64_t passed = (clock::Monotonic() - origin_) / interval_;
  return std::max(done_, passed) + 1;
}

void ticker::scheduleLocked() {
  if (!baseTimer || !running_) return;
  const std::int64_t now = nextTickLocked() - 1;
  std::int64_t first = kNever;
  for (auto& [name, s] : subscribers) {
    if (s->started && !s->chClosed) first = std::min(first, s->due);
  }
  // Nothing due within the parking time: sleep that long and look again.
  if (first != kNever && first - now > kParkedFor / interval_) first = kNever;
  if (first == kNever) {
    if (armedFor_ == kParked) return;
    armedFor_ = kParked;
    baseTimer->Reset(kParkedFor);
    return;
  }
  if (armedFor_ == first) return;
  armedFor_ = first;
  baseTimer->Reset(std::max(Duration::zero(), origin_ + interval_ * first - clock::Monotonic()));
}

void ticker::onWake(clock::Time t) {
  std::lock_guard<std::mutex> l(mux);
  if (stopChClosed) return;
  armedFor_ = kNotArmed;
  if (!running_) {
    // The phase wait is over: tick 0 falls now.
    running_ = true;
    origin_ = clock::Monotonic();
    fanOut(0, t);
    done_ = 0;
  } else if (std::int64_t tick = (clock::Monotonic() - origin_) / interval_; tick > done_) {
    fanOut(tick, t);
    done_ = tick;
  }
  scheduleLocked();
}

void ticker::startClock() {
  // No base period: nothing ever ticks, and Stop closes the mailboxes.
  if (interval_ <= Duration::zero()) return;
  std::lock_guard<std::mutex> l(mux);
  auto wake = [self = weak_from_this()](clock::Time t) {
    if (auto s = self.lock()) s->onWake(t);
  };
  if (offset_ >= Duration::zero()) {
    // Align the phase so ticks fall where Unix time modulo interval equals offset; tick 0 comes
    // at the end of the wait.
    std::int64_t iv = interval_.count();
    std::int64_t a = clock::UnixNano(clock::Now()) % iv;
    if (a < 0) a += iv;
    std::int64_t off = offset_.count();
    baseTimer = clock::AfterFunc(Duration(a == off ? 0 : a < off ? off - a : iv + off - a), wake);
    armedFor_ = 0;
    return;
  }
  running_ = true;
  origin_ = clock::Monotonic();
  done_ = 0;
  baseTimer = clock::AfterFunc(kParkedFor, wake);
  armedFor_ = kParked;
}

}  // namespace

std::shared_ptr<Ticker> New(Duration interval, Duration offset) {
  auto t = std::make_shared<ticker>(interval, offset);
  t->startClock();
  return t;
}

}  // namespace orv::core::polytick
