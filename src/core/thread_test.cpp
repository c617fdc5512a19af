#include "core/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/tasks.h"

namespace orv::core {
namespace {

// The thread runs with its name and at least the stack asked for.
TEST(StartThread, NamesTheThreadAndSizesItsStack) {
  std::string name;
  std::size_t stack = 0;
  auto [t, err] = StartThread("a-long-thread-name", StackSmall, [&] {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t a;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &a), 0);
    ::pthread_attr_getstacksize(&a, &stack);
    ::pthread_attr_destroy(&a);
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(t.joinable());
  EXPECT_NE(t.get_id(), std::this_thread::get_id());
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(name, "a-long-thread-n");
  EXPECT_GE(stack, StackFor(StackSmall));
  EXPECT_LT(stack, StackFor(StackSmall) + (1 << 20)) << "not the 8 MiB default";
}

// Out of tasks: an error naming the thread and the cause, nothing runs, nothing throws; a task
// group hands the same error back.
TEST(StartThread, FailureToCreateIsAnError) {
  auto fail = pthreadCreate.Swap(
      [](const std::string&, pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
  std::atomic<bool> ran{false};
  auto [t, err] = StartThread("poll", StackMedium, [&] { ran = true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "can't start thread poll: resource temporarily unavailable");
  ASSERT_NE(As<ThreadError>(err), nullptr);
  EXPECT_EQ(As<ThreadError>(err)->code, EAGAIN);
  EXPECT_FALSE(t.joinable());

  TaskGroup g;
  auto gerr = g.Go([&] { ran = true; }, "kill");
  EXPECT_EQ(gerr.text(), "can't start thread kill: resource temporarily unavailable");
  EXPECT_EQ(g.Size(), 0u);
  g.Wait();
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace orv::core
