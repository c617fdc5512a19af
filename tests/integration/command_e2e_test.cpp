// Whole-program tests of the commands: the agent's main routine (the keeper probe, whose
// supervisor also runs orv-mysql-metrics, as a discovery driver would ask for) against the local
// service, supervising the sample agent as orv-mysql-metrics and orv-os-metrics. Commands are
// queued and their results read through the service's control API; the sample agents record
// their starts and the signals they get in files.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/testutil/keeper.h"
#include "core/format.h"
#include "provider/env/env.h"
#include "provider/ps/ps.h"
#include "supervisor/program/testutil/testutil.h"

namespace orv::agent::testutil {
namespace {

namespace fs = std::filesystem;

const std::string kSelf = "orv-keeper";
const std::string kMySQL = "orv-mysql-metrics";
const std::string kOS = "orv-os-metrics";

class CommandE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    BecomeSubreaper();
    d = dir.Path();
    svc = LocalService::Start(d, {"--demo", "--demo-agent=" + kMySQL, "--max-body=512M"});
    ASSERT_FALSE(svc->APIURI().empty()) << ::orv::testutil::ReadFile(d + "/localservice.err");
    for (auto sub : {"bin", "lock", "run", "log", "download", "agentlogs"}) fs::create_directories(d + "/" + sub);
    std::ofstream(d + "/keeper.conf") << "{}";
    // The supervisor's own release is the running program, so that its record (and its
    // commands) is listed without an upgrade; the OS agent is the sample agent too.
    ASSERT_TRUE(svc->Publish(kSelf, "1.9.124", ::orv::testutil::ReadFile(kProbe)));
    ASSERT_TRUE(svc->Publish(kOS, "1.0.0", supervisor::program::testutil::SampleAgentBytes()));
  }

  // Starts the daemon (env added to the sample agents' settings) and waits for both agents.
  void start(const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {{"PROBE_OTHER_AGENTS", kMySQL},
                                              {"SAMPLE_AGENT_REPORT", d + "/agent.report"},
                                              {"SAMPLE_AGENT_SIGNALS", d + "/agent.signals"},
                                              {"SAMPLE_AGENT_INTERVAL", "60000"}};
    all.insert(env.begin(), env.end());
    keeper = Proc::Start(kProbe,
                         {"--api-uri=" + svc->APIURI(), "--cdn-uri=" + svc->CDNURI(), "--api-token=" + svc->Token(),
                          "--lock-dir=" + d + "/lock", "--pid-dir=" + d + "/run", "--log-dir=" + d + "/log",
                          "--agent-install-dir=" + d + "/bin", "--download-dir=" + d + "/download",
                          "--config-file=" + d + "/keeper.conf", "--hostname=keeper-commands", "--foreground",
                          "--config-poll-interval=1s", "--checkin-interval=1m", "--host-discovery-interval=0s"},
                         all, d);
    Json hosts = svc->Ctl("GET", "/hosts");
    ASSERT_TRUE(Eventually(
        [&] {
          hosts = svc->Ctl("GET", "/hosts");
          return hosts.contains("data") && hosts["data"].size() == 1;
        },
        20s))
        << hosts.dump() << Log();
    host = hosts["data"][0]["id"].get<std::uint64_t>();
    ASSERT_GT(agentPid(kMySQL), 0) << Log();
    ASSERT_GT(agentPid(kOS), 0) << Log();
  }

  void TearDown() override {
    // The daemon first: its agents then become children of this process, which stops them.
    keeper.reset();
    for (const auto& r : supervisor::program::testutil::ReadReports(d + "/agent.report")) KillAndReap(r.pid);
    svc.reset();
  }

  std::string Log() const { return ::orv::testutil::ReadFile(d + "/log/orv-keeper.log"); }

  // The running agent of that name (waiting for one up to 20 s, other than `not`); -1 when none.
  int agentPid(const std::string& name, int notPid = -1) const {
    int pid = -1;
    Eventually(
        [&] {
          for (const auto& r : supervisor::program::testutil::ReadReports(d + "/agent.report")) {
            if (r.argv0 == name && r.pid != notPid && Running(r.pid)) pid = r.pid;
          }
          return pid > 0;
        },
        20s);
    return pid;
  }

  std::string path(const std::string& agent) const { return core::Sprintf("/hosts/%d/agents/%s/commands", host, agent); }
  std::uint64_t queue(const std::string& agent, const std::string& line) {
    Json c = svc->Ctl("POST", path(agent), Json{{"command", line}});
    EXPECT_TRUE(c.contains("id")) << c.dump();
    return c.value("id", std::uint64_t{0});
  }
  Json command(const std::string& agent, std::uint64_t id) {
    Json all = svc->Ctl("GET", path(agent));
    if (all.contains("data")) {
      for (const auto& c : all["data"])
        if (c["id"] == id) return c;
    }
    return Json();
  }
  // The result of the command once reported; "<pending>" when it was not within 30 s.
  std::string result(const std::string& agent, std::uint64_t id) {
    Json c;
    bool done = Eventually(
        [&] {
          c = command(agent, id);
          return c.value("state", "") == "done";
        },
        30s);
    return done ? c["result"].get<std::string>() : "<pending>";
  }
  Json upload(const std::string& agent, std::uint64_t id) {
    Json found;
    Eventually(
        [&] {
          Json logs = svc->Ctl("GET", "/logs");
          for (const auto& l : logs.value("data", Json::array()))
            if (l["agent"] == agent && l["id"] == id) found = l;
          return !found.is_null();
        },
        5s);
    return found;
  }
  std::string signals() const { return ::orv::testutil::ReadFile(d + "/agent.signals"); }

  ::orv::testutil::TempDir dir;
  std::string d;
  std::unique_ptr<LocalService> svc;
  std::unique_ptr<Proc> keeper;
  std::uint64_t host = 0;
};

// fetchlog of the daemon's own log and of an agent's, the refusals of killproc (also of the same
// program under the agent's name outside the install directory), a killed agent reaped and
// replaced by its manager; a blank line is never reported, an unknown name is.
TEST_F(CommandE2ETest, FetchlogAndKillproc) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int mysql = agentPid(kMySQL);
  const std::string elsewhere = d + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(d + "/bin/" + kMySQL, elsewhere + "/" + kMySQL);
  // Started without a descriptor 3, so it locks a file of its own under ORV_LOCK_DIR.
  provider::ps::ProcAttr attr;
  attr.Files = {nullptr, nullptr, nullptr};
  attr.Env = provider::env::Read({"ORV_LOCK_DIR=" + elsewhere, "SAMPLE_AGENT_INTERVAL=60000"});
  auto [lookalike, lerr] =
      provider::ps::startProcess(elsewhere + "/" + kMySQL, std::vector<std::string>{kMySQL, "--host-id=1"}, attr);
  ASSERT_FALSE(lerr) << lerr.text();
  struct stopper {
    provider::ps::ProcessPtr p;
    ~stopper() {
      (void)p->Kill(SIGKILL);
      (void)p->Wait();
    }
  } stopLookalike{lookalike};
  ASSERT_TRUE(Eventually([&] { return fs::exists(elsewhere + "/orv-sample-agent_1"); }));  // its lock: it runs
  const std::string agentLogs = d + "/agentlogs";
  std::ofstream(core::Sprintf("%s/%s_%d.log", agentLogs, kMySQL, host)) << "0123456789abcdef\n";
  svc->Ctl("PUT", core::Sprintf("/hosts/%d/agents/%s/config/current", host, kMySQL), Json{{"log-dir", agentLogs}});

  auto own = queue(kSelf, "fetchlog 1000 7");
  auto blank = queue(kSelf, "   ");
  auto unknown = queue(kSelf, "frobnicate now");
  auto sshd = queue(kSelf, "killproc sshd 0 1");
  auto wrongName = queue(kSelf, core::Sprintf("killproc %s 0 %d", kOS, mysql));
  auto gone = queue(kSelf, core::Sprintf("killproc %s 0 2147483647", kMySQL));
  auto kill = queue(kSelf, core::Sprintf("killproc %s 0 %d", kMySQL, mysql));
  auto other = queue(kSelf, core::Sprintf("killproc %s 0 %d", kMySQL, stopLookalike.p->Pid()));
  auto tail = queue(kMySQL, "fetchlog 5 3");
  auto empty = queue(kMySQL, "fetchlog 0");

  EXPECT_EQ(result(kSelf, own), "") << Log();
  EXPECT_EQ(result(kSelf, unknown), "unknown command");
  EXPECT_EQ(result(kSelf, sshd), "killproc refused: sshd is not an agent program of this supervisor");
  EXPECT_EQ(result(kSelf, wrongName),
            core::Sprintf("wrong process name in killproc: pid %d is %s, not %s", mysql, kMySQL, kOS));
  EXPECT_EQ(result(kSelf, gone), "");
  EXPECT_EQ(result(kSelf, kill), "");
  EXPECT_EQ(result(kSelf, other), core::Sprintf("invalid pid for killproc: %d", stopLookalike.p->Pid())) << Log();
  EXPECT_TRUE(Running(stopLookalike.p->Pid()));
  EXPECT_EQ(result(kMySQL, tail), "");
  EXPECT_EQ(result(kMySQL, empty), "");
  EXPECT_EQ(command(kSelf, blank).value("state", ""), "pending");

  // The daemon's own log: its last 1,000 bytes when the command ran, gzip-compressed text.
  Json ownLog = upload(kSelf, 7);
  ASSERT_FALSE(ownLog.is_null());
  EXPECT_EQ(ownLog["contentType"], "text/plain");
  EXPECT_EQ(ownLog["gzipped"], true);
  std::string content = ownLog["content"].get<std::string>();
  EXPECT_EQ(content.size(), 1000u);
  EXPECT_NE(Log().find(content), std::string::npos);
  EXPECT_NE(content.find(core::Sprintf("command for %s(%d): fetchlog 1000 7", kSelf, host)), std::string::npos)
      << content;
  // The agent's log, from the directory the service's configuration names.
  EXPECT_EQ(upload(kMySQL, 3)["content"], "cdef\n");
  Json none = upload(kMySQL, 0);
  EXPECT_EQ(none["content"], "");
  EXPECT_EQ(none["gzipped"], true);

  // The killed agent is reaped by its manager, which tells how it ended, and replaced.
  EXPECT_FALSE(Running(mysql));
  EXPECT_GT(agentPid(kMySQL, mysql), 0) << Log();
  EXPECT_NE(Log().find(core::Sprintf("process %d has finished: signal: killed", mysql)), std::string::npos) << Log();
  EXPECT_EQ(Log().find("has finished: unknown"), std::string::npos) << Log();
  EXPECT_TRUE(Running(keeper->Pid()));
}

// sampling signals a metrics agent and refuses an OS agent; a stacktrace holds the command loop
// for its 3 s while the supervisor goes on polling; shutdown false stops the daemon alone.
TEST_F(CommandE2ETest, SamplingStacktraceAndShutdown) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int mysql = agentPid(kMySQL);
  const int os = agentPid(kOS);
  auto enable = queue(kMySQL, "sampling enable");
  auto osEnable = queue(kOS, "sampling enable");
  EXPECT_EQ(result(kMySQL, enable), "");
  EXPECT_EQ(result(kOS, osEnable), core::Sprintf("sampling [%s %d] [enable]: invalid agent", kOS, host));
  EXPECT_TRUE(Eventually([&] { return signals().find(core::Sprintf("pid=%d signal=51\n", mysql)) != std::string::npos; }))
      << signals();

  auto trace = queue(kMySQL, "stacktrace");
  ASSERT_TRUE(Eventually([&] { return signals().find(core::Sprintf("pid=%d signal=6\n", mysql)) != std::string::npos; }))
      << signals() << Log();
  const auto aborted = std::chrono::steady_clock::now();
  const auto pollsBefore = svc->Requests("GET", core::Sprintf("/api/v2/hosts/%d/agents", host)).size();
  auto later = queue(kSelf, "shutdown maybe");
  std::this_thread::sleep_for(2500ms);
  // Still in the stacktrace's wait: the later command waits, the supervisor polls on.
  EXPECT_EQ(command(kSelf, later).value("state", ""), "pending");
  EXPECT_GT(svc->Requests("GET", core::Sprintf("/api/v2/hosts/%d/agents", host)).size(), pollsBefore + 1);
  EXPECT_EQ(result(kSelf, later), "wrong argument for shutdown: maybe");
  EXPECT_GE(std::chrono::steady_clock::now() - aborted, 2900ms);
  EXPECT_EQ(result(kMySQL, trace), "");
  EXPECT_FALSE(Running(mysql));
  const int next = agentPid(kMySQL, mysql);
  EXPECT_GT(next, 0) << Log();

  auto stop = queue(kSelf, "shutdown false");
  EXPECT_EQ(keeper->Wait(20s), std::optional<int>(0)) << Log();
  EXPECT_EQ(command(kSelf, stop).value("result", "?"), "");
  EXPECT_EQ(command(kSelf, stop).value("state", ""), "done");
  bool stopEvent = false;
  for (const auto& e : svc->Ctl("GET", "/events").value("data", Json::array())) {
    if (e.dump().find("\"orv-keeper 1.9.124 stopped: requested from API\"") != std::string::npos) stopEvent = true;
  }
  EXPECT_TRUE(stopEvent) << svc->Ctl("GET", "/events").dump();
  EXPECT_TRUE(Running(os));
  EXPECT_TRUE(Running(next));
}

// An agent process that runs for another host than its instance (started for host H, it turned
// itself into one with --host-id=7): stacktrace refuses it naming that host and leaves it alone.
TEST_F(CommandE2ETest, StacktraceRefusesAProcessOfAnotherHost) {
  const std::string elsewhere = d + "/elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/" + kMySQL, std::ios::binary) << supervisor::program::testutil::SampleAgentBytes();
  fs::permissions(elsewhere + "/" + kMySQL, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(start({{"SAMPLE_AGENT_EXEC_DIR", elsewhere}, {"SAMPLE_AGENT_EXEC_HOST", "7"}}));
  ASSERT_NE(host, 7u);
  const int mysql = agentPid(kMySQL);
  std::string cmdline = ::orv::testutil::ReadFile(core::Sprintf("/proc/%d/cmdline", mysql));
  ASSERT_NE(cmdline.find(std::string("--host-id=7\0", 12)), std::string::npos) << cmdline;

  auto trace = queue(kMySQL, "stacktrace");
  EXPECT_EQ(result(kMySQL, trace), core::Sprintf("stacktrace [%s %d]: bad host 7", kMySQL, host)) << Log();
  EXPECT_TRUE(Running(mysql));
  EXPECT_EQ(signals().find("signal=6"), std::string::npos) << signals();
}

}  // namespace
}  // namespace orv::agent::testutil
