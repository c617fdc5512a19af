#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/chan.h"

namespace orv::core {
namespace {

// Tasks run on their own threads; finished ones are joined as new ones start, all of them by
// Wait.
TEST(TaskGroup, RunsJoinsFinishedTasksAndWaitsForAll) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; i++) {
    Signal ended = Signal::New();
    ASSERT_FALSE(g.Go([&ran, ended] {
      ran++;
      ended.Close();
    }));
    ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(10)));
  }
  EXPECT_LT(g.Size(), 50u) << "finished tasks are joined as new ones start";
  Signal release = Signal::New();
  ASSERT_FALSE(g.Go([&] {
    release.Wait();
    ran++;
  }));
  EXPECT_GE(g.Size(), 1u);
  release.Close();
  g.Wait();
  EXPECT_EQ(ran.load(), 101);
  EXPECT_EQ(g.Size(), 0u);
}

// A thread that ends by dropping its owner hands itself over and is joined later.
TEST(TaskGroup, AdoptedThreadIsJoined) {
  TaskGroup orphans;
  struct owner {
    Thread t;
  };
  auto o = std::make_shared<owner>();
  Signal go = Signal::New(), handed = Signal::New();
  auto [t, err] = StartThread("adopted", StackSmall, [&, o]() mutable {
    go.Wait();
    orphans.Adopt(std::move(o->t));
    o.reset();
    handed.Close();
  });
  ASSERT_FALSE(err);
  o->t = std::move(t);
  o.reset();
  go.Close();
  ASSERT_TRUE(handed.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(orphans.Size(), 1u);
  orphans.Wait();
  EXPECT_EQ(orphans.Size(), 0u);
}

}  // namespace
}  // namespace orv::core
