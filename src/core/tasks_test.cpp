#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/chan.h"

namespace orv::core {
namespace {

// Tasks run on their own threads; finished ones are joined by the next Go, all of them by Wait.
TEST(TaskGroup, RunsJoinsFinishedTasksAndWaitsForAll) {
  TaskGroup g;
  std::atomic<int> ran{0};
  Signal release = Signal::New(), first = Signal::New();
  g.Go([&] {
    ran++;
    first.Close();
  });
  ASSERT_TRUE(first.WaitFor(std::chrono::seconds(10)));
  g.Go([&] {
    release.Wait();
    ran++;
  });
  // The first task had ended: the second Go joined it.
  for (int i = 0; i < 500 && g.Size() != 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g.Size(), 1u);
  release.Close();
  g.Wait();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(g.Size(), 0u);
}

// A thread that ends by dropping its owner hands itself over and is joined later.
TEST(TaskGroup, AdoptedThreadIsJoined) {
  TaskGroup orphans;
  struct owner {
    std::thread t;
  };
  auto o = std::make_shared<owner>();
  Signal go = Signal::New(), handed = Signal::New();
  o->t = std::thread([&, o]() mutable {
    go.Wait();
    orphans.Adopt(std::move(o->t));
    o.reset();
    handed.Close();
  });
  o.reset();
  go.Close();
  ASSERT_TRUE(handed.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(orphans.Size(), 1u);
  orphans.Wait();
  EXPECT_EQ(orphans.Size(), 0u);
}

}  // namespace
}  // namespace orv::core
