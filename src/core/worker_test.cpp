/*
 * Tests that wake-ups during a run merge into one further call, and that Stop waits for fn and
 * blocks wake-ups until Resume. A Gate holds fn inside its first call, so the test can act at a
 * moment when the worker is known to be busy.
 */
#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testutil/basics.h"

namespace orv::core {
namespace {

using namespace std::chrono_literals;

// fn's first call blocks until released, so that wake-ups can arrive while it runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void pass() {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    // The ten-second limit keeps a failing test from hanging; the predicate covers a release that
    // came before the wait.
    cv.wait_for(l, 10s, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    // open is never reset, so later calls pass straight through. The run after Resume relies on
    // this.
    open = true;
    cv.notify_all();
  }
};

TEST(Worker, RunsOnWakeAgainForWakesDuringARunAndThenEnds) {
  Gate gate;
  std::atomic<int> calls{0};
  Worker w("test-worker", [&] {
    // Only the first call blocks; the merged second call and the later third run freely.
    if (calls.fetch_add(1) == 0) gate.pass();
  });
  EXPECT_FALSE(w.Running());
  w.Wake();
  ASSERT_TRUE(gate.waitEntered());
  // Three wake-ups while fn runs: one more call, not three.
  for (int i = 0; i < 3; i++) w.Wake();
  EXPECT_TRUE(w.Running());
  gate.release();
  EXPECT_TRUE(testutil::Eventually([&] { return !w.Running(); }, 10s));
  EXPECT_EQ(calls.load(), 2);

  // Idle: a later wake-up starts a new run.
  w.Wake();
  EXPECT_TRUE(testutil::Eventually([&] { return calls.load() == 3 && !w.Running(); }, 10s));
}

TEST(Worker, StopWaitsForTheRunAndHoldsWakesUntilResume) {
  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  Worker w("test-worker", [&] {
    calls++;
    gate.pass();
    done = true;
  });
  w.Wake();
  ASSERT_TRUE(gate.waitEntered());
  // The release needs its own thread because this one blocks in Stop; the delay gives Stop time to
  // begin waiting.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    gate.release();
  });
  w.Stop();
  EXPECT_TRUE(done.load()) << "Stop returned before fn";
  releaser.join();

  w.Wake();
  // Allows time for a wrongly started run to show up in calls.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(w.Running());
  w.Resume();
  w.Wake();
  EXPECT_TRUE(testutil::Eventually([&] { return calls.load() == 2 && !w.Running(); }, 10s));
}

}  // namespace
}  // namespace orv::core
