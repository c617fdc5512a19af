#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::core::polytick {
namespace {

using namespace std::chrono_literals;
using clock::FakeClock;
using clock::Time;

// A one-second ticker on a fake clock, without phase alignment, and a "pacer" subscriber that
// reads every tick so the test knows when a base tick has been fanned out.
class Polytick : public ::testing::Test {
 protected:
  void SetUp() override {
    t = New(1s, Duration(-1));
    ASSERT_TRUE(fake->WaitForTimers(1));
    pacer = t->Subscribe("pacer");
    pacerC = pacer->C();
  }
  void TearDown() override { t->Stop(); }

  // One base tick; returns once every subscriber has been served.
  Time tick() {
    fake->Advance(1s);
    auto v = pacerC.RecvFor(5s);
    EXPECT_TRUE(v) << "base tick not delivered";
    t->Dropped();  // takes the ticker's lock: the fan-out has finished
    return fake->Now();
  }
  // Runs n base ticks and returns the (1-based) ticks at which s received one.
  std::vector<int> deliveries(const std::shared_ptr<Subscriber>& s, int n) {
    std::vector<int> got;
    auto c = s->C();
    for (int i = 1; i <= n; i++) {
      Time now = tick();
      if (auto v = c.TryRecv()) {
        EXPECT_EQ(*v, now);
        got.push_back(i);
      }
    }
    return got;
  }

  std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
  Var<std::shared_ptr<clock::Clock>>::Override g = clock::provider.Swap(fake);
  std::shared_ptr<Ticker> t;
  std::shared_ptr<Subscriber> pacer;
  Chan<Time> pacerC;
};

TEST_F(Polytick, SlowSubscriberDropsAndKeepsOnlyTheLatestTick) {
  auto lazy = t->Subscribe("lazy");
  auto lazyC = lazy->C();
  auto idle = t->Subscribe("idle");  // never asks for its mailbox: not started
  Time last;
  for (int i = 0; i < 5; i++) last = tick();
  EXPECT_EQ(t->Dropped(), 4);
  EXPECT_EQ(t->DroppedDetails(), (std::map<std::string, std::int64_t>{{"idle", 0}, {"lazy", 4}, {"pacer", 0}}));
  EXPECT_EQ(lazyC.TryRecv(), std::optional<Time>(last));
  EXPECT_FALSE(lazyC.TryRecv());
  EXPECT_EQ(idle->C().Len(), 0u);
  // Once read, the next tick is not a drop.
  tick();
  EXPECT_EQ(t->Dropped(), 4);
  EXPECT_EQ(lazy->Name(), "lazy");
}

TEST_F(Polytick, PeriodsAndOffsets) {
  struct {
    const char* name;
    std::int64_t period, offset;
    std::vector<int> want;  // base ticks that deliver, out of 25
  } cases[] = {
      {"every tick", 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
      {"negative offset: next tick", 10, -1, {1, 11, 21}},
      {"offset 0: a whole period", 10, 0, {10, 20}},
      {"offset 3 already passed", 10, 3, {7, 17}},
      {"offset period-1", 10, 9, {1, 11, 21}},
      {"offset == period", 10, 10, {1, 11, 21}},
      {"offset > period", 10, 25, {1, 11, 21}},
      {"period 0 pauses", 0, 5, {}},
      {"negative period pauses", -3, 0, {}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = t->Subscribe("s" + std::to_string(n++));
    s->C();
    s->SetPeriod(c.period, c.offset);
    EXPECT_EQ(deliveries(s, 25), c.want);
  }
}

TEST_F(Polytick, PausedSubscriberResumesWhenItsPeriodIsSet) {
  auto s = t->Subscribe("s");
  s->C();
  s->SetPeriod(0, 3);
  EXPECT_EQ(deliveries(s, 100), std::vector<int>{});
  s->SetPeriod(5, -1);
  EXPECT_EQ(deliveries(s, 11), (std::vector<int>{1, 6, 11}));
}

TEST_F(Polytick, ConfigPollSchedule) {
  auto s = t->Subscribe("ConfigPoll");
  s->C();
  s->SetPeriod(60, -1);  // next whole second, then every minute
  EXPECT_EQ(deliveries(s, 130), (std::vector<int>{1, 61, 121}));
  s->SetPeriod(30, 0);  // 30 base ticks from now
  EXPECT_EQ(deliveries(s, 65), (std::vector<int>{30, 60}));
}

TEST_F(Polytick, PeriodChangeDiscardsAnUnreadTick) {
  auto s = t->Subscribe("s");
  auto c = s->C();
  tick();
  ASSERT_EQ(c.Len(), 1u);
  s->SetPeriod(1, -1);  // same period: not a change, the tick stays
  EXPECT_EQ(c.Len(), 1u);
  s->SetPeriod(5, 2);  // a change: the stale tick goes and the wait is one shorter
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(deliveries(s, 8), (std::vector<int>{2, 7}));
  EXPECT_EQ(t->DroppedDetails()["s"], 0);
}

TEST_F(Polytick, ResubscribeClosesTheOldMailboxAndKeepsTheDroppedCount) {
  auto old = t->Subscribe("lazy");
  auto oldC = old->C();
  for (int i = 0; i < 4; i++) tick();
  ASSERT_EQ(t->DroppedDetails()["lazy"], 3);
  auto fresh = t->Subscribe("lazy");
  EXPECT_TRUE(oldC.TryRecv());  // the last tick is still readable
  bool closed = false;
  EXPECT_FALSE(oldC.TryRecv(&closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(t->DroppedDetails()["lazy"], 3);
  EXPECT_EQ(t->Dropped(), 3);
  old->Unsubscribe();  // the replaced one cannot remove its successor
  EXPECT_TRUE(t->IsSubscribed("lazy"));
  EXPECT_EQ(deliveries(fresh, 2), (std::vector<int>{1, 2}));
}

TEST_F(Polytick, StopClosesMailboxesAndFinishesWhenEmpty) {
  auto a = t->Subscribe("a");
  auto ac = a->C();
  t->Stop();
  t->Stop();
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(t->StopCh().Closed());
  bool closed = false;
  EXPECT_FALSE(ac.RecvFor(5s, &closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(fake->Pending(), 0u);  // the base timer is stopped
  // Subscribing to a stopped ticker gives a closed mailbox.
  auto late = t->Subscribe("late");
  EXPECT_TRUE(late->C().Closed());
  EXPECT_TRUE(t->IsSubscribed("late"));
  EXPECT_FALSE(t->FinishCh().Closed());
  late->Unsubscribe();
  a->Unsubscribe();
  EXPECT_FALSE(t->FinishCh().Closed());  // the pacer is still there
  pacer->Unsubscribe();
  pacer->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Closed());
  EXPECT_FALSE(t->IsSubscribed("pacer"));
}

TEST_F(Polytick, TextForm) {
  auto b = t->Subscribe("b");
  auto a = t->DrySubscribe("a");
  EXPECT_TRUE(a->C().Closed());
  for (int i = 0; i < 3; i++) tick();
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{a(chClosed:true),b(chClosed:false),pacer(chClosed:false)}, "
            "stopChClosed:false, finishChClosed:false, dropped:0}");
  b->C();
  tick();
  tick();
  t->Stop();
  a.reset();  // dropping a subscriber unsubscribes it
  b->Unsubscribe();
  pacer->Unsubscribe();
  EXPECT_EQ(t->String(), "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:1}");
}

TEST_F(Polytick, NukeAndDroppedRateRule) {
  auto n = t->Subscribe("nuked");
  auto nc = n->C();
  n->Nuke();
  EXPECT_TRUE(nc.Closed());
  EXPECT_TRUE(t->IsSubscribed("nuked"));
  EXPECT_FALSE(n->NukedByDroppedRate());

  auto lazy = t->Subscribe("lazy");
  auto lc = lazy->C();
  lazy->NukeOnDroppedRate(50);
  for (int i = 0; i < 9; i++) tick();
  EXPECT_FALSE(lc.Closed());
  tick();  // tenth delivery: one read out of ten
  EXPECT_TRUE(lazy->NukedByDroppedRate());
  EXPECT_TRUE(lc.Closed());

  auto reader = t->Subscribe("reader");
  auto rc = reader->C();
  reader->NukeOnDroppedRate(50);
  for (int i = 0; i < 20; i++) {
    tick();
    EXPECT_TRUE(rc.TryRecv());
  }
  EXPECT_FALSE(reader->NukedByDroppedRate());
}

TEST_F(Polytick, WithContextStopsTheTicker) {
  auto ctx = Signal::New();
  EXPECT_EQ(t->WithContext(ctx), t);
  EXPECT_FALSE(t->Stopped());
  ctx.Close();
  EXPECT_TRUE(t->StopCh().WaitFor(5s));
  bool closed = false;
  EXPECT_FALSE(pacerC.RecvFor(5s, &closed));
  EXPECT_TRUE(closed);
}

// A fake clock that counts the calls of its function timers.
class countingClock : public FakeClock {
 public:
  std::shared_ptr<clock::Timer> AfterFunc(Duration d, std::function<void(Time)> fn) override {
    return FakeClock::AfterFunc(d, [this, fn = std::move(fn)](Time t) {
      calls++;
      fn(t);
    });
  }
  int calls = 0;  // read and written by the thread that advances the clock
};

// The ticker wakes only for the base ticks that deliver, not for every one.
TEST(PolytickIdle, WakesOnlyWhenADeliveryIsDue) {
  auto fake = std::make_shared<countingClock>();
  auto g = clock::provider.Swap(fake);
  auto t = New(1s, Duration(-1));
  auto s = t->Subscribe("ConfigPoll");
  auto c = s->C();
  s->SetPeriod(60, -1);
  std::vector<int> got;
  for (int i = 1; i <= 130; i++) {
    fake->Advance(1s);
    if (c.TryRecv()) got.push_back(i);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 61, 121}));
  EXPECT_EQ(fake->calls, 3);
  t->Stop();
}

TEST(PolytickAlign, TicksFallOnTheOffsetWithAnImmediateFirstTick) {
  struct {
    Duration offset;
    std::int64_t firstNs;  // nanoseconds past 1700000000s of the first tick
  } cases[] = {{0s, 1000000000}, {250ms, 1250000000}, {500ms, 500000000}};
  for (auto& c : cases) {
    // The clock starts 300ms past a whole second.
    auto fake = std::make_shared<FakeClock>(clock::FromUnixNano(1700000000LL * 1000000000LL + 300000000));
    auto g = clock::provider.Swap(fake);
    auto t = New(1s, c.offset);
    auto s = t->Subscribe("s");
    auto sc = s->C();
    ASSERT_TRUE(fake->WaitForTimers(1));  // the phase wait
    fake->Advance(Duration(c.firstNs - 300000000));
    auto first = sc.RecvFor(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(clock::UnixNano(*first), 1700000000LL * 1000000000LL + c.firstNs);
    ASSERT_TRUE(fake->WaitForTimers(1));  // the base timer
    fake->Advance(1s);
    auto second = sc.RecvFor(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(clock::UnixNano(*second), 1700000000LL * 1000000000LL + c.firstNs + 1000000000);
    t->Stop();
  }
}

TEST(PolytickAlign, StopDuringThePhaseWait) {
  auto fake = std::make_shared<FakeClock>(clock::FromUnixNano(1700000000LL * 1000000000LL + 300000000));
  auto g = clock::provider.Swap(fake);
  auto t = New(1s, 0s);
  auto s = t->Subscribe("s");
  auto sc = s->C();
  ASSERT_TRUE(fake->WaitForTimers(1));
  t->Stop();
  bool closed = false;
  EXPECT_FALSE(sc.RecvFor(5s, &closed));  // no tick, just the close
  EXPECT_TRUE(closed);
  EXPECT_EQ(fake->Pending(), 0u);
}

TEST(PolytickAlign, NonPositiveIntervalNeverTicks) {
  auto fake = std::make_shared<FakeClock>();
  auto g = clock::provider.Swap(fake);
  auto t = New(0s, 0s);
  auto s = t->Subscribe("s");
  auto sc = s->C();
  fake->Advance(1h);
  EXPECT_EQ(fake->Pending(), 0u);
  EXPECT_FALSE(sc.TryRecv());
  t->Stop();
  bool closed = false;
  EXPECT_FALSE(sc.RecvFor(5s, &closed));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace orv::core::polytick
