#include "sys/ticker.h"

#include <algorithm>
#include <mutex>

#include "core/clock.h"

namespace orv::sys {

namespace {

Ts tsOf(core::clock::Time t) { return static_cast<Ts>(core::clock::Unix(t)); }

// The time until second s begins, at least a millisecond: a timer that came a little early is
// followed by one right at the second.
core::Duration untilSecond(Ts s) {
  auto d = core::Duration(static_cast<std::int64_t>(s) * 1000000000LL - core::clock::UnixNano(core::clock::Now()));
  return std::max<core::Duration>(d, std::chrono::milliseconds(1));
}

// The longest single wait: a step of the wall clock is noticed at the next wake-up, so at most
// this long after it.
constexpr core::Duration kMaxWait = std::chrono::seconds(60);
// A difference this large between the wall clock's and the monotonic clock's progress is a step.
constexpr core::Duration kStep = std::chrono::seconds(1);

// The ticker's interval is never 0 (RandomTick refuses it), so the shared helper cannot fail here.
Ts RandomlyWithinNext(Ts t, Ts n, const std::vector<std::uint32_t>& extra) {
  auto [r, err] = extra.empty() ? core::ts::RandomlyWithinNext(t, n) : core::ts::RandomlyWithinNext(t, n, {extra[0]});
  return err ? t : r;
}

}  // namespace

// The ticker's state; its timers hold it only while they call it.
struct RandomTicker::State : std::enable_shared_from_this<RandomTicker::State> {
  State(Ts i, std::vector<std::uint32_t> e) : interval(i), entropy(std::move(e)) {}

  const Ts interval;
  const std::vector<std::uint32_t> entropy;
  const core::Chan<Ts> ch{1};

  std::mutex mu;  // guards the fields below; the queue is closed under it
  bool stopped = false;
  std::shared_ptr<core::clock::Timer> timer;
  std::shared_ptr<core::clock::Timer> fired;
  Ts next = 0;
  bool counting = false;
  // Both clocks when the current wait began: the wall clock's progress beyond the monotonic
  // clock's is a step of the wall clock.
  std::int64_t armedWall = 0;
  core::Duration armedMono{};

  // Waits on the monotonic clock (at most kMaxWait at a time). The timers refer to the state
  // weakly (the state holds them); the one that fired stays held until the next arm, so that it
  // outlives its own call.
  void arm(core::Duration d, void (State::*fn)(core::clock::Time)) {
    std::weak_ptr<State> weak = shared_from_this();
    fired = std::move(timer);
    armedWall = core::clock::UnixNano(core::clock::Now());
    armedMono = core::clock::Monotonic();
    timer = core::clock::AfterFunc(std::min(d, kMaxWait), [weak, fn](core::clock::Time t) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> l(self->mu);
      if (!self->stopped) (self.get()->*fn)(t);
    });
  }

  Ts nextIn(Ts now) const {
    Ts w = now - now % interval;
    Ts n = RandomlyWithinNext(w, interval, entropy);
    if (n < now) {
      Ts up = now % interval == 0 ? now : w + interval;
      n = RandomlyWithinNext(up, interval, entropy);
    }
    return n;
  }

  // Counting starts: the first second that delivers.
  void begin(core::clock::Time) {
    counting = true;
    next = nextIn(tsOf(core::clock::Now()));
    arm(untilSecond(next), &State::fire);
  }

  // The step of the wall clock since the wait began (0 when within kStep).
  core::Duration wallStep() const {
    const core::Duration wall(core::clock::UnixNano(core::clock::Now()) - armedWall);
    const core::Duration step = wall - (core::clock::Monotonic() - armedMono);
    return (step >= kStep || step <= -kStep) ? step : core::Duration::zero();
  }

  void fire(core::clock::Time) {
    const Ts t = tsOf(core::clock::Now());
    // Set back: the aligned second of the new clock, not a wait until the old one comes again.
    if (wallStep() < core::Duration::zero()) next = nextIn(t);
    // Set forward past the due second: delivered now (also when the wait was not over yet).
    if (t < next) {
      arm(untilSecond(next), &State::fire);
      return;
    }
    deliver(t);
  }

  void deliver(Ts t) {
    // A reader that has not taken the last one yet does not get this one.
    (void)ch.TrySend(t);
    // The next delivery belongs to a later window than this one, and not to a window that has
    // begun before now (a late reader skips it).
    Ts now = tsOf(core::clock::Now());
    Ts up = now % interval == 0 ? now : now - now % interval + interval;
    Ts after = t - t % interval + interval;
    next = RandomlyWithinNext(std::max(up, after), interval, entropy);
    arm(untilSecond(next), &State::fire);
  }

  void stop() {
    std::lock_guard<std::mutex> l(mu);
    if (stopped) return;
    stopped = true;
    if (timer) timer->Stop();
    ch.Close();
  }
};

RandomTicker::~RandomTicker() { Stop(); }

core::Chan<Ts> RandomTicker::C() const { return s_->ch; }

bool RandomTicker::Counting() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->counting;
}

void RandomTicker::Stop() { s_->stop(); }

core::Result<std::shared_ptr<RandomTicker>> RandomTick(Ts interval, std::vector<std::uint32_t> entropy,
                                                       core::Duration startAfter) {
  if (interval == 0) return {nullptr, core::Error::New("random ticker needs an interval of at least one second")};
  std::shared_ptr<RandomTicker> t(new RandomTicker());
  t->s_ = std::make_shared<RandomTicker::State>(interval, std::move(entropy));
  if (startAfter < core::Duration::zero()) {
    // Counting starts on a whole second.
    auto rem = core::clock::UnixNano(core::clock::Now()) % 1000000000LL;
    startAfter = core::Duration(rem == 0 ? 0 : 1000000000LL - rem);
  }
  std::lock_guard<std::mutex> l(t->s_->mu);
  t->s_->arm(startAfter, &RandomTicker::State::begin);
  return {t, {}};
}

}  // namespace orv::sys
