/*
 * Drives the check-in state through its public functions: deriving the sha and refining Exited
 * need no network, Send goes through a real client to a loopback server, and the events go to a
 * fake service that keeps them. The check-in record is process-wide, so the tests that fill it
 * call Reset before and after, or leave that to the fixture. Where times matter a fake clock is
 * swapped in, so that started, ts and start can be compared with exact numbers.
 */
#include "checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "apiclient/apiclient.h"
#include "core/clock.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::checkin {
namespace {

using ::testing::HasSubstr;

TEST(CheckinState, ShaIsTheWordAfterTheLastBlank) {
  struct {
    std::string build, sha;
  } cases[] = {
      {"1.4.2 9f3c2ab", "9f3c2ab"},
      {"1.4.2 2026-12-01 9f3c2ab", "9f3c2ab"},
      {"1.4.2", ""},         // no blank
      {"1.4.2 ", ""},        // ends in a blank
      {" 9f3c2ab", ""},      // the only blank is the first character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShaOf(c.build), c.sha) << c.build;

  // The same rule seen through Setup. The service can be null because nothing is sent. The second
  // build version ends in a blank, so its empty sha must replace the one left by the first Setup.
  Reset();
  checkin::Setup("orv-keeper", "1.4.2", "1.4.2 9f3c2ab", nullptr);
  EXPECT_EQ(Snapshot().sha, "9f3c2ab");
  checkin::Setup("orv-keeper", "1.4.2", "1.4.2 ", nullptr);
  EXPECT_EQ(Snapshot().sha, "");
  Reset();
}

TEST(CheckinState, ExitedIsRefinedByThePreviousStatus) {
  struct {
    std::string prev, status, stored;
  } cases[] = {
      {"", "Exited", "ExitedOK"},         {"Started", "Exited", "ExitedOK"},
      {"OK", "Exited", "ExitedOK"},       {"ExitedOK", "Exited", "ExitedOK"},
      {"Warn", "Exited", "ExitedWarn"},   {"ExitedWarn", "Exited", "ExitedWarn"},
      {"Failed", "Exited", "Exited"},
      {"Started", "Warn", "Warn"},        {"Warn", "Failed", "Failed"},
  };
  // After nothing, Started, OK or ExitedOK an exit counts as clean, after Warn or ExitedWarn as a
  // warning, and after Failed it stays plain Exited. A status other than Exited is stored as
  // given.
  for (const auto& c : cases) {
    // Without this the status stored by the row before would act as prev, and the row with no
    // previous status would test nothing.
    Reset();
    if (!c.prev.empty()) {
      EXPECT_EQ(Update("HostDiscovery", c.prev, ""), c.prev);
    }
    EXPECT_EQ(Update("HostDiscovery", c.status, "ev-1"), c.stored) << c.prev << " then " << c.status;
    auto rec = Snapshot();
    // Both updates used one task name, so they must leave a single entry with the newest status
    // and event.
    ASSERT_EQ(rec.tasks.size(), 1u);
    EXPECT_EQ(rec.tasks[0].name, "HostDiscovery");
    EXPECT_EQ(rec.tasks[0].status, c.stored);
    EXPECT_EQ(rec.tasks[0].event, "ev-1");
  }
  Reset();
}

// Check-ins through a real client to a loopback server.
class CheckinSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xnet::NetSetup("", false, false));
    // The handler reads status at each request, so a test can change the answer midway; both sides
    // take mu because the server may answer on another thread.
    srv.Handle([this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu);
      res.status = status;
    });
    Reset();
  }
  void TearDown() override { Reset(); }

  // Members are initialised from top to bottom and depend on it: fake must exist before clockGuard
  // swaps it in, and srv before url takes its address.
  std::shared_ptr<core::clock::FakeClock> fake = std::make_shared<core::clock::FakeClock>();
  core::Var<std::shared_ptr<core::clock::Clock>>::Override clockGuard = core::clock::provider.Swap(fake);
  testutil::TestServer srv;
  core::Var<std::string>::Override url = apiclient::APIBaseURL.Swap(srv.URL());
  std::shared_ptr<provider::api::AgentsService> agents =
      provider::api::NewAgentsService(apiclient::NewClient("tok-123"));
  std::mutex mu;
  int status = 200;
};

TEST_F(CheckinSend, SendsTheRecordWithTasksAsAList) {
  testutil::LogCapture logs;
  checkin::Setup("orv-keeper", "1.4.2", "1.4.2 9f3c2ab", agents);
  // Setup fixed started at 1700000000; moving the clock 30 seconds shows that ts is taken at
  // sending, as 1700000030.
  fake->Advance(std::chrono::seconds(30));
  Send(42);

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v2/hosts/42/agents/orv-keeper/checkin");
  auto body = apiclient::Json::parse(seen[0].body);
  // With no task recorded yet the body must still carry an empty array, not null or a missing
  // field.
  ASSERT_TRUE(body["tasks"].is_array()) << seen[0].body;
  EXPECT_TRUE(body["tasks"].empty());
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_EQ(body["version"], "1.4.2");
  EXPECT_EQ(body["sha"], "9f3c2ab");
  EXPECT_EQ(body["started"], 1700000000);
  EXPECT_EQ(body["ts"], 1700000030);
  EXPECT_THAT(logs.Text(), HasSubstr("checkin OK"));

  Update("Started", "OK", "");
  Update("HostDiscovery", "Warn", "uuid-7");
  Send(42);
  seen = srv.Requests();
  // The server keeps earlier requests, so the second check-in is at index 1.
  ASSERT_EQ(seen.size(), 2u);
  body = apiclient::Json::parse(seen[1].body);
  ASSERT_EQ(body["tasks"].size(), 2u) << seen[1].body;
  // Collected by name, so the test doesn't depend on the order of the list. Each value is
  // status/event, which gives "OK/" for an empty event.
  std::map<std::string, std::string> st;
  for (const auto& t : body["tasks"]) st[t["name"]] = t["status"].get<std::string>() + "/" + t["event"].get<std::string>();
  EXPECT_EQ(st["Started"], "OK/");
  EXPECT_EQ(st["HostDiscovery"], "Warn/uuid-7");
}

TEST_F(CheckinSend, LogsFailuresWithoutFailing) {
  checkin::Setup("orv-keeper", "1.4.2", "1.4.2", agents);
  {
    testutil::LogCapture logs;
    {
      std::lock_guard l(mu);
      status = 503;
    }
    Send(42);
    // The client reports a status other than 200 as an error.
    EXPECT_THAT(logs.Text(), HasSubstr("[WARN]"));
    EXPECT_THAT(logs.Text(), HasSubstr("checkin failed: "));
    EXPECT_THAT(logs.Text(), HasSubstr("503"));
    EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("checkin OK")));
  }
  {
    testutil::LogCapture logs;
    // Nothing is expected to listen on this port, so the connection itself fails and no HTTP
    // status comes back. The new Setup makes Send use a client created after the swap.
    auto g = apiclient::APIBaseURL.Swap("http://127.0.0.1:1");
    checkin::Setup("orv-keeper", "1.4.2", "1.4.2", provider::api::NewAgentsService(apiclient::NewClient("tok-123")));
    Send(42);
    EXPECT_THAT(logs.Text(), HasSubstr("[WARN]"));
    EXPECT_THAT(logs.Text(), HasSubstr("checkin failed: "));
  }
}

// Keeps a copy of each event and answers with fail, which is empty until a test sets it. An event
// is recorded even when the answer is an error.
class fakeEvents : public provider::api::EventsService {
 public:
  apiclient::Outcome Create(apiclient::Event& ev) override {
    std::lock_guard l(mu);
    got.push_back(ev);
    return {nullptr, fail};
  }
  std::mutex mu;
  std::vector<apiclient::Event> got;
  core::Error fail;
};

TEST(CheckinEvents, StartupAndShutdown) {
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  auto events = std::make_shared<fakeEvents>();
  {
    testutil::LogCapture logs;
    SendStartupEvent(events, 42, "orv-keeper", "1.4.2");
    SendShutdownEvent(events, 42, "orv-keeper stopped by SIGTERM");
    EXPECT_THAT(logs.Text(), HasSubstr("sent agent startup event to API"));
    EXPECT_THAT(logs.Text(), HasSubstr("sending shutdown event"));
  }
  ASSERT_EQ(events->got.size(), 2u);
  const auto& s = events->got[0];
  EXPECT_EQ(s.type, "Agent Startup");
  EXPECT_EQ(s.level, "info");
  EXPECT_EQ(s.message, "orv-keeper starting version 1.4.2");
  EXPECT_EQ(s.host, 42u);
  EXPECT_EQ(s.start, 1700000000u);
  // The uuid is generated, so only its form is checked: 32 characters, the length of a UUID in
  // hexadecimal without dashes.
  EXPECT_EQ(s.uuid.size(), 32u);
  const auto& d = events->got[1];
  EXPECT_EQ(d.type, "Agent Shutdown");
  EXPECT_EQ(d.level, "info");
  EXPECT_EQ(d.message, "orv-keeper stopped by SIGTERM");
  EXPECT_NE(d.uuid, s.uuid);

  // From here Create reports an error. Both senders return void, so the log is where the failure
  // shows.
  events->fail = core::Error::New("connection refused");
  testutil::LogCapture logs;
  SendStartupEvent(events, 42, "orv-keeper", "1.4.2");
  SendShutdownEvent(events, 42, "bye");
  EXPECT_THAT(logs.Text(), HasSubstr("could not send agent startup event to API"));
  EXPECT_THAT(logs.Text(), HasSubstr("could not send shutdown event: connection refused"));
}

}  // namespace
}  // namespace orv::checkin
