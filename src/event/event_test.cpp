/*
 * Checks both senders from the outside: the UUIDs they return, the events that reach the service
 * and the log lines that failures leave. The direct test and the failure test swap in a fake
 * events service, while the queue test runs the API client against a local HTTP server so that a
 * request can be held open. Threads are ordered by signals with time limits, so the tests wait for
 * a known state and not for a guessed delay.
 */
#include "event/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "apiclient/apiclient.h"
#include "core/chan.h"
#include "core/clock.h"
#include "provider/api/api.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::event {
namespace {

using ::testing::HasSubstr;

// Records a copy of the event before answering, so a failed creation is recorded too. An empty
// fail means success.
class fakeEvents : public provider::api::EventsService {
 public:
  apiclient::Outcome Create(apiclient::Event& ev) override {
    got.push_back(ev);
    return {nullptr, fail};
  }
  std::vector<apiclient::Event> got;
  core::Error fail;
};

TEST(EventSender, DirectSendsAtOnceAndReportsFailures) {
  // With the clock faked, the start time of the event is a fixed number that can be compared
  // exactly.
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto cg = core::clock::provider.Swap(fake);
  auto events = std::make_shared<fakeEvents>();
  auto g = provider::api::Events.Swap(events);

  auto uuid = NewSender()->Send(42, "Restart Loop", "warn", "orv-mysql restarted 5 times");
  ASSERT_EQ(events->got.size(), 1u);
  const auto& ev = events->got[0];
  EXPECT_EQ(uuid, ev.uuid);
  EXPECT_EQ(uuid.size(), 32u);
  EXPECT_EQ(ev.start, 1700000000u);
  EXPECT_EQ(ev.host, 42u);
  EXPECT_EQ(ev.type, "Restart Loop");
  EXPECT_EQ(ev.level, "warn");
  EXPECT_EQ(ev.message, "orv-mysql restarted 5 times");
  EXPECT_EQ(ev.category, "");
  EXPECT_EQ(ev.metric, "");
  // A message naming text from outside goes as one line.
  NewSender()->Send(42, "Restart Loop", "warn", std::string("a\nb\0\x1b", 5));
  ASSERT_EQ(events->got.size(), 2u);
  // The explicit length of 5 keeps the NUL in the text: a, line feed, b, NUL, escape. The three
  // control characters come out as visible text.
  EXPECT_EQ(events->got[1].message, "a\\nb\\x00\\x1b");

  events->fail = core::Error::New("http status 500");
  testutil::LogCapture logs;
  EXPECT_EQ(NewSender()->Send(42, "Host Registration", "warn", "no such host"), "");
  EXPECT_THAT(logs.Text(), HasSubstr("[WARN]"));
  EXPECT_THAT(logs.Text(), HasSubstr("failed to send 'Host Registration' event (no such host): http status 500"));
}

// While the API hangs on the first event, ten more fit in the queue and the next one is dropped;
// once the API answers, the queued events are created in order.
TEST(EventSender, QueuedDropsTheEleventhWhileTheAPIHangs) {
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  auto release = core::Signal::New();
  auto firstArrived = core::Signal::New();
  auto allArrived = core::Signal::New();
  std::mutex mu;
  int count = 0;
  testutil::TestServer srv(false, 100);
  srv.Handle([&](const httplib::Request&, httplib::Response& res) {
    int n;
    {
      // The number is taken under the lock, but the wait for release happens outside it, so a
      // hanging first request does not block the counting of others.
      std::lock_guard l(mu);
      n = ++count;
    }
    if (n == 1) {
      firstArrived.Close();
      release.WaitFor(std::chrono::seconds(10));  // bounded hang
    }
    if (n == 11) allArrived.Close();
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  auto url = apiclient::APIBaseURL.Swap(srv.URL());
  auto g = provider::api::Events.Swap(provider::api::NewEventsService(apiclient::NewClient("tok-123")));

  testutil::LogCapture logs;
  auto sender = NewAsyncSender();
  std::vector<std::string> uuids;
  uuids.push_back(sender->Send(42, "Restart Loop", "warn", "m0"));
  // The worker must have taken m0 off the queue before the loop starts. Otherwise m0 would still
  // hold one of the ten places and m10 would be refused.
  ASSERT_TRUE(firstArrived.WaitFor(std::chrono::seconds(5)));
  for (int i = 1; i <= 10; ++i) uuids.push_back(sender->Send(42, "Restart Loop", "warn", "m" + std::to_string(i)));
  for (const auto& u : uuids) EXPECT_EQ(u.size(), 32u);

  // m1 to m10 now fill the ten places, so m11 is refused at once.
  EXPECT_EQ(sender->Send(42, "Restart Loop", "warn", "m11"), "");
  EXPECT_THAT(logs.Text(), HasSubstr("failed to queue 'Restart Loop' event (m11)"));

  release.Close();
  ASSERT_TRUE(allArrived.WaitFor(std::chrono::seconds(10)));
  sender.reset();  // joins the draining thread after the last request

  auto seen = srv.Requests();
  // m0 to m10 make eleven; a twelfth request would mean that m11 was sent after all.
  ASSERT_EQ(seen.size(), 11u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].path, "/v2/events");
    auto body = apiclient::Json::parse(seen[i].body);
    EXPECT_EQ(body["message"], "m" + std::to_string(i));
    EXPECT_EQ(body["uuid"], uuids[i]);
    EXPECT_EQ(body["group"], "system");
  }
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("failed to async-send")));
}

class failingEvents : public provider::api::EventsService {
 public:
  apiclient::Outcome Create(apiclient::Event& ev) override {
    // Closed before this call returns its error, so a test woken by it can rely only on the log
    // line of the first event.
    if (ev.message == "second") second.Close();
    return {nullptr, core::Error::New("http status 500")};
  }
  core::Signal second = core::Signal::New();
};

TEST(EventSender, QueuedLogsFailedCreates) {
  auto events = std::make_shared<failingEvents>();
  auto g = provider::api::Events.Swap(events);
  testutil::LogCapture logs;
  auto sender = NewAsyncSender();
  EXPECT_EQ(sender->Send(42, "Unsupported Kernel", "warn", "first").size(), 32u);
  EXPECT_EQ(sender->Send(42, "Unsupported Kernel", "warn", "second").size(), 32u);
  // Events are created one by one: when the second is being created, the first one's failure
  // has been logged.
  ASSERT_TRUE(events->second.WaitFor(std::chrono::seconds(5)));
  EXPECT_THAT(logs.Text(), HasSubstr("failed to async-send 'Unsupported Kernel' event (first): http status 500"));
}

}  // namespace
}  // namespace orv::event
