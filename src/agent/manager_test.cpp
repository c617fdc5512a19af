#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "agent/internal.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A supervisor that only has a heartbeat and counts the pings.
class beatingSupervisor : public supervisor::Supervisor {
 public:
  supervisor::Report Status() override { return {}; }
  core::Result<std::shared_ptr<supervisor::instance::InstanceSafe>> GetInstance(std::uint64_t,
                                                                                const std::string&) override {
    return {nullptr, supervisor::ErrUnknownInstance};
  }
  std::uint64_t HostID() const override { return 1; }
  bool IsOsAgent(const std::string&) const override { return false; }
  bool IsKnownAgent(const std::string&) const override { return false; }
  core::Error Start() override { return {}; }
  void Stop(bool, supervisor::StopReason) override {}
  std::pair<bool, std::optional<supervisor::StopReason>> Wait() override { return {false, std::nullopt}; }
  steady::time_point Heartbeat() const override { return beat; }
  void Ping() override { pings++; }

  steady::time_point beat{};
  int pings = 0;
};

// The watchdog's verdict on the main loop from the age of its heartbeat, with a 30 s period
// (WatchdogSec=60): fresh is alive without a ping; quiet for a period is pinged and still alive
// (polls may be further apart than the period); quiet for the whole watchdog interval is stuck.
TEST(WatchdogCheck, HeartbeatAgeDecidesAndOnlyAQuietLoopIsPinged) {
  const auto period = std::chrono::duration_cast<steady::duration>(30s);
  struct {
    std::chrono::seconds age;
    bool alive;
    int pings;
  } cases[] = {{0s, true, 0}, {29s, true, 0}, {30s, true, 1}, {59s, true, 1}, {60s, false, 1}, {600s, false, 1}};
  const auto now = steady::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    beatingSupervisor sup;
    sup.beat = now - c.age;
    EXPECT_EQ(WatchdogTask::mainLoopAlive(sup, now, period), c.alive);
    EXPECT_EQ(sup.pings, c.pings);
  }
}

TEST(ManagerStatus, SaysHowManyAgentsAndHowTheLastPollWent) {
  supervisor::PollReport none;
  EXPECT_EQ(runningStatus(0, none), "supervising 0 agents, no poll yet");
  supervisor::PollReport ok{core::clock::Now(), ""};
  EXPECT_EQ(runningStatus(1, ok).rfind("supervising 1 agent, last poll ", 0), 0u) << runningStatus(1, ok);
  supervisor::PollReport failed{core::clock::Now(), "401 unauthorized"};
  auto text = runningStatus(3, failed);
  EXPECT_EQ(text.rfind("supervising 3 agents, last poll ", 0), 0u) << text;
  EXPECT_NE(text.find(" failed: 401 unauthorized"), std::string::npos) << text;
}

}  // namespace
}  // namespace orv::agent
