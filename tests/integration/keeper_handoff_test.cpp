// Whole-program tests of the hand-off to a new version: the probe program runs the agent's main
// routine and, once its supervisor has started, asks for the restart as the supervisor does; the
// new executable is the real daemon or a stub that misbehaves on purpose.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testutil/keeper.h"
#include "checksum/checksum.h"
#include "core/format.h"
#include "provider/file/file.h"

namespace orv::agent::testutil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string sha256Of(const std::string& path) {
  auto [d, err] = provider::file::Sum(path, *checksum::NewSHA256());
  return err ? "" : checksum::Hex(d);
}
std::string md5Of(const std::string& path) {
  auto [d, err] = provider::file::Sum(path, *checksum::NewMD5());
  return err ? "" : checksum::Hex(d);
}

class HandoffTest : public KeeperTest {
 protected:
  std::map<std::string, std::string> restartTo(const std::string& path, const std::string& sum,
                                               const std::string& version,
                                               std::map<std::string, std::string> extra = {}) {
    extra["PROBE_RESTART_PATH"] = path;
    extra["PROBE_RESTART_SUM"] = sum;
    extra["PROBE_RESTART_VERSION"] = version;
    return extra;
  }
  // After a failed hand-off the old agent runs on with its pid file and lock.
  void expectOldAgentKept(Proc& p) {
    EXPECT_TRUE(Running(p.Pid()));
    EXPECT_EQ(PidFromFile(PidPath()), p.Pid());
    EXPECT_TRUE(LockHeldElsewhere(LockPath()));
    EXPECT_EQ(Exe(p.Pid()), kProbe);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0) << Log();
  }
};

TEST_F(HandoffTest, NewExecutableThatExitsAtOnce) {
  auto p = StartAgent({}, true, restartTo(kStub, sha256Of(kStub), kVersion, {{"HANDOFF_STUB_MODE", "exit"}}), kProbe);
  ASSERT_TRUE(LogHas("probe restart failed: agent hasn't reported back")) << Log();
  EXPECT_THAT(Log(), HasSubstr("restarting to version " + kVersion + " (" + sha256Of(kStub) + ")"));
  EXPECT_THAT(Log(), HasSubstr("spawned new supervisor with pid "));
  EXPECT_THAT(Log(), HasSubstr("child process exited with exit status 3 (err = agent hasn't reported back)"));
  expectOldAgentKept(*p);
}

TEST_F(HandoffTest, NewExecutableThatHangsIsKilledAfterTheWait) {
  const std::string cpus = dir.Path() + "/stub-cpus";
  auto start = std::chrono::steady_clock::now();
  auto p = StartAgent({"--restart-wait-interval=1s"}, true,
                      restartTo(kStub, sha256Of(kStub), kVersion,
                                {{"HANDOFF_STUB_MODE", "hang"}, {"HANDOFF_STUB_CPUS", cpus}}),
                      kProbe);
  ASSERT_TRUE(LogHas("probe restart failed: child didn't show up in 1s")) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_THAT(Log(), HasSubstr("child process exited with signal: killed (err = <nil>)"));
  EXPECT_THAT(Log(), Not(HasSubstr("forcing close of child fd")));
  // The agent's own limit to one processor does not reach the programs it starts.
  EXPECT_EQ(::orv::testutil::ReadFile(cpus), "Cpus_allowed_list:\t" + AllowedCpus(::getpid()) + "\n");
  if (AllowedCpus(::getpid()).find_first_of(",-") != std::string::npos) {
    EXPECT_NE(AllowedCpus(p->Pid()), AllowedCpus(::getpid()));
  }
  expectOldAgentKept(*p);
}

TEST_F(HandoffTest, NewVersionReportingAnotherChecksumOrVersionIsRejected) {
  const std::string sum = sha256Of(kKeeper);
  const std::string wrongSum(64, '0');
  struct Case {
    std::string sum, version, want;
  };
  std::vector<Case> cases = {
      {wrongSum, kVersion, "wrong signature: " + sum + "," + md5Of(kKeeper) + " expected: " + wrongSum},
      {sum, "9.9.9", "wrong version: " + kVersion + " expected: 9.9.9"},
  };
  for (const auto& c : cases) {
    auto p = StartAgent({}, true, restartTo(kKeeper, c.sum, c.version), kProbe);
    ASSERT_TRUE(LogHas("probe restart failed: " + c.want)) << Log();
    // The new process got as far as finding the host before it reported.
    EXPECT_THAT(Log(), HasSubstr("child process exited with signal: killed (err = " + c.want + ")"));
    expectOldAgentKept(*p);
  }
}

TEST_F(HandoffTest, SuccessfulHandoffFromTheBackground) {
  auto shell = StartAgent({}, false, restartTo(kKeeper, sha256Of(kKeeper), kVersion), kProbe);
  ASSERT_EQ(shell->Wait(10s), 0);
  ASSERT_TRUE(LogHas("successful handoff to pid ")) << Log();
  const std::string log = Log();
  const pid_t old = PidOfLine(log, "restarting to version ");
  ASSERT_GT(old, 0);
  reap.push_back(old);
  const std::string handoff = "successful handoff to pid ";
  const pid_t named = static_cast<pid_t>(std::atoi(log.c_str() + log.find(handoff) + handoff.size()));
  ASSERT_GT(named, 0);
  reap.push_back(named);
  EXPECT_NE(old, shell->Pid());
  EXPECT_EQ(PidOfLine(log, "spawned new supervisor with pid "), old);

  // The old process exited with status 0; the new one is the agent now.
  const pid_t next = named;
  EXPECT_EQ(WaitExit(old, 10s), 0);
  EXPECT_TRUE(Running(next));
  EXPECT_EQ(Exe(next), kKeeper);
  EXPECT_EQ(PidFromFile(PidPath()), next);
  EXPECT_TRUE(LockHeldElsewhere(LockPath()));
  EXPECT_TRUE(LogHas("[INFO] pid[" + std::to_string(next) + "] Reached API on try 1; false")) << Log();
  // It registers the default agents again and runs its services.
  EXPECT_TRUE(LogHas("[INFO] pid[" + std::to_string(next) + "] added default agents for OS host ")) << Log();
  EXPECT_EQ(svc->Ctl("GET", "/hosts")["data"].size(), 1u);
  // Its run phase has begun (and its signal task with it) once it has checked in too.
  ASSERT_TRUE(CheckinsReach(2)) << Log();

  ::kill(next, SIGTERM);
  EXPECT_EQ(WaitExit(next, 10s), 0) << Log();
}

TEST_F(HandoffTest, OlderNewVersionReportingOnlyItsMd5IsCheckedByItsExecutable) {
  auto p = StartAgent({}, true,
                      restartTo(kStub, sha256Of(kStub), kVersion,
                                {{"HANDOFF_STUB_MODE", "md5-only"}, {"HANDOFF_STUB_VERSION", kVersion}}),
                      kProbe);
  ASSERT_EQ(p->Wait(10s), 0) << Log();
  pid_t stub = PidFromFile(PidPath());
  reap.push_back(stub);
  EXPECT_NE(stub, p->Pid());
  EXPECT_THAT(Log(), HasSubstr(core::Sprintf("successful handoff to pid %d, exiting", stub)));
  EXPECT_TRUE(Running(stub));
  EXPECT_TRUE(LockHeldElsewhere(LockPath()));
}

TEST_F(HandoffTest, ForbiddenRestartsReplaceTheProcessImage) {
  std::size_t checkins = 0;
  for (bool health : {false, true}) {
    SCOPED_TRACE(health ? "with health check" : "without health check");
    std::string healthArg = health ? "--health-check=true" : "--health-check=false";
    auto p = StartAgent({"--forbid-restarts", healthArg}, true, restartTo(kKeeper, sha256Of(kKeeper), kVersion),
                        kProbe);
    const std::string mine = "pid[" + std::to_string(p->Pid()) + "] ";
    // The same process starts again as the new executable.
    ASSERT_TRUE(LogHas(mine + "Reached API on try 1; false")) << Log();
    EXPECT_TRUE(Eventually([&] { return Exe(p->Pid()) == kKeeper; }));
    // Both images run their services: the new one is ready for signals once it has checked in.
    checkins += 2;
    ASSERT_TRUE(CheckinsReach(checkins)) << Log();
    EXPECT_EQ(Count(Log(), mine + "log level set to INFO"), 2);
    EXPECT_EQ(Count(Log(), mine + "orv-keeper version " + kVersion + " starting on host "), 2);
    if (health) {
      EXPECT_THAT(Log(), HasSubstr("spawned new supervisor with pid "));
      EXPECT_THAT(Log(), HasSubstr("health check completed successfully"));
      EXPECT_THAT(Log(), HasSubstr("child process exited with signal: killed (err = <nil>)"));
    } else {
      EXPECT_THAT(Log(), Not(HasSubstr("spawned new supervisor")));
    }
    EXPECT_THAT(Log(), Not(HasSubstr("probe restart failed")));
    EXPECT_EQ(PidFromFile(PidPath()), p->Pid());
    EXPECT_TRUE(LockHeldElsewhere(LockPath()));
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(10s), 0) << Log();
    std::remove(LogPath().c_str());
  }
}

}  // namespace
}  // namespace orv::agent::testutil
