/*
 * Tests the runner of periodic services and the service set with real threads. A probe supplies
 * the three callbacks and exposes their progress through signals, counters and a queue of seen
 * ticks, so the tests wait for events and hardly ever sleep. Bounded waits turn a lost wake-up
 * into a failed check instead of a hang. Set members meet at barriers that open only when all of
 * them are inside the same operation at once. The death tests cover exceptions that leave the
 * runner thread.
 */
#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace orv::service {
namespace {

using namespace std::chrono_literals;
using core::Chan;
using core::Signal;
using core::ts::Ts;

// The three functions of a TsTimed, recording what happens. onStart returns `queue`, after
// waiting for `gate` (when set) or the quit signal.
struct probe {
  Chan<Ts> queue{0};  // rendezvous: a Send returns once the runner has taken the tick
  Chan<Ts> seen{100};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  Signal gate;
  // Both signals stay closed after the first onStart call, so they say nothing about a second run.
  Signal entered = Signal::New();
  Signal returned = Signal::New();
  std::function<void(Ts)> onTick;

  TsTimed::StartFunc start() {
    return [this](Signal quit) {
      starts++;
      entered.Close();
      if (!gate.nil()) core::Select().On(gate, [] {}).On(quit, [] {}).WaitFor(10s);
      returned.Close();
      return queue;
    };
  }
  TsTimed::StopFunc stop() {
    return [this] { stops++; };
  }
  TsTimed::TickFunc tick() {
    return [this](Ts t) {
      // The tick is recorded before the hook runs, so a test can receive it while onTick is still
      // busy, and a tick whose hook throws is recorded as well.
      seen.TrySend(t);
      if (onTick) onTick(t);
    };
  }
  // The callbacks capture this, so the probe must outlive the service. The tests declare the probe
  // first, which destroys it last.
  std::unique_ptr<TsTimed> make(std::optional<robustly::RunOptions> opts = std::nullopt) {
    return std::make_unique<TsTimed>(start(), stop(), tick(), std::move(opts));
  }
};

TEST(TsTimed, TicksUntilStoppedAndStartsAgain) {
  probe p;
  auto svc = p.make();
  svc->Init();
  svc->Start();
  svc->Start();  // running: nothing
  for (Ts t : {Ts(5), Ts(6)}) {
    ASSERT_TRUE(p.queue.SendFor(t, 5s));
    EXPECT_EQ(p.seen.RecvFor(5s), std::optional<Ts>(t));
  }
  svc->Stop();
  EXPECT_EQ(p.starts.load(), 1);
  EXPECT_EQ(p.stops.load(), 1);
  svc->Stop();
  EXPECT_EQ(p.stops.load(), 1);

  // The second run gets the same tick queue from onStart but new signals, so the quit closed by
  // the first run does not end it.
  svc->Start();
  ASSERT_TRUE(p.queue.SendFor(Ts(7), 5s));
  EXPECT_EQ(p.seen.RecvFor(5s), std::optional<Ts>(7));
  svc->Stop();
  EXPECT_EQ(p.starts.load(), 2);
  EXPECT_EQ(p.stops.load(), 2);
}

TEST(TsTimed, OperationsOnAStoppedRunnerReturnAtOnce) {
  probe p;
  auto svc = p.make();
  svc->Stop();
  svc->Stop();
  svc->Suspend();
  svc->Resume();
  EXPECT_EQ(p.starts.load(), 0);
  EXPECT_EQ(p.stops.load(), 0);
  TsTimed noStop(p.start(), nullptr, p.tick());  // onStop may be absent
  noStop.Start();
  noStop.Stop();
  // The earlier calls left starts at 0, so this 1 comes from noStop alone.
  EXPECT_EQ(p.starts.load(), 1);
}

TEST(TsTimed, StartedSuspendedTakesNoTickUntilResumed) {
  probe p;
  // One slot lets the test leave a tick in the queue with nobody receiving; Len then shows whether
  // the runner took it.
  p.queue = Chan<Ts>(1);
  p.gate = Signal::New();
  auto svc = p.make();
  svc->Start();
  ASSERT_TRUE(p.entered.WaitFor(5s));
  svc->Suspend();  // taken while onStart is still running
  ASSERT_TRUE(p.queue.TrySend(Ts(1)));
  p.gate.Close();
  ASSERT_TRUE(p.returned.WaitFor(5s));
  svc->Suspend();  // a second request: the runner is past it when this returns
  EXPECT_EQ(p.queue.Len(), 1u);
  EXPECT_EQ(p.seen.Len(), 0u);
  svc->Resume();
  EXPECT_EQ(p.seen.RecvFor(5s), std::optional<Ts>(1));
  svc->Stop();
}

TEST(TsTimed, SuspendWaitsForTheTickInProgressAndResumeRestartsTicks) {
  probe p;
  p.queue = Chan<Ts>(1);
  Signal release = Signal::New();
  std::atomic<bool> tickDone{false};
  // Only tick 1 blocks, so tick 2 can pass straight through after Resume.
  p.onTick = [&](Ts t) {
    if (t == 1) {
      release.WaitFor(10s);
      tickDone = true;
    }
  };
  auto svc = p.make();
  svc->Start();
  ASSERT_TRUE(p.queue.TrySend(Ts(1)));
  ASSERT_EQ(p.seen.RecvFor(5s), std::optional<Ts>(1));  // onTick(1) is running now
  std::atomic<bool> doneWhenSuspended{false};
  std::thread suspender([&] {
    svc->Suspend();
    // Reads true only if onTick(1) had finished by the time Suspend returned.
    doneWhenSuspended = tickDone.load();
  });
  // A correct Suspend passes however long this sleep lasts; it only gives an early return the
  // chance to be noticed.
  std::this_thread::sleep_for(20ms);  // room for a wrong Suspend to return early
  release.Close();
  suspender.join();
  EXPECT_TRUE(doneWhenSuspended.load());

  ASSERT_TRUE(p.queue.TrySend(Ts(2)));
  svc->Suspend();  // synchronises with the runner
  EXPECT_EQ(p.queue.Len(), 1u);
  EXPECT_EQ(p.seen.Len(), 0u);
  svc->Resume();
  EXPECT_EQ(p.seen.RecvFor(5s), std::optional<Ts>(2));
  svc->Stop();
  EXPECT_EQ(p.stops.load(), 1);
}

TEST(TsTimed, StopWhileOnStartRunsEndsWithoutTicks) {
  probe p;
  p.queue = Chan<Ts>(1);
  ASSERT_TRUE(p.queue.TrySend(Ts(9)));  // would be taken if the runner went on
  p.gate = Signal::New();               // never opened: onStart returns on quit
  auto svc = p.make();
  svc->Start();
  ASSERT_TRUE(p.entered.WaitFor(5s));
  // Closing quit releases onStart, and the runner then receives the queue, sees quit closed and
  // skips the tick loop. Tick 9 therefore stays queued, while onStop still runs once.
  svc->Stop();
  EXPECT_TRUE(p.returned.Closed());
  EXPECT_EQ(p.stops.load(), 1);
  EXPECT_EQ(p.seen.Len(), 0u);
  EXPECT_EQ(p.queue.Len(), 1u);
}

TEST(TsTimed, NilOrClosedTickQueueJustGivesNoTicks) {
  probe p;
  p.queue = Chan<Ts>();  // onStart gave up
  auto svc = p.make();
  svc->Start();
  svc->Suspend();
  svc->Resume();
  svc->Stop();
  EXPECT_EQ(p.stops.load(), 1);

  probe q;
  q.queue = Chan<Ts>(1);
  auto svc2 = q.make();
  svc2->Start();
  // The close may come before or after the runner has received the queue; the result must be the
  // same in both cases.
  q.queue.Close();
  svc2->Suspend();
  svc2->Resume();  // the closed queue does not make the runner spin or fail
  svc2->Stop();
  EXPECT_EQ(q.seen.Len(), 0u);
  EXPECT_EQ(q.stops.load(), 1);
}

TEST(TsTimed, RobustOptionsKeepTheLoopGoing) {
  probe p;
  // The logger is called while the service runs on its own thread, so the vector needs a lock.
  // Both are declared before the service and so outlive it.
  std::mutex mu;
  std::vector<std::string> logged;
  robustly::RunOptions opts;
  opts.PrintStack = true;
  opts.Logger = [&](const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    logged.push_back(s);
  };
  p.onTick = [](Ts t) {
    if (t % 2 == 1) throw std::runtime_error("odd tick " + std::to_string(t));
  };
  auto svc = p.make(opts);
  svc->Start();
  for (Ts t = 1; t <= 4; t++) {
    ASSERT_TRUE(p.queue.SendFor(t, 5s));
    EXPECT_EQ(p.seen.RecvFor(5s), std::optional<Ts>(t));
  }
  svc->Suspend();
  svc->Stop();
  EXPECT_EQ(p.stops.load(), 1);
  std::lock_guard<std::mutex> l(mu);
  // Of the ticks 1 to 4 only 1 and 3 throw, which makes two reports. Only the start of each is
  // compared, as more text may follow the first line.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("[robustly] odd tick 1\n"));
  EXPECT_THAT(logged[1], ::testing::StartsWith("[robustly] odd tick 3\n"));
}

TEST(TsTimed, DrivenByATsTickerOnTheFakeClock) {
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  Chan<Ts> seen(10);
  // The starter thread assigns it and onStop reads it on the runner thread. The runner joins the
  // starter before it calls onStop, so the two accesses cannot race.
  std::shared_ptr<core::ts::Ticker> ticker;  // used by the runner's threads only
  TsTimed svc(
      [&](Signal) {
        ticker = core::ts::NewTicker(1min);
        return ticker->C();
      },
      [&] { ticker->Stop(); }, [&](Ts t) { seen.TrySend(t); });
  svc.Start();
  // The clock may move only once the ticker has its timer; an earlier Advance would not count
  // towards the first tick.
  ASSERT_TRUE(fake->WaitForTimers(1));
  for (int i = 1; i <= 3; i++) {
    fake->Advance(1min);
    // The expected ticks are 1700000060, 1700000120 and 1700000180, one for each minute advanced.
    EXPECT_EQ(seen.RecvFor(5s), std::optional<Ts>(1700000000u + 60u * static_cast<unsigned>(i)));
  }
  svc.Stop();
  // Nothing is pending because onStop stopped the ticker before Stop returned.
  EXPECT_EQ(fake->Pending(), 0u);
}

TEST(TsTimedDeathTest, FailureWithoutRobustOptionsOrAfterGivingUpEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
  // bare fork, which matters in a process that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last wait is on a signal that nobody closes. It keeps the child alive for the runner to
  // fail; if 10 seconds pass without that, the statement completes and the check fails.
  EXPECT_DEATH(
      {
        probe p;
        p.onTick = [](Ts) { throw std::runtime_error("unguarded tick failure"); };
        auto svc = p.make();
        svc->Start();
        p.queue.SendFor(Ts(1), 5s);
        Signal::New().WaitFor(10s);
      },
      "unguarded tick failure");
  EXPECT_DEATH(
      {
        auto fake = std::make_shared<core::clock::FakeClock>();
        auto g = core::clock::provider.Swap(fake);
        probe p;
        p.queue = Chan<Ts>(100);
        for (Ts t = 0; t < 100; t++) p.queue.TrySend(t);
        p.onTick = [&](Ts) {
          // Each failing tick moves the fake clock by 100 ms, so errors arrive at 1 / 0.1 s =
          // 10.00 per second, as the expected message says. The 100 queued ticks are more than the
          // 21 errors needed.
          fake->Advance(100ms);
          throw std::runtime_error("tick failure");
        };
        auto svc = p.make(robustly::RunOptions{});
        svc->Start();
        Signal::New().WaitFor(10s);
      },
      "giving up after 21 errors at 10.00/sec since ");
}

// A member of a Set; each operation waits until all members are in the same operation.
struct barrier {
  explicit barrier(int n) : want(n) {}
  // With want at 3, the first two callers wait and the third closes the signal for all of them.
  // The atomic increment lets exactly one caller see the count reach want. A barrier serves one
  // round only, as its signal stays closed.
  bool arrive() {
    if (++count == want) all.Close();
    return all.WaitFor(5s);
  }
  int want;
  std::atomic<int> count{0};
  Signal all = Signal::New();
};

class member : public Service {
 public:
  // The members keep references, so the barriers must outlive them.
  member(barrier& i, barrier& s, barrier& t) : init(i), start(s), stop(t) {}
  void Init() override { initTogether = init.arrive(); }
  void Start() override { startTogether = start.arrive(); }
  void Stop() override { stopTogether = stop.arrive(); }
  barrier &init, &start, &stop;
  std::atomic<bool> initTogether{false}, startTogether{false}, stopTogether{false};
};

TEST(ServiceSet, RunsEachOperationOnAllMembersAtOnce) {
  const int n = 3;
  barrier bi(n), bs(n), bt(n);
  Set set;
  std::vector<std::shared_ptr<member>> members;
  for (int i = 0; i < n; i++) {
    members.push_back(std::make_shared<member>(bi, bs, bt));
    set.Add(members.back());
  }
  set.Add(members[0]);  // held once
  EXPECT_EQ(set.Len(), static_cast<std::size_t>(n));
  Collection& c = set;
  c.Init();
  c.Start();
  c.Stop();
  // Had the set run its members one after another, the first two would have timed out and stored
  // false, and only the third would have stored true.
  for (auto& m : members) {
    EXPECT_TRUE(m->initTogether.load());
    EXPECT_TRUE(m->startTogether.load());
    EXPECT_TRUE(m->stopTogether.load());
  }
}

TEST(ServiceSet, StartsAndStopsTimedServices) {
  probe p;
  Set set;
  // The set is declared after the probe, so the service it owns is destroyed while the probe still
  // exists.
  set.Add(std::shared_ptr<Service>(p.make().release()));
  set.Init();
  set.Start();
  ASSERT_TRUE(p.queue.SendFor(Ts(3), 5s));
  EXPECT_EQ(p.seen.RecvFor(5s), std::optional<Ts>(3));
  set.Stop();
  EXPECT_EQ(p.stops.load(), 1);
}

}  // namespace
}  // namespace orv::service
