#include "core/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"

namespace orv::core::loop {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void put(const std::string& s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// A handler runs on the loop thread each time its descriptor is ready, until it says it is done
// (here at the end of the pipe).
TEST(Loop, WatchRunsTheHandlerUntilItIsDone) {
  Pipe p;
  Chan<std::string> got(10);
  Signal ended = Signal::New();
  Watch(p.r, POLLIN, [&p, got, ended](short) {
    EXPECT_TRUE(OnLoopThread());
    char buf[64];
    ssize_t n = ::read(p.r, buf, sizeof buf);
    if (n > 0) {
      got.Send(std::string(buf, static_cast<std::size_t>(n)));
      return true;
    }
    ended.Close();
    return false;
  }, "test");
  EXPECT_FALSE(OnLoopThread());
  p.put("a");
  EXPECT_EQ(got.RecvFor(5s), "a");
  p.put("bc");
  EXPECT_EQ(got.RecvFor(5s), "bc");
  ::close(p.w);
  p.w = -1;
  EXPECT_TRUE(ended.WaitFor(5s));
}

// Unwatch returns only once a running handler has returned, and nothing runs afterwards; a
// handler may end its own watch.
TEST(Loop, UnwatchWaitsForARunningHandler) {
  Pipe p;
  Signal entered = Signal::New(), release = Signal::New();
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  Id id = Watch(p.r, POLLIN, [&](short) {
    calls++;
    entered.Close();
    release.WaitFor(5s);
    returned = true;
    return true;  // the data stays: the pipe remains ready
  }, "test");
  p.put("x");
  ASSERT_TRUE(entered.WaitFor(5s));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.Close();
  });
  Unwatch(id);
  EXPECT_TRUE(returned.load());
  int seen = calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), seen);
  releaser.join();
  Unwatch(id);  // ended already: nothing to do

  Pipe q;
  std::atomic<int> selfCalls{0};
  // Set by this thread after Watch returns, read by the handler on the loop's thread.
  std::atomic<Id> self{0};
  Signal once = Signal::New();
  self = Watch(q.r, POLLIN, [&selfCalls, &self, once](short) {
    selfCalls++;
    Unwatch(self.load());
    once.Close();
    return true;
  }, "test");
  q.put("y");
  ASSERT_TRUE(once.WaitFor(5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(selfCalls.load(), 1);
}

// Timers run in the order of their times; a cancelled one does not run.
TEST(Loop, TimersRunInOrderAndCancelStopsThem) {
  Chan<int> order(10);
  auto now = steady::now();
  // The queue is captured by value: a sender may still be inside Send when the test ends.
  // The gaps leave room for a loaded machine: the first timer running late, or this thread
  // descheduled between arming and cancelling, must not change the order the test expects.
  At(now + 200ms, [order] { order.Send(3); }, "test");
  Id cancelled = At(now + 100ms, [order] { order.Send(99); }, "test");
  At(now + 10ms, [order] {
    order.Send(1);
    // A timer may arm another.
    At(steady::now() + 5ms, [order] { order.Send(2); }, "test");
  }, "test");
  EXPECT_TRUE(Cancel(cancelled));
  EXPECT_FALSE(Cancel(cancelled));
  std::vector<int> got;
  for (int i = 0; i < 3; i++) {
    auto v = order.RecvFor(5s);
    ASSERT_TRUE(v);
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(order.RecvFor(50ms));
  Id past = At(now, [order] { order.Send(4); }, "test");
  EXPECT_EQ(order.RecvFor(5s), 4);
  EXPECT_FALSE(Cancel(past));
}

}  // namespace
}  // namespace orv::core::loop
