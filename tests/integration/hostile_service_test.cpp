// Whole-program tests of the daemon against a service whose answers are hostile: names and
// versions holding control characters, releases that cannot be downloaded.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/testutil/keeper.h"
#include "core/format.h"
#include "supervisor/program/testutil/testutil.h"

namespace orv::agent::testutil {
namespace hostile {

const std::string kOS = "orv-os-metrics";

class HostileServiceTest : public KeeperTest {
 protected:
  void SetUp() override {
    KeeperTest::SetUp();
    for (auto sub : {"bin", "lock", "run", "log", "download"}) std::filesystem::create_directories(dir.Path() + "/" + sub);
    std::filesystem::permissions(dir.Path() + "/download", std::filesystem::perms::owner_all);
    ASSERT_TRUE(svc->Publish(kOS, "1.0.0", supervisor::program::testutil::SampleAgentBytes()));
  }
  void TearDown() override {
    if (keeper) {
      keeper->Signal(SIGTERM);
      EXPECT_TRUE(keeper->Wait(20s).has_value()) << "the daemon did not stop";
    }
    keeper.reset();
    KeeperTest::TearDown();
  }

  // Starts the daemon with a one-second poll and waits for its OS host; the host's id.
  std::uint64_t start() {
    keeper = StartAgent({"--config-poll-interval=1s", "--checkin-interval=1m", "--log-level=4"}, true,
                        {{"SAMPLE_AGENT_INTERVAL", "60000"}});
    Json hosts;
    bool up = Eventually(
        [&] {
          hosts = svc->Ctl("GET", "/hosts");
          return hosts.contains("data") && hosts["data"].size() == 1;
        },
        20s);
    EXPECT_TRUE(up) << hosts.dump() << Log();
    host_ = up ? hosts["data"][0]["id"].get<std::uint64_t>() : 0;
    return host_;
  }

  // The agent list the service answers to host, as the service registered it.
  Json agents(std::uint64_t host) {
    Json list;
    Eventually(
        [&] {
          list = svc->Ctl("GET", core::Sprintf("/hosts/%d/agents", host));
          if (!list.contains("data") || !list["data"].is_array()) return false;
          for (const auto& a : list["data"])
            if (a.value("agent", "") == kOS) return true;
          return false;
        },
        20s);
    return list.value("data", Json::array());
  }
  // Starts the daemon; the service's record of the OS agent, null when there is none.
  Json startWithAgent() {
    if (start() == 0) return Json();
    Json list = agents(host_);
    for (const auto& a : list)
      if (a.value("agent", "") == kOS) return a;
    return Json();
  }
  void answer(std::uint64_t host, const Json& data) {
    svc->Ctl("PUT", core::Sprintf("/hosts/%d/agents", host), Json{{"data", data}});
  }
  std::size_t polls() { return svc->Requests("GET", core::Sprintf("/api/v2/hosts/%d/agents", host_)).size(); }
  // Waits until the daemon has read the agent list n more times than now.
  bool morePolls(std::size_t n, std::chrono::milliseconds limit = 30s) {
    const std::size_t from = polls();
    return Eventually([&] { return polls() >= from + n; }, limit);
  }

  std::unique_ptr<Proc> keeper;
  std::uint64_t host_ = 0;
};

TEST_F(HostileServiceTest, NamesAndVersionsCannotForgeLogLines) {
  const Json record = startWithAgent();
  ASSERT_FALSE(record.is_null()) << Log();
  const std::uint64_t host = host_;
  Json forged = record;
  forged["agent"] = "a\nINFO forged";
  Json badVersion = record;
  badVersion["agent"] = kOS;
  badVersion["version"] = std::string("1.0\0\x1b[2J", 8);
  answer(host, Json::array({forged, badVersion}));
  ASSERT_TRUE(morePolls(2)) << Log();
  ASSERT_TRUE(LogHas("unknown agent in config: a\\nINFO forged")) << Log();
  ASSERT_TRUE(LogHas("1.0\\x00\\x1b[2J")) << Log();

  const std::string log = Log();
  EXPECT_EQ(log.find('\0'), std::string::npos) << "a NUL byte went into the log";
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "an escape sequence went into the log";
  // Every line is one the logger wrote: its date, time and level first.
  const std::regex header(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(FATAL|ERROR|WARN|INFO|VERBOSE|DEBUG)\] )");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, header)) << "a line the logger did not write: " << core::Quote(line);
  }
}

// Downloads of the release, counted from the service's request log.
std::size_t downloads(LocalService& svc) {
  std::size_t n = 0;
  for (const auto& r : svc.Requests("GET", "*")) {
    const std::string path = r.value("path", "");
    if (path.size() > kOS.size() && path.compare(path.size() - kOS.size() - 1, std::string::npos, "/" + kOS) == 0) n++;
  }
  return n;
}

TEST_F(HostileServiceTest, FailedReleaseIsDownloadedAgainAfterDoublingPolls) {
  Json bad = startWithAgent();
  ASSERT_FALSE(bad.is_null()) << Log();
  const std::uint64_t host = host_;
  // A release whose checksum never matches what the download host serves.
  bad["checksumSha256"] = std::string(64, '0');
  answer(host, Json::array({bad}));
  ASSERT_TRUE(Eventually([&] { return downloads(*svc) >= 1; }, 20s)) << Log();
  // Eight polls from the first failure: tried on the first, second, fourth and eighth only.
  ASSERT_TRUE(morePolls(8)) << Log();
  const std::size_t tried = downloads(*svc);
  EXPECT_GE(tried, 3u) << Log();
  EXPECT_LE(tried, 5u) << "downloaded again on (almost) every poll\n" << Log();
  const std::string log = Log();
  EXPECT_EQ(static_cast<std::size_t>(Count(log, "wanted: " + std::string(64, '0'))), tried);
  EXPECT_LE(static_cast<std::size_t>(Count(log, "aborting agents update")), tried) << "said on every poll";
  EXPECT_NE(log.find("failed (2 in a row); next try after 2 poll(s) or an hour"), std::string::npos) << log;

  // Another release is tried at once, not after the back-off of the first.
  bad["checksumSha256"] = std::string(64, '1');
  answer(host, Json::array({bad}));
  EXPECT_TRUE(Eventually([&] { return downloads(*svc) > tried; }, 4s)) << Log();
}

// A service that takes 20 s to answer an event: the start-up event holds the start, and the
// stop event the stop, for at most the events' own limit (5 s).
TEST_F(HostileServiceTest, HangingEventsHoldNeitherStartNorStop) {
  svc->Fault({{"method", "POST"}, {"path", "/api/v2/events"}, {"delayMs", 20000}, {"count", -1}});
  ASSERT_GT(start(), 0u);
  // Registered: the run phase sends the start-up event, then the supervisor polls.
  const auto registered = std::chrono::steady_clock::now();
  ASSERT_TRUE(morePolls(1, 15s)) << "start-up held by the event\n" << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - registered, 12s);
  EXPECT_TRUE(LogHas("could not send agent startup event to API")) << Log();

  const auto stopping = std::chrono::steady_clock::now();
  keeper->Signal(SIGTERM);
  auto code = keeper->Wait(15s);
  ASSERT_TRUE(code.has_value()) << "stop held by the event\n" << Log();
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 12s) << Log();
  EXPECT_TRUE(LogHas("could not send shutdown event:", 1s)) << Log();
  keeper.reset();
}

}  // namespace hostile
}  // namespace orv::agent::testutil
