/*
 * Tests the check-in service on a fake clock, with the check-in hooks swapped for recorders. Sends
 * go into a channel together with the fake time at which they happened; the other hooks append
 * text to a list under a mutex. The run helper steps the clock one second at a time and works out
 * the expected second itself, from Entropy and RandomlyWithinNext. The tests then compare hosts
 * and check that a stop during the first wait leaves nothing behind.
 */
#include "service/checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "checkin/checkin.h"
#include "core/clock.h"
#include "core/ts/ts.h"
#include "provider/api/api.h"
#include "testutil/testutil.h"

namespace orv::service::checkin {
namespace {

using namespace std::chrono_literals;
using core::ts::Ts;

class fakeConfig : public config::CheckinConfig {
 public:
  fakeConfig(std::string token, core::Duration interval) : token_(std::move(token)), interval_(interval) {}
  std::string APIToken() const override { return token_; }
  std::string AppName() const override { return "orv-keeper"; }
  std::string BuildVersion() const override { return "1.4.2 9f3c2ab"; }
  core::Duration CheckinInterval() const override { return interval_; }
  config::RunOptions& RobustlyRunOpts() override { return opts_; }
  std::string Version() const override { return "1.4.2"; }

 private:
  std::string token_;
  core::Duration interval_;
  config::RunOptions opts_;
};

// The fake clock and the check-in state replaced by recorders.
class CheckinService : public ::testing::Test {
 protected:
  std::shared_ptr<core::clock::FakeClock> fake = std::make_shared<core::clock::FakeClock>();  // 20 s past a minute
  core::Var<std::shared_ptr<core::clock::Clock>>::Override cg = core::clock::provider.Swap(fake);

  core::Chan<std::pair<std::uint64_t, Ts>> sent{100};  // host and fake time of each check-in
  std::mutex mu;
  std::vector<std::string> calls;
  // The overrides are declared after the channel, mutex and list their lambdas use, so they are
  // destroyed before them.
  decltype(::orv::checkin::send)::Override sg =
      ::orv::checkin::send.Swap([this](std::uint64_t host) { sent.TrySend({host, core::ts::Now()}); });
  decltype(::orv::checkin::setup)::Override setupg = ::orv::checkin::setup.Swap(
      [this](const std::string& a, const std::string& v, const std::string& b) { record("setup " + a + " " + v + " " + b); });
  decltype(::orv::checkin::update)::Override ug = ::orv::checkin::update.Swap(
      [this](const std::string& t, const std::string& s, const std::string& e) {
        record("update " + t + " " + s + " [" + e + "]");
        return s;
      });
  decltype(::orv::checkin::sendStartupEvent)::Override eg = ::orv::checkin::sendStartupEvent.Swap(
      [this](std::uint64_t h, const std::string& a, const std::string& v) {
        record("startup " + std::to_string(h) + " " + a + " " + v);
      });

  void record(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the comparison in a test does not race with a hook that
  // is still recording.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  // Starts a service for host with a 60 s interval, moves the clock through three intervals
  // after the first boundary, a second at a time, and returns the second within the interval of
  // each check-in.
  std::vector<Ts> run(std::uint64_t host, const std::string& token) {
    const Ts start = core::ts::Now();
    // The next minute boundary, strictly after start: from 20 s past the minute it is 40 s away,
    // so the clock first moves 39 s, where nothing may be sent, and then 1 s.
    const Ts first = start - start % 60 + 60;
    // Declared before svc because the service keeps a reference to it and has to be destroyed
    // first.
    fakeConfig cfg(token, 60s);
    auto svc = NewCheckin(host, cfg);
    svc->Start();
    // The runner works on its own thread, so the clock may move only once its timer is registered;
    // an earlier advance could pass the boundary unseen.
    EXPECT_TRUE(fake->WaitForTimers(1));  // the wait for the boundary
    fake->Advance(std::chrono::seconds(first - start - 1));
    EXPECT_FALSE(sent.TryRecv()) << "no check-in before the first boundary";
    fake->Advance(1s);

    auto e = Entropy(token, host);
    std::vector<Ts> at;
    for (Ts s = first + 1; s < first + 180; ++s) {
      fake->Advance(1s);
      Ts w = s - s % 60;
      auto [want, err] = core::ts::RandomlyWithinNext(w, 60, {e});
      EXPECT_FALSE(err);
      // Nothing is read at other seconds. A stray check-in stays in the channel and shows up as a
      // wrong time at the next receive, or in the TryRecv after Stop.
      if (s != want) continue;
      auto got = sent.RecvFor(5s);  // the clock stays at s until this check-in arrived
      if (!got) {
        ADD_FAILURE() << "no check-in at second " << s;
        break;
      }
      EXPECT_EQ(got->first, host);
      EXPECT_EQ(got->second, s) << "check-in at the wrong second";
      // Stored as an offset into the interval, so that runs made at different times can be
      // compared.
      at.push_back(got->second - w);
    }
    svc->Stop();
    EXPECT_FALSE(sent.TryRecv()) << "a check-in at an unexpected second";
    return at;
  }
};

TEST_F(CheckinService, ChecksInOncePerIntervalAtTheHostsSecond) {
  auto a = run(42, "tok-123");
  ASSERT_EQ(a.size(), 3u);  // one per interval, each at the second picked for this host

  // The first run ends 179 s after its boundary. Another 60 s puts the clock at 59 s past a
  // minute, so the second run's boundary is 1 s away and its first advance is 0 s.
  fake->Advance(60s);
  auto b = run(43, "tok-123");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_NE(a, b) << "two hosts with the same interval at the same seconds";

  EXPECT_NE(Entropy("tok-123", 42), Entropy("tok-456", 42));
  EXPECT_NE(Entropy("tok-123", 42), Entropy("tok-123", 43));
}

TEST_F(CheckinService, InitChecksInAtOnceAndStopBeforeTheBoundaryEndsQuietly) {
  testutil::LogCapture logs;
  fakeConfig cfg("tok-123", 60s);
  auto svc = NewCheckin(42, cfg);
  svc->SendStartupEvent();
  svc->Init();
  auto first = sent.TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 42u);
  // The list is in call order: setup comes first because the constructor makes that call, before
  // the startup event and Init.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"setup orv-keeper 1.4.2 1.4.2 9f3c2ab",
                                               "startup 42 orv-keeper 1.4.2", "update Started OK []"}));

  svc->Start();
  ASSERT_TRUE(fake->WaitForTimers(1));
  svc->Stop();
  // The boundary was 40 s away and the first interval would have ended at 100 s, so 120 s covers a
  // whole interval in which a service still running would have sent. Pending then shows that the
  // wait's timer is gone too.
  fake->Advance(120s);
  EXPECT_FALSE(sent.TryRecv());
  EXPECT_EQ(fake->Pending(), 0u);
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("initializing checkin service"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("starting checkin service"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("checkin service stopped"));
}

}  // namespace
}  // namespace orv::service::checkin
