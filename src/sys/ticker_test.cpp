#include "sys/ticker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/clock.h"

namespace orv::sys {
namespace {

using namespace std::chrono_literals;

// The second within [t, t + n) for entropy e, computed here from the definition.
Ts chosen(Ts t, Ts n, std::uint32_t e) {
  Ts v = t + e;
  unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  unsigned char d[EVP_MAX_MD_SIZE];
  EVP_Digest(in, 4, d, nullptr, EVP_md5(), nullptr);
  Ts r = (Ts(d[0]) << 24) | (Ts(d[1]) << 16) | (Ts(d[2]) << 8) | Ts(d[3]);
  return t + r % n;
}

std::uint32_t entropyFor(Ts window, Ts offset) {
  for (std::uint32_t e = 0; e < 1000000; e++) {
    if (chosen(window, 60, e) == window + offset) return e;
  }
  throw std::runtime_error("no entropy found");
}

core::clock::Time at(Ts t, core::Duration extra = {}) {
  return core::clock::FromUnixNano(static_cast<std::int64_t>(t) * 1000000000LL + extra.count());
}

// One delivery per window of 60 seconds at its chosen second; a window whose second lies before
// the start of counting is skipped, and one whose second is the very first counted gets it.
TEST(RandomTicker, DeliversOncePerWindowAtItsSecond) {
  const Ts base = 1700000000 - 1700000000 % 60 + 600;  // a minute start
  struct Case {
    const char* name;
    std::uint32_t entropy;
  } cases[] = {
      {"chosen second 5 of the start minute", entropyFor(base, 5)},
      {"chosen second 10, where counting starts", entropyFor(base, 10)},
      {"chosen second 0 of the next minute", entropyFor(base + 60, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start 9.5 seconds into the minute: counting begins at second 10.
    auto fake = std::make_shared<core::clock::FakeClock>(at(base + 9, 500ms));
    auto g = core::clock::provider.Swap(fake);
    auto [ticker, err] = RandomTick(60, {c.entropy});
    ASSERT_FALSE(err);

    const Ts first = base + 10, last = base + 200;
    std::vector<Ts> got, want;
    for (Ts w = base; w <= last; w += 60) {
      Ts s = chosen(w, 60, c.entropy);
      if (s >= first && s <= last) want.push_back(s);
    }
    // Every 100 ms, reading at once: each delivery comes in the second it belongs to.
    fake->Advance(500ms);
    while (core::clock::Unix(core::clock::Now()) <= static_cast<std::int64_t>(last)) {
      fake->Advance(100ms);
      if (auto v = ticker->C().TryRecv()) {
        got.push_back(*v);
        EXPECT_EQ(static_cast<std::int64_t>(*v), core::clock::Unix(core::clock::Now()))
            << "delivered in another second";
      }
    }
    EXPECT_EQ(got, want);
    ticker->Stop();
    fake->Advance(120s);
    bool closed = false;
    EXPECT_FALSE(ticker->C().RecvFor(1s, &closed));
    EXPECT_TRUE(closed);
  }
}

// Counting starts where asked; a reader that does not take a delivery finds it when it comes
// back, and the deliveries meanwhile are dropped.
TEST(RandomTicker, CountsFromTheGivenStartAndDropsWhatAFullQueueCannotTake) {
  const Ts base = 1700000000 - 1700000000 % 60 + 600;
  const auto e = entropyFor(base + 60, 30);  // second 30 of the second minute
  auto fake = std::make_shared<core::clock::FakeClock>(at(base + 1));
  auto g = core::clock::provider.Swap(fake);
  // Counting from the next minute: the first minute's second is never delivered.
  auto [ticker, err] = RandomTick(60, {e}, 59s);
  ASSERT_FALSE(err);
  EXPECT_FALSE(ticker->Counting());
  fake->Advance(59s);
  EXPECT_TRUE(ticker->Counting());
  EXPECT_FALSE(ticker->C().TryRecv());
  fake->Advance(31s);  // to second 30 of the second minute
  auto first = ticker->C().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, base + 90);

  // Nothing read for three minutes: the first of them waits in the queue, the others are gone.
  for (int i = 0; i < 180; i++) fake->Advance(1s);
  auto queued = ticker->C().TryRecv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, chosen(base + 120, 60, e));
  EXPECT_FALSE(ticker->C().TryRecv());
  // Read again: deliveries resume, each at its window's second.
  const Ts readAgain = static_cast<Ts>(core::clock::Unix(core::clock::Now()));
  std::vector<Ts> later;
  for (int i = 0; i < 120; i++) {
    fake->Advance(1s);
    if (auto v = ticker->C().TryRecv()) later.push_back(*v);
  }
  ASSERT_FALSE(later.empty());
  for (Ts v : later) {
    EXPECT_GT(v, readAgain);
    EXPECT_EQ(v, chosen(v - v % 60, 60, e));
  }
  ticker->Stop();
}

// The wall clock stepped alone (the monotonic clock and the timers keep their pace): set back,
// the next delivery is the aligned second of the new clock, not the old second come again; set
// forward past the due second, the delivery comes within a minute, not when the old wait ends.
TEST(RandomTicker, FollowsStepsOfTheWallClock) {
  const Ts base = 1700000000 - 1700000000 % 3600 + 3600;  // an hour start
  {
    SCOPED_TRACE("set back 120 s");
    const auto e = entropyFor(base, 30);
    auto fake = std::make_shared<core::clock::FakeClock>(at(base, 500ms));
    auto g = core::clock::provider.Swap(fake);
    auto [ticker, err] = RandomTick(60, {e});
    ASSERT_FALSE(err);
    for (int i = 0; i < 20; i++) fake->Advance(1s);  // wall base+20, the due second base+30
    fake->StepWall(-120s);                           // wall base-100
    // The old second, base+30, would come back after 130 s; the new clock's comes first.
    std::optional<Ts> v;
    std::int64_t deliveredAt = 0;
    for (int i = 0; i < 130 && !v; i++) {
      fake->Advance(1s);
      v = ticker->C().TryRecv();
      deliveredAt = core::clock::Unix(core::clock::Now());
    }
    ASSERT_TRUE(v);
    // Woken at wall base-90 (where the wait for base+30 ended): the aligned second after it.
    const Ts woke = base - 90;
    Ts want = chosen(woke - woke % 60, 60, e);
    if (want < woke) want = chosen(woke - woke % 60 + 60, 60, e);
    EXPECT_EQ(*v, want);
    EXPECT_EQ(deliveredAt, static_cast<std::int64_t>(want));
    ticker->Stop();
  }
  {
    SCOPED_TRACE("set forward an hour");
    const Ts hourly = 3600;
    std::uint32_t e = 0;
    while (chosen(base, hourly, e) < base + 1800) e++;  // due in the second half hour
    const Ts due = chosen(base, hourly, e);
    auto fake = std::make_shared<core::clock::FakeClock>(at(base, 500ms));
    auto g = core::clock::provider.Swap(fake);
    auto [ticker, err] = RandomTick(hourly, {e});
    ASSERT_FALSE(err);
    for (int i = 0; i < 10; i++) fake->Advance(1s);
    fake->StepWall(std::chrono::seconds(hourly));  // past the due second
    std::optional<Ts> v;
    int waited = 0;
    for (; waited < 61 && !v; waited++) {
      fake->Advance(1s);
      v = ticker->C().TryRecv();
    }
    ASSERT_TRUE(v) << "nothing within a minute of the step; due was " << due;
    EXPECT_GT(*v, due);
    EXPECT_EQ(static_cast<std::int64_t>(*v), core::clock::Unix(core::clock::Now()));
    // And the next window's second after that, on the new clock.
    const Ts nextWindow = *v - *v % hourly + hourly;
    std::optional<Ts> w;
    for (int i = 0; i < 2 * 3600 && !w; i++) {
      fake->Advance(1s);
      w = ticker->C().TryRecv();
    }
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, chosen(nextWindow, hourly, e));
    ticker->Stop();
  }
}

TEST(RandomTicker, RefusesZeroInterval) {
  auto [ticker, err] = RandomTick(0, {1});
  EXPECT_TRUE(err);
  EXPECT_EQ(ticker, nullptr);
}

}  // namespace
}  // namespace orv::sys
