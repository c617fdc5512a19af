#include "supervisor/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>

#include "core/clock.h"
#include "sys/errors.h"
#include "testutil/basics.h"

namespace orv::supervisor::process {
namespace {

namespace file = provider::file;

struct Child {
  ps::ProcessPtr p;  // the provider's handle (for reaping in the test)
  file::FilePtr out;
};

Child start(std::vector<std::string> argv, bool waitReady) {
  auto [r, w, err] = file::pipe();
  EXPECT_FALSE(err);
  ps::ProcAttr attr;
  attr.Files = {provider::file::Stdin(), w, provider::file::Stderr()};
  auto [p, serr] = ps::startProcess(testutil::Program("proc_probe"), argv, attr);
  EXPECT_FALSE(serr);
  EXPECT_FALSE(w->Close());
  if (p && waitReady) {
    EXPECT_EQ(testutil::ReadLine(r->OsFile(), std::chrono::seconds(10)), "ready");
  }
  return {p, r};
}

// Counts the signals sent through the provider handle.
class countingProcess : public ps::Process {
 public:
  explicit countingProcess(ps::ProcessPtr p) : p_(std::move(p)) {}
  std::vector<std::string> Args() const override { return p_->Args(); }
  std::string BaseName() const override { return p_->BaseName(); }
  bool IsAlive() override { return p_->IsAlive(); }
  core::Error Kill(ps::Signal sig) override {
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back(sig);
    return p_->Kill(sig);
  }
  std::string Name() const override { return p_->Name(); }
  int PPid() const override { return p_->PPid(); }
  int Pid() const override { return p_->Pid(); }
  core::Result<checksum::Digest> Sum(checksum::Hash& h) override { return p_->Sum(h); }
  std::string TCPBindings(int n, bool f) override { return p_->TCPBindings(n, f); }
  core::Result<ps::ProcessStatePtr> Wait() override { return p_->Wait(); }
  std::string String() const override { return p_->String(); }
  std::vector<int> sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

 private:
  ps::ProcessPtr p_;
  std::mutex mu_;
  std::vector<int> sent_;
};

// A child that ignores SIGTERM: two concurrent Kill calls share one death signal and send one
// SIGTERM; SIGKILL follows after exactly the kill delay (6 s by default, on a fake clock); the
// signal closes once the child is reaped.
TEST(ProcessKillTest, EscalatesToSigkillOnce) {
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  Child c = start({"proc_probe", "ignore-term"}, true);
  ASSERT_NE(c.p, nullptr);
  auto counted = std::make_shared<countingProcess>(c.p);
  auto h = newProcess(counted, true, core::Duration::zero());
  EXPECT_EQ(h->killDelay, std::chrono::seconds(6));

  core::Signal s1, s2;
  std::barrier sync(2);
  std::thread t1([&] {
    sync.arrive_and_wait();
    s1 = h->Kill();
  });
  std::thread t2([&] {
    sync.arrive_and_wait();
    s2 = h->Kill();
  });
  t1.join();
  t2.join();
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(h->Kill(), s1);

  EXPECT_EQ(testutil::ReadLine(c.out->OsFile(), std::chrono::seconds(10)), "T");
  EXPECT_EQ(counted->sent(), std::vector<int>{SIGTERM});
  ASSERT_TRUE(fake->WaitForTimers(1));
  fake->Advance(std::chrono::seconds(6) - std::chrono::milliseconds(1));
  EXPECT_FALSE(s1.WaitFor(std::chrono::milliseconds(200)));
  EXPECT_TRUE(h->IsAlive());
  fake->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(s1.WaitFor(std::chrono::seconds(10)));
  auto [state, err] = h->Wait();
  ASSERT_FALSE(err);
  EXPECT_EQ(state->String(), "signal: killed");
  EXPECT_EQ(counted->sent(), (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(testutil::ReadToEnd(c.out->OsFile(), std::chrono::seconds(10)), "");
}

// A child that ends on SIGTERM is reaped and never sent SIGKILL (time does not move at all).
TEST(ProcessKillTest, ChildEndingOnTermIsNotKilled) {
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  Child c = start({"proc_probe", "sleep", "30"}, true);
  ASSERT_NE(c.p, nullptr);
  auto h = newProcess(c.p, true, core::Duration::zero());
  auto death = h->Kill();
  ASSERT_TRUE(death.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(h->Wait().first->String(), "signal: terminated");
  EXPECT_EQ(fake->Pending(), 0u);  // the escalation timer was dropped
}

TEST(ProcessKillTest, ExitedChildClosesAtOnce) {
  // Already reaped: SIGTERM finds nothing and the signal is closed when Kill returns.
  Child c = start({"proc_probe", "exit", "4"}, false);
  ASSERT_NE(c.p, nullptr);
  auto h = newProcess(c.p, true, core::Duration::zero());
  ASSERT_TRUE(testutil::WaitFor(c.p, std::chrono::seconds(10)).has_value());
  auto death = h->Kill();
  EXPECT_TRUE(death.Closed());
  EXPECT_EQ(h->Wait().first->String(), "exit status 4");

  // Exited but not yet reaped: the waiter reaps it without any escalation.
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  Child d = start({"proc_probe", "exit", "5"}, false);
  ASSERT_NE(d.p, nullptr);
  EXPECT_EQ(testutil::ReadToEnd(d.out->OsFile(), std::chrono::seconds(10)), "");  // it has ended
  auto hd = newProcess(d.p, true, core::Duration::zero());
  ASSERT_TRUE(hd->Kill().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(hd->Wait().first->String(), "exit status 5");
}

// Reap of a process that ends by itself sends it nothing and reaps it (a child that has exited
// and one whose end comes during the grace); one still alive after the grace is terminated.
TEST(ProcessKillTest, ReapSignalsOnlyWhatOutlivesTheGrace) {
  struct {
    const char* name;
    std::vector<std::string> argv;
    bool waitEnd;  // the child has exited before Reap
    std::string state;
    std::vector<int> sent;
  } cases[] = {
      {"exited", {"proc_probe", "exit", "3"}, true, "exit status 3", {}},
      {"exiting", {"proc_probe", "exit", "6"}, false, "exit status 6", {}},
      {"alive", {"proc_probe", "sleep", "30"}, false, "signal: terminated", {SIGTERM}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child ch = start(c.argv, false);
    ASSERT_NE(ch.p, nullptr);
    if (c.waitEnd) {
      EXPECT_EQ(testutil::ReadToEnd(ch.out->OsFile(), std::chrono::seconds(10)), "");
    }
    auto counted = std::make_shared<countingProcess>(ch.p);
    auto h = newProcess(counted, true, core::Duration::zero());
    ASSERT_TRUE(h->Reap(std::chrono::milliseconds(300)).WaitFor(std::chrono::seconds(10)));
    auto [state, err] = h->Wait();
    ASSERT_FALSE(err);
    EXPECT_EQ(state->String(), c.state);
    EXPECT_EQ(counted->sent(), c.sent);
    EXPECT_TRUE(h->Kill().Closed()) << "a later Kill shares the closed signal";
    EXPECT_EQ(counted->sent(), c.sent);
  }
}

// A handle that names another parent: the test's own children stand in for processes that are
// not ours.
class foreignProcess : public countingProcess {
 public:
  using countingProcess::countingProcess;
  int PPid() const override { return 1; }
};

// Looks processes up as handles of foreignProcess while alive.
core::Var<std::function<core::Result<ps::ProcessPtr>(int)>>::Override foreignLookup() {
  return ps::findProcess.Swap([](int pid) -> core::Result<ps::ProcessPtr> {
    auto [p, err] = ps::FindProcess(pid);
    if (err) return {nullptr, err};
    return {std::make_shared<foreignProcess>(p), {}};
  });
}

// A process found by lookup whose parent is this process is a child: it is reaped, never left a
// zombie, while any other is watched by polling.
TEST(ProcessKillTest, LookedUpProcessOfOursIsAChild) {
  Child c = start({"proc_probe", "sleep", "30"}, true);
  ASSERT_NE(c.p, nullptr);
  auto [found, err] = findProcess(c.p->Pid(), core::Duration::zero());
  ASSERT_FALSE(err);
  auto* h = dynamic_cast<process*>(found.get());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->isChild);
  ASSERT_TRUE(h->Kill().WaitFor(std::chrono::seconds(10)));
  EXPECT_NE(::kill(c.p->Pid(), 0), 0) << "reaped: no zombie left";
  {
    auto g = foreignLookup();
    auto [other, oerr] = findProcess(::getpid(), core::Duration::zero());
    ASSERT_FALSE(oerr);
    EXPECT_FALSE(dynamic_cast<process*>(other.get())->isChild);
  }
}

// A process that is not our child is watched by polling: its end is noticed within a few poll
// intervals, long before the kill delay, and it is never sent SIGKILL.
TEST(ProcessKillTest, NonChildDetectedGoneByPolling) {
  auto g = foreignLookup();
  Child c = start({"proc_probe", "sleep", "30"}, true);
  ASSERT_NE(c.p, nullptr);
  auto [found, err] = findProcess(c.p->Pid(), core::Duration::zero());
  ASSERT_FALSE(err);
  auto* h = dynamic_cast<process*>(found.get());
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->isChild);
  EXPECT_EQ(h->pollInterval, std::chrono::milliseconds(20));
  h->killDelay = std::chrono::seconds(30);
  auto start = std::chrono::steady_clock::now();
  auto death = h->Kill();
  ASSERT_TRUE(death.WaitFor(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Our own provider handle reaps it: it died of the SIGTERM.
  auto state = testutil::WaitFor(c.p, std::chrono::seconds(10));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->String(), "signal: terminated");
  EXPECT_EQ(sys::ErrnoOf(h->Wait().second), ECHILD);
}

// A non-child that ignores SIGTERM is killed after the (shortened) kill delay; its death signal
// closes right after SIGKILL.
TEST(ProcessKillTest, NonChildEscalates) {
  auto g = foreignLookup();
  Child c = start({"proc_probe", "ignore-term"}, true);
  ASSERT_NE(c.p, nullptr);
  auto [found, err] = findProcess(c.p->Pid(), std::chrono::milliseconds(50));
  ASSERT_FALSE(err);
  auto* h = dynamic_cast<process*>(found.get());
  ASSERT_NE(h, nullptr);
  h->killDelay = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->Kill().WaitFor(std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  auto state = testutil::WaitFor(c.p, std::chrono::seconds(10));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->String(), "signal: killed");
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A dying process costs no thread: its end comes through a pidfd and SIGKILL through a timer, both
// served by the event loop.
TEST(ProcessKillTest, KillStartsNoThread) {
  // The event loop's thread runs from its first use on.
  ASSERT_TRUE(core::clock::NewTimer(std::chrono::milliseconds(1))->C().RecvFor(std::chrono::seconds(5)));
  Child c = start({"proc_probe", "ignore-term"}, true);
  ASSERT_NE(c.p, nullptr);
  auto h = newProcess(c.p, true, core::Duration::zero());
  h->killDelay = std::chrono::milliseconds(300);
  const std::size_t before = threadCount();
  auto death = h->Kill();
  EXPECT_EQ(testutil::ReadLine(c.out->OsFile(), std::chrono::seconds(10)), "T");
  EXPECT_EQ(threadCount(), before);
  ASSERT_TRUE(death.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(h->Wait().first->String(), "signal: killed");
}

// Where pidfds are missing (kernels before 5.3) a child is reaped and any other process polled by
// tasks of their own, with the same results.
TEST(ProcessKillTest, WithoutPidfdsTasksWaitForTheEnd) {
  auto g = ps::pidfdOpen.Swap([](int) {
    errno = ENOSYS;
    return -1;
  });
  for (bool child : {true, false}) {
    SCOPED_TRACE(child ? "child" : "not a child");
    auto lookup = foreignLookup();
    Child c = start({"proc_probe", "sleep", "30"}, true);
    ASSERT_NE(c.p, nullptr);
    ProcessPtr h;
    if (child) {
      h = newProcess(c.p, true, core::Duration::zero());
    } else {
      auto [found, err] = findProcess(c.p->Pid(), core::Duration::zero());
      ASSERT_FALSE(err);
      h = found;
    }
    ASSERT_TRUE(h->Kill().WaitFor(std::chrono::seconds(10)));
    auto state = child ? h->Wait().first : testutil::WaitFor(c.p, std::chrono::seconds(10)).value_or(nullptr);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->String(), "signal: terminated");
  }
}

TEST(ProcessKillTest, LookupErrorsPassThrough) {
  auto [none, err] = findProcess(0x7ffffff0, core::Duration::zero());
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(err);
  // The made-up pid below has no pidfd to check it by.
  auto nopidfd = ps::pidfdOpen.Swap([](int) {
    errno = ESRCH;
    return -1;
  });
  auto g = ps::findProcsByName.Swap([](int mode, const std::vector<std::string>& names)
                                        -> core::Result<std::vector<ps::ProcessPtr>> {
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(names, std::vector<std::string>{"/opt/agent"});
    return {{ps::NewProcess(1234, 1, "/opt/agent", {"agent"})}, {}};
  });
  auto [list, lerr] = findProcsByName(3, std::vector<std::string>{"/opt/agent"});
  ASSERT_FALSE(lerr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Pid(), 1234);
  EXPECT_EQ(list[0]->BaseName(), "agent");
  EXPECT_FALSE(dynamic_cast<process*>(list[0].get())->isChild);
}

}  // namespace
}  // namespace orv::supervisor::process
