/*
 * Checks the channel, signal, select, scoped variable and clock primitives, using real threads for
 * blocking behaviour and a hand-driven clock where deadlines must be exact. The threaded tests
 * start workers, change a shared channel, signal or clock from the test thread, then join before
 * reading final results. Clock tests install a fake through the provider and hold the returned
 * guard until they end. Real-timer tests use short delays with long receive limits, so a slow
 * machine delays them rather than failing them.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/loop.h"

namespace orv::core {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedSendRecvAndCloseDrains) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));  // full
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.Send(4));
  // A nullopt from Recv therefore means closed and drained: 1 and 2 come out first, in sending
  // order.
  EXPECT_EQ(c.Recv(), 1);  // buffered values survive the close
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), std::nullopt);
  bool closed = false;
  // An open but empty channel also gives nullopt here, so the flag is what tells the two apart.
  EXPECT_EQ(c.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(Chan, RendezvousSendWaitsForTheReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));  // nobody is receiving
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(c.Send(7));
    sent = true;
  });
  // The sender cannot finish until the value is taken.
  EXPECT_FALSE(Signal::New().WaitFor(30ms));
  // This holds on a slow machine too: a sender that has not started yet leaves the flag false as
  // well.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Recv(), 7);
  // Recv can return before the sender has stored its flag, so the check has to wait for the join.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, RendezvousSendGivesUpOnCancelAndTakesItsValueBack) {
  Chan<int> c(0);
  Signal cancel = Signal::New();
  // Send must return false whether cancel closes before it starts or while it is blocked, so the
  // two threads need no ordering.
  std::thread t([&] { EXPECT_FALSE(c.Send(1, cancel)); });
  cancel.Close();
  t.join();
  // An empty result shows that the abandoned 1 was not left for a later receiver; the timed-out 2
  // is checked the same way.
  EXPECT_EQ(c.TryRecv(), std::nullopt);
  EXPECT_FALSE(c.SendFor(2, 10ms));
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

TEST(Chan, CloseWakesEveryBlockedReceiver) {
  Chan<int> c(0);
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      // A receiver that arrives after the close gets nullopt too, so the test need not wait for
      // all four to block.
      if (!c.Recv()) woke++;
    });
  }
  c.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
    Chan<int> c(cap);
    constexpr int kPer = 2000, kProducers = 3, kConsumers = 3;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; p++) {
      ts.emplace_back([&, p] {
        // Producer p sends p * 2000 to p * 2000 + 1999, so together the three send each integer
        // from 0 to 5999 once.
        for (int i = 0; i < kPer; i++) ASSERT_TRUE(c.Send(p * kPer + i));
      });
    }
    std::vector<std::thread> cs;
    for (int k = 0; k < kConsumers; k++) {
      cs.emplace_back([&] {
        while (auto v = c.Recv()) {
          sum += *v;
          count++;
        }
      });
    }
    // Producers are joined before the close because a Send on a closed channel returns false;
    // consumers are joined after it because the close is what ends their loops.
    for (auto& t : ts) t.join();
    c.Close();
    for (auto& t : cs) t.join();
    const long n = kPer * kProducers;
    EXPECT_EQ(count.load(), n) << "cap " << cap;
    // With n = 6000 the sum is 6000 * 5999 / 2 = 17997000. It catches one value delivered twice in
    // place of another, which the count would miss.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "cap " << cap;
  }
}

TEST(Signal, ClosedOnceSeenByAll) {
  Signal s = Signal::New();
  EXPECT_FALSE(s.WaitFor(1ms));
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) ts.emplace_back([&] { s.Wait(); });
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& t : ts) t.join();
  EXPECT_TRUE(s.Closed());
  // A default-constructed signal is nil: closing it reports false and waiting on it runs into the
  // limit.
  Signal nil;
  EXPECT_FALSE(nil.Close());
  EXPECT_FALSE(nil.WaitFor(1ms));
}

TEST(Select, PicksTheReadyCaseAndReportsClosedQueues) {
  Chan<int> a(1), b(1);
  Signal quit = Signal::New();
  b.TrySend(5);
  int got = 0;
  // Wait returns the position of the case that ran, counted from 0 in the order added. Only b
  // holds a value, so the index is 1.
  int idx = Select().Recv(a, [&](std::optional<int> v) { got = v.value_or(-1); })
                .Recv(b, [&](std::optional<int> v) { got = v.value_or(-1); })
                .On(quit, [&] { got = 100; })
                .Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 5);

  a.Close();
  // A closed queue counts as ready and hands its case nullopt, while b is empty again after the
  // first select.
  idx = Select().Recv(a, [&](std::optional<int> v) { got = v ? *v : -1; }).Recv(b, [](auto) {}).Wait();
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(got, -1);
}

TEST(Select, NilQueuesAreNeverReadyAndDeadlinesBound) {
  Chan<int> nil;
  Signal nilSig;
  EXPECT_EQ(Select().Recv(nil, [](auto) {}).On(nilSig, [] {}).Poll(), -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Select().Recv(nil, [](auto) {}).WaitFor(20ms), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Select, WakesWhenAWatchedQueueChanges) {
  Chan<int> a(0);
  Signal quit = Signal::New();
  std::thread t([&] { a.Send(3); });
  int got = 0;
  // v can be dereferenced unchecked because a is never closed in this test.
  EXPECT_EQ(Select().On(quit, [] {}).Recv(a, [&](std::optional<int> v) { got = *v; }).Wait(), 1);
  t.join();
  EXPECT_EQ(got, 3);

  std::thread q([&] { quit.Close(); });
  EXPECT_EQ(Select().Recv(a, [](auto) {}).On(quit, [] {}).Wait(), 1);
  q.join();
}

TEST(Select, ConcurrentSelectsShareOneQueueWithoutLoss) {
  Chan<int> c(4);
  Signal done = Signal::New();
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      for (bool run = true; run;) {
        Select().Recv(c, [&](std::optional<int> v) { got += v ? 1 : 0; }).On(done, [&] { run = false; }).Wait();
      }
    });
  }
  for (int i = 0; i < 3000; i++) ASSERT_TRUE(c.Send(i));
  // Every value is taken before the consumers are told to stop.
  for (int i = 0; i < 500 && c.Len() > 0; i++) std::this_thread::sleep_for(1ms);
  done.Close();
  for (auto& t : ts) t.join();
  // A consumer may see done while values are still buffered, since the wait above is bounded;
  // taken plus left must still make 3000.
  EXPECT_EQ(got.load() + static_cast<int>(c.Len()), 3000);
}

TEST(Var, OverrideIsScopedAndCallsGoThrough) {
  Var<std::function<int(int)>> twice{[](int x) { return 2 * x; }};
  EXPECT_EQ(twice(4), 8);
  {
    // The guard puts the doubling function back when the block ends, so 4 gives 8, then 5, then 8
    // again.
    auto g = twice.Swap([](int x) { return x + 1; });
    EXPECT_EQ(twice(4), 5);
  }
  EXPECT_EQ(twice(4), 8);
}

TEST(FakeClock, TimersFireInOrderOnlyWhenAdvanced) {
  auto fake = std::make_shared<clock::FakeClock>();
  auto g = clock::provider.Swap(fake);
  auto t0 = clock::Now();
  auto oneShot = clock::NewTimer(5s);
  auto ticker = clock::NewTicker(2s);
  EXPECT_EQ(fake->Pending(), 2u);
  fake->Advance(1s);
  EXPECT_EQ(oneShot->C().TryRecv(), std::nullopt);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  fake->Advance(1s);
  EXPECT_EQ(ticker->C().TryRecv(), t0 + 2s);
  fake->Advance(4s);  // ticks at 4s and 6s: the ticker holds one, the other is dropped
  EXPECT_EQ(ticker->C().TryRecv(), t0 + 4s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  // The delivered value is the deadline, t0 + 5s, although the clock has already moved on to t0 +
  // 6s.
  EXPECT_EQ(oneShot->C().TryRecv(), t0 + 5s);
  EXPECT_EQ(clock::Now(), t0 + 6s);
  EXPECT_TRUE(ticker->Stop());
  EXPECT_FALSE(ticker->Stop());
  EXPECT_EQ(fake->Pending(), 0u);
}

TEST(FakeClock, SleepReturnsWhenAdvancedAndSleepOrStopsOnQuit) {
  auto fake = std::make_shared<clock::FakeClock>();
  auto g = clock::provider.Swap(fake);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock::Sleep(10s);
    woke = true;
  });
  // Advancing before the thread has armed its timer would put its deadline 10s after the later
  // time, and the join below would hang.
  ASSERT_TRUE(fake->WaitForTimers(1));
  fake->Advance(9s);
  EXPECT_FALSE(woke.load());
  fake->Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());

  Signal quit = Signal::New();
  bool slept = true;
  std::thread s([&] { slept = clock::SleepOr(1h, quit); });
  ASSERT_TRUE(fake->WaitForTimers(1));
  quit.Close();
  // slept is a plain bool, so the join is what orders the thread's write before the read.
  s.join();
  EXPECT_FALSE(slept);
  EXPECT_EQ(fake->Pending(), 0u);
}

// A function timer runs inside Advance; it may arm timers of the same clock, and those that fall
// within the same Advance run too. Stop before the time cancels it.
TEST(FakeClock, AfterFuncRunsInAdvance) {
  auto fake = std::make_shared<clock::FakeClock>();
  auto g = clock::provider.Swap(fake);
  auto t0 = clock::Now();
  std::vector<clock::Time> calls;
  std::shared_ptr<clock::Timer> again;
  auto t = clock::AfterFunc(2s, [&](clock::Time at) {
    calls.push_back(at);
    // Kept outside the lambda because destroying the last handle to a timer disarms it.
    again = clock::AfterFunc(1s, [&](clock::Time at2) { calls.push_back(at2); });
  });
  auto stopped = clock::AfterFunc(1s, [&](clock::Time at) { calls.push_back(at); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_TRUE(t->C().nil());
  fake->Advance(1s);
  EXPECT_TRUE(calls.empty());
  fake->Advance(5s);
  // The second Advance covers t0 + 1s to t0 + 6s: t fires at t0 + 2s and arms another for t0 + 3s,
  // which fires in the same call.
  EXPECT_EQ(calls, (std::vector<clock::Time>{t0 + 2s, t0 + 3s}));
  EXPECT_EQ(clock::Monotonic() - fake->Monotonic(), Duration::zero());
  // Reset at t0 + 6s makes t fire at t0 + 7s, the third call, and that arms again for t0 + 8s.
  t->Reset(1s);
  fake->Advance(1s);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_TRUE(again->Stop());  // armed once more by the call
  EXPECT_EQ(fake->Pending(), 0u);
}

// Real function timers run on the event loop's thread; Stop in time cancels one.
TEST(RealClock, AfterFuncRunsOnTheLoop) {
  Chan<bool> ran(2);
  // Capacity 2 lets the callback's Send finish without a reader, so it does not hold up the loop's
  // thread.
  auto t = clock::AfterFunc(5ms, [ran](clock::Time) { ran.Send(loop::OnLoopThread()); });
  EXPECT_EQ(ran.RecvFor(2s), true);
  EXPECT_FALSE(t->Stop());
  auto late = clock::AfterFunc(1h, [ran](clock::Time) { ran.Send(false); });
  EXPECT_TRUE(late->Stop());
  // Reset also arms a stopped timer; the false received next can come only from this callback.
  late->Reset(1ms);
  EXPECT_EQ(ran.RecvFor(2s), false);
  auto before = clock::Monotonic();
  clock::Sleep(2ms);
  EXPECT_GE(clock::Monotonic() - before, 2ms);
}

TEST(RealClock, TimerAndTickerFire) {
  auto t = clock::NewTimer(5ms);
  EXPECT_TRUE(t->C().RecvFor(2s).has_value());
  auto tick = clock::NewTicker(2ms);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(tick->C().RecvFor(2s).has_value());
  tick->Stop();
  auto late = clock::NewTimer(1h);
  EXPECT_TRUE(late->Stop());
  EXPECT_FALSE(late->C().RecvFor(10ms).has_value());
}

}  // namespace
}  // namespace orv::core
