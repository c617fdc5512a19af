#include "core/ts/ts.h"

#include <gtest/gtest.h>

namespace orv::core::ts {
namespace {

using namespace std::chrono_literals;

TEST(TsTime, NowAndConversionKeepLow32Bits) {
  auto fake = std::make_shared<clock::FakeClock>(clock::FromUnixNano(1700000000LL * 1000000000LL + 999999999));
  auto g = clock::provider.Swap(fake);
  EXPECT_EQ(Now(), 1700000000u);
  // Past 2106 the seconds wrap around.
  EXPECT_EQ(FromTime(clock::FromUnixNano((0x100000000LL + 5) * 1000000000LL)), 5u);
}

TEST(TsRandomlyWithinNext, KnownValuesAndRange) {
  // Expected values computed independently from MD5 of the big-endian seconds.
  struct {
    Ts t;
    std::uint32_t n;
    std::initializer_list<std::uint32_t> extra;
    Ts want;
  } cases[] = {
      {1700000000u, 60, {}, 1700000027u},
      {1700000000u, 60, {12345}, 1700000057u},
      {1700000000u, 3600, {7, 99}, 1700003172u},  // only the first extra counts
      {0xFFFFFFF0u, 4000000, {0x20}, 2612203u},    // t + extra and the result wrap around
  };
  for (auto& c : cases) {
    auto [got, err] = RandomlyWithinNext(c.t, c.n, c.extra);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, c.want) << c.t << " " << c.n;
  }
  for (Ts t = 1700000000u; t < 1700000000u + 500; t += 7) {
    EXPECT_EQ(RandomlyWithinNext(t, 1).first, t);
    auto [v, err] = RandomlyWithinNext(t, 60, {t});
    ASSERT_FALSE(err);
    EXPECT_GE(v, t);
    EXPECT_LE(v, t + 59);
  }
}

TEST(TsRandomlyWithinNext, ZeroIntervalIsRefused) {
  auto [v, err] = RandomlyWithinNext(1700000000u, 0, {3});
  EXPECT_TRUE(err == ErrZeroInterval);
  EXPECT_EQ(v, 0u);
}

// An underlying ticker the test feeds by hand, through a rendezvous queue so that each Send
// returns only once the Ts ticker's task has taken the tick.
class handTicker : public timeutil::Ticker {
 public:
  Chan<clock::Time> C() const override { return ch; }
  void Stop() override { stops++; }
  Chan<clock::Time> ch{0};
  std::atomic<int> stops{0};
};

TEST(TsTicker, SlowReaderSeesOnlyOnePendingTick) {
  auto hand = std::make_shared<handTicker>();
  Duration asked{};
  auto g = newTimeutilTicker.Swap([&](Duration d) -> std::shared_ptr<timeutil::Ticker> {
    asked = d;
    return hand;
  });
  auto t = NewTicker(5s);
  EXPECT_EQ(asked, 5s);
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(hand->ch.SendFor(clock::FromUnixNano((1700000000LL + i) * 1000000000LL), 5s));
  }
  t->Stop();  // the quit is taken after the third tick was handled
  EXPECT_EQ(hand->stops.load(), 1);
  EXPECT_EQ(t->C().Len(), 1u);
  EXPECT_EQ(t->C().TryRecv(), std::optional<Ts>(1700000001u));  // later ticks were dropped
  EXPECT_FALSE(t->C().Closed());
  t->Stop();  // a second Stop returns at once
  EXPECT_EQ(hand->stops.load(), 1);
}

TEST(TsTicker, FollowsTheFakeClockThroughTheDefaultFactory) {
  auto fake = std::make_shared<clock::FakeClock>();
  auto g = clock::provider.Swap(fake);
  auto t = NewTicker(1min);
  ASSERT_TRUE(fake->WaitForTimers(1));
  for (int i = 1; i <= 3; i++) {
    fake->Advance(1min);
    auto v = t->C().RecvFor(5s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 1700000000u + 60u * static_cast<unsigned>(i));
  }
  t->Stop();
  EXPECT_EQ(fake->Pending(), 0u);
}

}  // namespace
}  // namespace orv::core::ts
