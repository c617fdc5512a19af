/*
 * Checks boundary arithmetic, boundary timers, tickers and random text. The timer and ticker tests
 * swap a FakeClock into the process-wide provider, create the object under test, then move time by
 * hand, so they never really wait. The swap has to come first, because the timers are registered
 * on whichever clock is current at creation.
 */
#include "core/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <set>

namespace orv::core::timeutil {
namespace {

using namespace std::chrono_literals;

clock::Time at(std::int64_t unixSec, std::int64_t ns = 0) { return clock::FromUnixNano(unixSec * 1000000000LL + ns); }

TEST(TimeutilNextBoundary, Table) {
  // 2023-11-14 22:13:20 UTC is 1700000000.
  const std::int64_t noon = 1699963200;  // 2023-11-14 12:00:00 UTC
  // The base second is a multiple of 3600, so minute and hour boundaries can be read as plain
  // offsets from it: one nanosecond past +60 must go on to +120.
  struct {
    clock::Time t;
    Duration d;
    clock::Time want;
  } cases[] = {
      {at(noon + 30), 1min, at(noon + 60)},          // 12:00:30 -> 12:01:00
      {at(noon + 60), 1min, at(noon + 60)},          // on the boundary: itself
      {at(noon + 60, 1), 1min, at(noon + 120)},      // one nanosecond past
      {at(noon + 59, 999999999), 1min, at(noon + 60)},
      {at(noon + 1), 1h, at(noon + 3600)},
      {at(noon, 300000000), 1s, at(noon + 1)},
      {at(noon + 30), Duration(-1), at(noon + 30)},  // no boundary: the time itself
      {at(noon + 30), 0s, at(noon + 30)},
      {at(noon + 30), -1min, at(noon + 30)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(clock::UnixNano(NextBoundary(c.t, c.d)), clock::UnixNano(c.want))
        << clock::UnixNano(c.t) << " / " << c.d.count();
  }
}

TEST(TimeutilToBoundary, FiresAtNextBoundaryOnTheClock) {
  auto fake = std::make_shared<clock::FakeClock>(at(1700000000));  // 20s past a whole minute
  auto g = clock::provider.Swap(fake);
  auto timer = ToBoundary(1min);
  // The wait is 40s, so at 39s the timer must still be silent; one more second reaches 1700000040.
  fake->Advance(39s);
  EXPECT_FALSE(timer->C().TryRecv());
  fake->Advance(1s);
  auto fired = timer->C().TryRecv();
  ASSERT_TRUE(fired);
  EXPECT_EQ(clock::Unix(*fired), 1700000040);
  EXPECT_EQ(clock::Unix(*fired) % 60, 0);

  // On a boundary already: fires at once.
  auto now = ToBoundary(1min);
  // The wait is zero here, so the tick is expected without another Advance.
  auto again = now->C().TryRecv();
  ASSERT_TRUE(again);
  EXPECT_EQ(clock::Unix(*again), 1700000040);
}

TEST(TimeutilTicker, TicksOnTheProcessClockAndStops) {
  auto fake = std::make_shared<clock::FakeClock>(at(1700000000));
  auto g = clock::provider.Swap(fake);
  auto t = NewTicker(10s);
  fake->Advance(10s);
  auto first = t->C().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(clock::Unix(*first), 1700000010);
  // An unread tick keeps its slot; the next one is dropped.
  fake->Advance(10s);
  // The tick for 1700000030 finds the one for 1700000020 still queued and is lost, so the read
  // below gives the older time and then nothing.
  fake->Advance(10s);
  auto second = t->C().TryRecv();
  ASSERT_TRUE(second);
  EXPECT_EQ(clock::Unix(*second), 1700000020);
  EXPECT_FALSE(t->C().TryRecv());
  t->Stop();
  t->Stop();
  EXPECT_EQ(fake->Pending(), 0u);
  fake->Advance(30s);
  EXPECT_FALSE(t->C().TryRecv());
}

TEST(TimeutilTicker, NonPositivePeriodNeverTicks) {
  auto fake = std::make_shared<clock::FakeClock>(at(1700000000));
  auto g = clock::provider.Swap(fake);
  // One value per kind: zero, just below zero and a whole negative period. No pending timer shows
  // that nothing was registered on the clock, and the queue has to stay open as well as empty.
  for (Duration d : {Duration(0), Duration(-1), Duration(-5s)}) {
    auto t = NewTicker(d);
    EXPECT_EQ(fake->Pending(), 0u);
    fake->Advance(1h);
    EXPECT_FALSE(t->C().TryRecv());
    EXPECT_FALSE(t->C().Closed());
    t->Stop();
  }
}

TEST(TimeutilRand, LowerHexOfTheAskedLength) {
  std::set<std::string> seen;
  for (std::size_t n : {std::size_t(16), std::size_t(1), std::size_t(4), std::size_t(0)}) {
    // Size 16 goes through the default argument. Size 0 gives an empty string, for which
    // find_first_not_of also returns npos.
    std::string r = n == 16 ? Rand() : Rand(n);
    EXPECT_EQ(r.size(), 2 * n);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
  }
  // Each draw has 16 random bytes, so a repeat, which would shrink the set, is practically
  // impossible.
  for (int i = 0; i < 20; i++) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace orv::core::timeutil
