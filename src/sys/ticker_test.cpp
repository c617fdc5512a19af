#include "sys/ticker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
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

TEST(RandomTicker, RefusesZeroInterval) {
  auto [ticker, err] = RandomTick(0, {1});
  EXPECT_TRUE(err);
  EXPECT_EQ(ticker, nullptr);
}

}  // namespace
}  // namespace orv::sys
