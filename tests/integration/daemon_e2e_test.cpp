// Whole-program tests: the real daemon against the local service, supervising the sample agent.
//
// The daemon runs in the foreground from a private install directory (so its own program is the
// one the supervisor checks), with every path option under a temporary directory and a
// one-second configuration poll. The sample agent appends a report block (pid, arguments) to a
// file each time it starts; that file is how the tests see agents start and restart.
//
// The test process is a child subreaper: agents left running by a stopped daemon, and a daemon
// started by a hand-off, become its children, so it can reap them and stop them by pid.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "apiclient/records.h"
#include "checksum/checksum.h"
#include "core/format.h"
#include "provider/ps/ps.h"
#include "supervisor/program/testutil/testutil.h"
#include "testutil/testutil.h"

namespace {

using namespace std::chrono_literals;
using orv::apiclient::Json;
namespace fs = std::filesystem;

const std::string kBuild = ORV_BUILD_DIR;
const std::string kAgent = "orv-os-metrics";

std::string slurp(const std::string& path) { return orv::testutil::ReadFile(path); }

void spit(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  orv::testutil::WriteFile(path, bytes, mode);
}

// Whole-program waits are longer than the default.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return orv::testutil::Eventually(pred, limit);
}

// Alive and not a zombie.
bool running(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto rp = stat.rfind(')');
  if (stat.empty() || rp == std::string::npos || rp + 2 >= stat.size()) return false;
  return stat[rp + 2] != 'Z';
}

void reapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A started program with its output in a file.
struct Proc {
  int pid = -1;
  std::string out;

  static Proc Start(const std::string& path, const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& extraEnv, const std::string& outPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    orv::provider::ps::SpawnAttr attr;
    attr.env = env;
    attr.fds = {devnull, outFd, outFd};
    auto [pid, err] = orv::provider::ps::Spawn(path, argv, attr);
    ::close(devnull);
    ::close(outFd);
    EXPECT_FALSE(err) << err.text();
    return Proc{err ? -1 : static_cast<int>(pid), outPath};
  }
  std::string Output() const { return slurp(out); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  // Exit status (or 128+signal), -1 when it did not end within the limit.
  int Wait(std::chrono::milliseconds limit = 20s) {
    if (pid <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      int r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

class DaemonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    root = tmp.Path();
    for (auto d : {"bin", "lock", "run", "log", "download"}) fs::create_directories(root + "/" + d);
    ::chmod((root + "/download").c_str(), 0700);
    spit(root + "/orv-keeper.conf", "{}\n");
    keeperBytes = slurp(kBuild + "/orv-keeper");
    ASSERT_GT(keeperBytes.size(), 1000u);
    spit(root + "/bin/orv-keeper", keeperBytes, 0755);

    svc = Proc::Start(kBuild + "/orv-localservice",
                      {"orv-localservice", "--demo", "--demo-agent=" + kAgent, "--max-body=512M"}, {}, root + "/localservice.out");
    ASSERT_TRUE(svc.WaitFor("\nready")) << svc.Output();
    std::istringstream lines(svc.Output());
    for (std::string l; std::getline(lines, l);) {
      auto eq = l.find('=');
      if (eq != std::string::npos) banner[l.substr(0, eq)] = l.substr(eq + 1);
    }
    ASSERT_FALSE(banner["api-uri"].empty());
    ASSERT_FALSE(banner["api-token"].empty());
    auto ctlURI = banner["ctl-uri"];
    auto hostEnd = ctlURI.find('/', ctlURI.find("//") + 2);
    ctl = std::make_unique<httplib::Client>(ctlURI.substr(0, hostEnd));
    ctl->set_bearer_token_auth(banner["api-token"]);
    ctlPrefix = ctlURI.substr(hostEnd);
  }

  void TearDown() override {
    for (int pid : agentPids()) ::kill(pid, SIGKILL);
    for (int pid : extraPids) ::kill(pid, SIGKILL);
    keeper.Kill();
    svc.Kill();
    std::this_thread::sleep_for(50ms);
    reapAll();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }

  std::vector<std::string> keeperArgs() const {
    return {"orv-keeper",
            "--foreground",
            "--log-type=stderr",
            "--log-level=6",
            "--api-uri=" + banner.at("api-uri"),
            "--cdn-uri=" + banner.at("cdn-uri"),
            "--config-file=" + root + "/orv-keeper.conf",
            "--lock-dir=" + root + "/lock",
            "--pid-dir=" + root + "/run",
            "--log-dir=" + root + "/log",
            "--agent-install-dir=" + root + "/bin",
            "--download-dir=" + root + "/download",
            "--config-poll-interval=1s",
            "--restart-wait-interval=5s",
            "--checkin-interval=1m",
            // Database servers on the test machine stay out of the service's host list; the
            // discovery test switches it on.
            "--host-discovery-interval=0s"};
  }

  // The agents write "alive" to their standard error every agentIntervalMs.
  Proc startKeeper(const std::string& outName = "keeper.out", int agentIntervalMs = 60000,
                   const std::map<std::string, std::string>& extraEnv = {}) {
    std::map<std::string, std::string> env{{"ORV_API_TOKEN", banner.at("api-token")},
                                           {"SAMPLE_AGENT_REPORT", root + "/agent.report"},
                                           {"SAMPLE_AGENT_INTERVAL", std::to_string(agentIntervalMs)}};
    for (const auto& [k, v] : extraEnv) env[k] = v;
    return Proc::Start(root + "/bin/orv-keeper", keeperArgs(), env, root + "/" + outName);
  }

  // orv-keeper --status (or another mode) against the daemon's pid directory: (exit status, output).
  std::pair<int, std::string> statusOf(const std::vector<std::string>& extra, const std::string& outName,
                                       const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {root + "/bin/orv-keeper", "--config-file=" + root + "/orv-keeper.conf",
                             "--pid-dir=" + root + "/run"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::remove((root + "/" + outName).c_str());
    Proc p = Proc::Start(argv[0], argv, {}, root + "/" + outName);
    int code = p.Wait();
    return std::make_pair(code, p.Output());
  }

  void fault(const Json& f) {
    auto res = ctl->Post(ctlPrefix + "/faults", f.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
  }
  // Logged requests of the service with that method whose path starts with prefix.
  std::size_t requestCount(const std::string& method, const std::string& prefix) {
    std::size_t n = 0;
    Json all = ctlGet("/requests");
    if (!all.is_object() || !all["data"].is_array()) return 0;
    for (const auto& e : all["data"]) {
      if (e.value("method", "") == method && e.value("path", "").rfind(prefix, 0) == 0) n++;
    }
    return n;
  }

  std::vector<orv::supervisor::program::testutil::AgentReport> reports() const {
    return orv::supervisor::program::testutil::ReadReports(root + "/agent.report");
  }
  // The agents started so far that still run.
  std::vector<int> agentPids() const {
    std::vector<int> out;
    for (const auto& r : reports())
      if (running(r.pid)) out.push_back(r.pid);
    return out;
  }
  // Waits until exactly one agent runs; its pid, or -1.
  int oneAgent(std::chrono::milliseconds limit = 20s) const {
    int pid = -1;
    eventually(
        [&] {
          auto pids = agentPids();
          pid = pids.size() == 1 ? pids[0] : -1;
          return pid > 0;
        },
        limit);
    return pid;
  }

  Json ctlGet(const std::string& path) {
    auto res = ctl->Get(ctlPrefix + path);
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return Json::parse(res->body, nullptr, false);
  }
  void publishKeeper(const std::string& bytes, const std::string& version) {
    auto res = ctl->Put(ctlPrefix + "/releases/orv-keeper/" + version, bytes, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // Every text member of the events the service received.
  std::vector<std::string> eventTexts() {
    std::vector<std::string> out;
    std::function<void(const Json&)> walk = [&](const Json& j) {
      if (j.is_string()) out.push_back(j.get<std::string>());
      if (j.is_object() || j.is_array())
        for (const auto& v : j) walk(v);
    };
    walk(ctlGet("/events"));
    return out;
  }
  bool eventSeen(const std::string& text) {
    return eventually([&] {
      for (const auto& t : eventTexts())
        if (t == text) return true;
      return false;
    });
  }
  std::string pidFile() const { return root + "/run/orv-keeper.pid"; }

  orv::testutil::TempDir tmp;
  std::string root;
  std::string keeperBytes;
  Proc svc, keeper;
  std::map<std::string, std::string> banner;
  std::unique_ptr<httplib::Client> ctl;
  std::string ctlPrefix;
  std::vector<int> extraPids;
};

// A new OS host registers, its agent is downloaded, verified, installed and started with its
// host id; a killed agent is replaced; SIGTERM stops the agent and reports the stop.
TEST_F(DaemonE2ETest, RegistersInstallsRunsRestartsAndStopsOnSigterm) {
  keeper = startKeeper();
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << keeper.Output();

  auto hosts = ctlGet("/hosts");
  const Json& hl = hosts.is_object() && hosts.contains("data") ? hosts["data"] : hosts;
  ASSERT_TRUE(hl.is_array()) << hosts.dump();
  ASSERT_EQ(hl.size(), 1u) << hosts.dump();
  auto hostID = hl[0]["id"].get<std::uint64_t>();

  auto rep = reports().back();
  EXPECT_EQ(rep.argv0, kAgent);
  ASSERT_FALSE(rep.args.empty());
  EXPECT_EQ(rep.args[0], "--host-id=" + std::to_string(hostID));
  EXPECT_EQ(slurp(root + "/bin/" + kAgent), orv::supervisor::program::testutil::SampleAgentBytes());
  EXPECT_EQ(slurp(pidFile()), std::to_string(keeper.pid) + "\n");

  // Killed: a new one takes its place.
  ::kill(agent, SIGKILL);
  int next = -1;
  ASSERT_TRUE(eventually([&] {
    next = oneAgent(100ms);
    return next > 0 && next != agent;
  })) << keeper.Output();

  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
  EXPECT_TRUE(eventually([&] { return !running(next); }, 5s));
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_TRUE(eventSeen("service 1.9.124 stopped: signal received (terminated)"));
}

// Behind a SOCKS5 proxy with a password, every request goes through the proxy: the API calls and
// the download of the agent from a download host of its own. The password shows nowhere.
TEST_F(DaemonE2ETest, ProxyCarriesTheApiAndTheDownloadAndKeepsItsPassword) {
  auto socks = orv::testutil::StartMicrosocks(root, {"-u", "orv", "-P", "pr0xy-s3cret"});
  ASSERT_TRUE(socks.proc);
  // A second service is the download host; it publishes the same release at the same path.
  Proc cdn = Proc::Start(kBuild + "/orv-localservice", {"orv-localservice", "--demo", "--demo-agent=" + kAgent},
                         {}, root + "/cdn.out");
  ASSERT_TRUE(cdn.WaitFor("\nready")) << cdn.Output();
  std::string cdnURI;
  std::istringstream lines(cdn.Output());
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("cdn-uri=", 0) == 0) cdnURI = l.substr(8);
  }
  ASSERT_FALSE(cdnURI.empty());
  auto portOf = [](const std::string& uri) {
    auto start = uri.find("//") + 2;
    auto hostport = uri.substr(start, uri.find('/', start) - start);
    return hostport.substr(hostport.rfind(':') + 1);
  };
  const std::string cdnPort = portOf(cdnURI), apiPort = portOf(banner["api-uri"]);

  auto args = keeperArgs();
  for (auto& a : args) {
    if (a.rfind("--cdn-uri=", 0) == 0) a = "--cdn-uri=" + cdnURI;
  }
  args.push_back(orv::core::Sprintf("--proxy-uri=socks5://orv:pr0xy-s3cret@127.0.0.1:%d", socks.port));
  keeper = Proc::Start(root + "/bin/orv-keeper", args,
                       {{"ORV_API_TOKEN", banner.at("api-token")},
                        {"SAMPLE_AGENT_REPORT", root + "/agent.report"},
                        {"SAMPLE_AGENT_INTERVAL", "60000"}},
                       root + "/keeper.out");
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << keeper.Output();
  EXPECT_EQ(slurp(root + "/bin/" + kAgent), orv::supervisor::program::testutil::SampleAgentBytes());
  const std::string log = socks.Output();
  EXPECT_NE(log.find("connected to 127.0.0.1:" + cdnPort), std::string::npos) << log;
  EXPECT_NE(log.find("connected to 127.0.0.1:" + apiPort), std::string::npos) << log;

  // The configuration report names the proxy without its password.
  std::string configs;
  ASSERT_TRUE(eventually([&] {
    configs = ctlGet("/configs").dump();
    return configs.find("proxy-uri") != std::string::npos;
  })) << configs;
  EXPECT_NE(configs.find("socks5://orv:<sensitive>@127.0.0.1:"), std::string::npos) << configs;
  EXPECT_EQ(configs.find("pr0xy-s3cret"), std::string::npos) << configs;

  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
  EXPECT_EQ(keeper.Output().find("pr0xy-s3cret"), std::string::npos) << "the debug log holds the password";
  cdn.Kill();
}

// SIGINT stops the daemon alone; a daemon started again adopts the running agent. The agent
// writes to its standard error all along: with the daemon gone its pipe is read by the drain
// process the daemon left, so the writes do not end the agent.
TEST_F(DaemonE2ETest, SigintLeavesTheAgentAndTheNextDaemonAdoptsIt) {
  keeper = startKeeper("keeper.out", 100);
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << keeper.Output();

  ::kill(keeper.pid, SIGINT);
  EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
  EXPECT_TRUE(eventSeen("orv-keeper 1.9.124 stopped: signal received (interrupt)"));
  auto line = keeper.Output().find("the standard error of the agents left running is read by pid ");
  ASSERT_NE(line, std::string::npos) << keeper.Output();
  int drain = std::atoi(keeper.Output().c_str() + line + std::strlen("the standard error of the agents left running is read by pid "));
  ASSERT_GT(drain, 0);
  extraPids.push_back(drain);
  std::this_thread::sleep_for(1s);  // ten writes with no daemon
  EXPECT_TRUE(running(agent));
  EXPECT_TRUE(running(drain));

  auto startsBefore = reports().size();
  keeper = startKeeper("keeper2.out");
  ASSERT_TRUE(keeper.WaitFor("found " + kAgent + " pid " + std::to_string(agent))) << keeper.Output();
  // A few polls later it still runs and nothing was started.
  ASSERT_TRUE(keeper.WaitFor("all agents are up to date"));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(running(agent));
  EXPECT_EQ(reports().size(), startsBefore);

  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
  EXPECT_TRUE(eventually([&] { return !running(agent); }, 5s));
  // With the agent gone its pipe ends, and so does the drain.
  EXPECT_TRUE(eventually([&] {
    reapAll();
    return !running(drain);
  }, 5s));
}

// A daemon killed with SIGKILL leaves its agent running, unsupervised. The next daemon is stopped
// with SIGTERM before it has adopted the agent, either during start-up (the service holds the
// ping for 20 s) or after it but before its first poll (the service holds the agent list): it
// ends that agent too, within 15 s.
TEST_F(DaemonE2ETest, SigtermBeforeTheAdoptionEndsTheAgentAnEarlierDaemonLeft) {
  struct Case {
    std::string name;
    std::string method, held;  // the request the service holds
    std::string reached;       // the daemon's line once it is there
    int status;                // how the daemon ends
    std::string stopLine;      // and what it says
  };
  const std::vector<Case> cases = {
      {"during start-up", "HEAD", "/api/v2/ping", "starting on host", 128 + SIGTERM,
       "service termination requested during start-up"},
      {"before the first poll", "GET", "/api/v2/hosts/*/agents", "polling config from API", 0, "service termination requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl->Delete(ctlPrefix + "/faults");
    keeper = startKeeper("keeper-" + std::to_string(&c - cases.data()) + ".out");
    int agent = oneAgent();
    ASSERT_GT(agent, 0) << keeper.Output();
    keeper.Kill();
    ASSERT_TRUE(running(agent));

    fault({{"method", c.method}, {"path", c.held}, {"delayMs", 20000}});
    keeper = startKeeper("keeper-" + std::to_string(&c - cases.data()) + "-next.out");
    ASSERT_TRUE(keeper.WaitFor(c.reached)) << keeper.Output();
    // The held request has reached the service.
    ASSERT_TRUE(eventually([&] {
      Json f = ctlGet("/faults");
      return f.is_object() && f["data"].is_array() && !f["data"].empty() && f["data"][0].value("hits", 0) > 0;
    })) << keeper.Output();
    ::kill(keeper.pid, SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(keeper.Wait(15s), c.status) << keeper.Output();
    EXPECT_TRUE(eventually([&] { return !running(agent); }, 15s)) << keeper.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
    EXPECT_NE(keeper.Output().find(c.stopLine), std::string::npos) << keeper.Output();
    EXPECT_NE(keeper.Output().find(orv::core::Sprintf("pid %d, left by an earlier daemon", agent)), std::string::npos)
        << keeper.Output();
    EXPECT_EQ(keeper.Output().find("found " + kAgent + " pid"), std::string::npos) << "adopted after all";
  }
}

// A new build of the daemon published by the service: downloaded, verified, installed, and the
// running daemon hands over to it; the agent keeps running under the new daemon.
TEST_F(DaemonE2ETest, SelfUpgradeHandsOverAndKeepsTheAgent) {
  keeper = startKeeper("keeper.out", 100);
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << keeper.Output();
  int oldPid = keeper.pid;

  // Same version, other bytes: a rebuild.
  std::string next = keeperBytes + "\nrebuild 2\n";
  publishKeeper(next, "1.9.124");

  ASSERT_TRUE(keeper.WaitFor("successful handoff to pid", 30s)) << keeper.Output();
  EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
  EXPECT_EQ(slurp(root + "/bin/orv-keeper"), next);

  int newPid = 0;
  ASSERT_TRUE(eventually([&] {
    std::string p = slurp(pidFile());
    newPid = p.empty() ? 0 : std::atoi(p.c_str());
    return newPid > 0 && newPid != oldPid && running(newPid);
  }));
  extraPids.push_back(newPid);
  // The new daemon adopts the agent and settles without restarting it.
  ASSERT_TRUE(eventually([&] { return keeper.Output().find("found " + kAgent + " pid") != std::string::npos; }))
      << keeper.Output();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(running(agent));
  EXPECT_EQ(agentPids(), std::vector<int>{agent});
  // The agent's standard error is read on by the new daemon.
  const std::string byNew = "pid[" + std::to_string(newPid) + "] [" + kAgent + "_";
  EXPECT_TRUE(eventually([&] {
    std::istringstream lines(keeper.Output());
    for (std::string l; std::getline(lines, l);) {
      if (l.find(byNew) != std::string::npos && l.find(" initlog] ") != std::string::npos) return true;
    }
    return false;
  }, 5s)) << keeper.Output();

  ::kill(newPid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !running(newPid); }));
  EXPECT_TRUE(eventually([&] { return !running(agent); }, 5s));
  reapAll();
}

// Outside a service manager (no NOTIFY_SOCKET; the daemon detached, logging to its file) SIGHUP
// hands over to a new process of the daemon's executable, which re-reads the configuration file:
// the agent keeps its pid and its standard error is read on by the new process, the log level
// changed in the file applies, the pid file names the new process and it answers --status.
TEST_F(DaemonE2ETest, SighupOutsideAServiceManagerReloadsKeepingTheAgent) {
  std::vector<std::string> args;
  for (const auto& a : keeperArgs()) {
    if (a == "--foreground" || a.rfind("--log-type=", 0) == 0 || a.rfind("--log-level=", 0) == 0) continue;
    args.push_back(a);
  }
  std::map<std::string, std::string> env{{"ORV_API_TOKEN", banner.at("api-token")},
                                         {"SAMPLE_AGENT_REPORT", root + "/agent.report"},
                                         {"SAMPLE_AGENT_INTERVAL", "100"}};
  keeper = Proc::Start(root + "/bin/orv-keeper", args, env, root + "/keeper.out");
  EXPECT_EQ(keeper.Wait(), 0) << "the first process returns once it has detached: " << keeper.Output();
  const std::string log = root + "/log/orv-keeper.log";
  auto pidNamed = [&] {
    std::string p = slurp(pidFile());
    return p.empty() ? 0 : std::atoi(p.c_str());
  };
  int oldPid = 0;
  ASSERT_TRUE(eventually([&] { return (oldPid = pidNamed()) > 0 && running(oldPid); })) << slurp(log);
  extraPids.push_back(oldPid);
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << slurp(log);
  EXPECT_EQ(slurp(log).find("[DEBUG]"), std::string::npos) << "INFO by default";

  spit(root + "/orv-keeper.conf", "{\"log-level\": 6}\n");
  ::kill(oldPid, SIGHUP);
  int newPid = 0;
  ASSERT_TRUE(eventually([&] { return (newPid = pidNamed()) != oldPid && newPid > 0 && running(newPid); }, 30s))
      << slurp(log);
  extraPids.push_back(newPid);
  EXPECT_TRUE(eventually([&] {
    reapAll();
    return !running(oldPid);
  }));
  EXPECT_NE(slurp(log).find("successful handoff to pid " + std::to_string(newPid)), std::string::npos) << slurp(log);
  // Debug lines of the new process, and the agent's output copied by it.
  const std::string byNew = "pid[" + std::to_string(newPid) + "]";
  EXPECT_TRUE(eventually([&] {
    std::istringstream lines(slurp(log));
    bool debug = false, agentLine = false;
    for (std::string l; std::getline(lines, l);) {
      if (l.find(byNew) == std::string::npos) continue;
      debug = debug || l.find("[DEBUG]") != std::string::npos;
      agentLine = agentLine || (l.find("[" + kAgent + "_") != std::string::npos && l.find(" initlog] ") != std::string::npos);
    }
    return debug && agentLine;
  }, 10s)) << slurp(log);

  Json j;
  EXPECT_TRUE(eventually([&] {
    auto [code, out] = statusOf({"--status-json"}, "status.json");
    j = Json::parse(out, nullptr, false);
    return code == 0 && j.is_object() && j["pid"] == newPid && j["state"] == "running" && j["instances"].size() == 1 &&
           j["instances"][0]["pid"] == agent;
  }, 10s)) << j.dump();
  EXPECT_TRUE(running(agent));
  EXPECT_EQ(agentPids(), std::vector<int>{agent});

  ::kill(newPid, SIGTERM);
  EXPECT_TRUE(eventually([&] {
    reapAll();
    return !running(newPid) && !running(agent);
  }, 15s)) << slurp(log);
}

// A published build that cannot start: the hand-off fails, the installed executable is put back
// and the running daemon and its agent go on.
TEST_F(DaemonE2ETest, FailedSelfUpgradeIsReverted) {
  keeper = startKeeper();
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << keeper.Output();

  // The sample agent is no daemon: started in its place it exits at once (no --host-id).
  publishKeeper(orv::supervisor::program::testutil::SampleAgentBytes(), "1.9.124");
  ASSERT_TRUE(keeper.WaitFor("agent hasn't reported back", 30s)) << keeper.Output();
  ASSERT_TRUE(keeper.WaitFor("aborting config check")) << keeper.Output();
  EXPECT_TRUE(eventually([&] { return slurp(root + "/bin/orv-keeper") == keeperBytes; }, 5s));
  EXPECT_TRUE(running(keeper.pid));
  EXPECT_TRUE(running(agent));
  EXPECT_EQ(slurp(pidFile()), std::to_string(keeper.pid) + "\n");
  EXPECT_EQ(keeper.Output().find("failed to revert supervisor binary"), std::string::npos) << keeper.Output();
  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
}



// The processes that run `sleep 60.5` (not ended, not zombies).
std::size_t sleepers() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(e.path().string() + "/cmdline") == std::string("sleep\0" "60.5\0", 11) && running(std::stoi(name))) n++;
  }
  return n;
}

std::size_t entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}

// The fewest entries dir had over one second: a thread or descriptor of work in passing (a
// request, a poll) does not count, one that stays does.
std::size_t settled(const std::string& dir) {
  std::size_t least = entries(dir);
  for (int i = 0; i < 10; i++) {
    std::this_thread::sleep_for(100ms);
    least = std::min(least, entries(dir));
  }
  return least;
}

// A published build that starts a process of its own and fails, with the daemon in the
// background (its children's output copied into its log): every failed hand-off ends what the
// child started, and leaves the daemon with no more threads or descriptors than before. The
// release is not downloaded again, neither for itself nor for the revert, and it is tried again
// only after a pause that doubles, until the service names another release, which is tried at once.
TEST_F(DaemonE2ETest, FailedSelfUpgradeLeavesNothingBehindAndBacksOff) {
  auto args = keeperArgs();
  args.erase(std::remove(args.begin(), args.end(), std::string("--foreground")), args.end());
  std::replace(args.begin(), args.end(), std::string("--log-type=stderr"), std::string("--log-type=file"));
  keeper = Proc::Start(root + "/bin/orv-keeper", args,
                       {{"ORV_API_TOKEN", banner.at("api-token")},
                        {"SAMPLE_AGENT_REPORT", root + "/agent.report"},
                        {"SAMPLE_AGENT_INTERVAL", "60000"}},
                       root + "/keeper.out");
  const std::string log = root + "/log/orv-keeper.log";
  ASSERT_GT(oneAgent(), 0) << slurp(log);
  int daemon = 0;
  ASSERT_TRUE(eventually([&] {
    daemon = std::atoi(slurp(pidFile()).c_str());
    return daemon > 0 && running(daemon);
  })) << slurp(log);
  extraPids.push_back(daemon);
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    const std::string all = slurp(log);
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  };
  auto downloads = [&](const std::string& version) {
    std::size_t n = 0;
    Json all = ctlGet("/requests");
    for (const auto& e : all.value("data", Json::array())) {
      if (e.value("method", "") == "GET" && e.value("path", "").find("orv-keeper/" + version + "/orv-keeper") != std::string::npos) n++;
    }
    return n;
  };

  publishKeeper("#!/bin/sh\nsleep 60.5 &\nexit 1\n", "1.9.125");
  ASSERT_TRUE(eventually([&] { return count("next try in 1s") == 1; })) << slurp(log);
  const std::size_t threads = settled(orv::core::Sprintf("/proc/%d/task", daemon));
  const std::size_t fds = settled(orv::core::Sprintf("/proc/%d/fd", daemon));
  ASSERT_TRUE(eventually([&] { return count("next try in 4s") == 1; }, 30s)) << slurp(log);
  EXPECT_LE(settled(orv::core::Sprintf("/proc/%d/task", daemon)), threads);
  EXPECT_LE(settled(orv::core::Sprintf("/proc/%d/fd", daemon)), fds);
  EXPECT_EQ(count("spawned new supervisor with pid"), 3u) << slurp(log);
  EXPECT_EQ(sleepers(), 0u);
  EXPECT_EQ(downloads("1.9.125"), 1u);
  EXPECT_EQ(count("failed to revert supervisor binary"), 0u) << slurp(log);
  EXPECT_EQ(slurp(root + "/bin/orv-keeper"), keeperBytes);

  // Another release: at once, not after the 4 s.
  publishKeeper("#!/bin/sh\nexit 2\n", "1.9.126");
  ASSERT_TRUE(eventually([&] { return count("release 1.9.126") > 0 && count("next try in 1s") == 2; }, 3s))
      << slurp(log);
  EXPECT_EQ(count("spawned new supervisor with pid"), 4u) << slurp(log);
  EXPECT_TRUE(running(daemon));
  ::kill(daemon, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !running(daemon); }, 10s)) << slurp(log);
}


// Everything at once against one daemon, for ORV_STRESS_SECONDS (default 30): --status requests
// in a row, new releases of the agent (updates, restarts), agents killed and crashing, killproc
// and stacktrace commands; then SIGTERM. The daemon must answer, stop within 20 s with status 0
// and print no sanitizer report, and no agent may be left running. Its point is the daemon built
// with ThreadSanitizer (ORV_STRESS_KEEPER=build-thread/orv-keeper); without that variable the
// test is skipped.
TEST_F(DaemonE2ETest, StressEverythingAtOnce) {
  const char* keeperPath = std::getenv("ORV_STRESS_KEEPER");
  if (keeperPath == nullptr || *keeperPath == '\0') {
    GTEST_SKIP() << "set ORV_STRESS_KEEPER to a daemon to stress (build-thread/orv-keeper, see README)";
  }
  const char* secondsText = std::getenv("ORV_STRESS_SECONDS");
  const auto seconds = std::chrono::seconds(secondsText ? std::max(1, std::atoi(secondsText)) : 30);
  keeperBytes = slurp(keeperPath);
  ASSERT_GT(keeperBytes.size(), 1000u) << keeperPath;
  spit(root + "/bin/orv-keeper", keeperBytes, 0755);
  const std::string once = root + "/once";
  keeper = startKeeper("keeper.out", 200,
                       {{"SAMPLE_AGENT_ONCE", once}, {"TSAN_OPTIONS", "halt_on_error=1 second_deadlock_stack=1"}});
  ASSERT_GT(oneAgent(60s), 0) << keeper.Output();
  Json hosts = ctlGet("/hosts");
  ASSERT_TRUE(hosts.contains("data") && hosts["data"].size() == 1) << hosts.dump();
  const auto host = hosts["data"][0]["id"].get<std::uint64_t>();

  const auto end = std::chrono::steady_clock::now() + seconds;
  auto going = [&] { return std::chrono::steady_clock::now() < end; };
  std::atomic<int> statusAsked{0}, statusFailed{0}, published{0}, killed{0}, commands{0};
  std::string statusError;
  std::mutex statusMu;
  {
    std::vector<std::jthread> load;
    load.emplace_back([&] {
      for (int i = 0; going(); i++) {
        auto [code, out] = statusOf({i % 2 ? "--status-json" : "--status"}, "status" + std::to_string(i % 2) + ".out");
        statusAsked++;
        if (code != 0) {
          statusFailed++;
          std::lock_guard l(statusMu);
          statusError = std::to_string(code) + ": " + out;
        }
      }
    });
    load.emplace_back([&] {
      for (int i = 1; going(); i++) {
        auto res = ctl->Put(ctlPrefix + "/releases/" + kAgent + "/1.0." + std::to_string(i),
                            orv::supervisor::program::testutil::SampleAgentBytes() + "\nrelease " + std::to_string(i) + "\n",
                            "application/octet-stream");
        if (res && res->status == 200) published++;
        std::this_thread::sleep_for(1500ms);
      }
    });
    load.emplace_back([&] {
      for (int i = 0; going(); i++) {
        if (i % 3 == 0) {
          spit(once, "crash");
        } else {
          for (int pid : agentPids()) {
            if (::kill(pid, SIGKILL) == 0) killed++;
          }
        }
        std::this_thread::sleep_for(700ms);
      }
    });
    load.emplace_back([&] {
      const std::string path = orv::core::Sprintf("/hosts/%d/agents/%s/commands", host, kAgent);
      const std::string selfPath = orv::core::Sprintf("/hosts/%d/agents/orv-keeper/commands", host);
      for (int i = 0; going(); i++) {
        auto pids = agentPids();
        std::string line = i % 4 == 3 ? "stacktrace"
                                      : orv::core::Sprintf("killproc %s 0 %d", kAgent, pids.empty() ? 1 : pids[0]);
        auto res = ctl->Post(ctlPrefix + (i % 4 == 3 ? path : selfPath), Json{{"command", line}}.dump(), "application/json");
        if (res && res->status / 100 == 2) commands++;
        std::this_thread::sleep_for(900ms);
      }
    });
  }
  EXPECT_GT(statusAsked.load(), 0);
  EXPECT_EQ(statusFailed.load(), 0) << statusError;
  EXPECT_GT(published.load(), 0);
  EXPECT_GT(killed.load(), 0);
  EXPECT_GT(commands.load(), 0);

  // Still answering (its agent may be in a long back-off after so many quick ends).
  EXPECT_EQ(statusOf({"--status"}, "status-end.out").first, 0);
  const auto before = agentPids();
  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(20s), 0) << keeper.Output();
  EXPECT_EQ(keeper.Output().find("ThreadSanitizer"), std::string::npos) << keeper.Output();
  EXPECT_TRUE(eventually([&] { return agentPids().empty(); }, 10s)) << keeper.Output();
  for (int pid : before) EXPECT_FALSE(running(pid)) << pid;
}

}  // namespace

namespace {

// A Redis server on the host is found by the first discovery round, registered as a child host
// of the OS host in one multiple registration, and the agent the service then lists for it is
// installed and run with that host's id.
TEST_F(DaemonE2ETest, DiscoveredRedisServerGetsItsAgent) {
  std::string redis = orv::testutil::FindBinary("redis-server");
  ASSERT_FALSE(redis.empty()) << "redis-server is not installed (package redis-server, scripts/install-deps.sh)";
  int port = orv::testutil::FreePort();
  Proc server = Proc::Start(redis,
                            {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", root},
                            {}, root + "/redis.out");
  ASSERT_GT(server.pid, 0);
  extraPids.push_back(server.pid);
  ASSERT_TRUE(orv::testutil::WaitForPort(port)) << server.Output();
  auto res = ctl->Put(ctlPrefix + "/releases/orv-redis-metrics/1.0.0", orv::supervisor::program::testutil::SampleAgentBytes(),
                      "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  auto args = keeperArgs();
  args.push_back("--use-drivers=redis,manual");
  args.push_back("--host-discovery-interval=1h");
  // The same server named by the user too: one record, with the user's name and choice.
  args.push_back("--drv-manual-host-uri=mine=redis://127.0.0.1:" + std::to_string(port));
  keeper = Proc::Start(root + "/bin/orv-keeper", args,
                       {{"ORV_API_TOKEN", banner.at("api-token")},
                        {"SAMPLE_AGENT_REPORT", root + "/agent.report"},
                        {"SAMPLE_AGENT_INTERVAL", "60000"}},
                       root + "/keeper.out");
  orv::supervisor::program::testutil::AgentReport redisAgent;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : reports()) {
      if (r.argv0 == "orv-redis-metrics" && running(r.pid)) {
        redisAgent = r;
        return true;
      }
    }
    return false;
  }, 30s)) << keeper.Output();

  auto hosts = ctlGet("/hosts");
  const Json& hl = hosts.is_object() && hosts.contains("data") ? hosts["data"] : hosts;
  ASSERT_TRUE(hl.is_array()) << hosts.dump();
  // Other Redis servers on the test machine are found too: this one is known by its UUID.
  std::uint64_t osID = 0;
  std::string osName;
  for (const auto& h : hl) {
    if (h.value("type", "") == "os") {
      osID = h["id"].get<std::uint64_t>();
      osName = h.value("name", "");
    }
  }
  const std::string binding = "127.0.0.1:" + std::to_string(port);
  const std::string uuid = orv::checksum::MD5Hex(std::to_string(osID) + "/" + binding);
  Json child;
  for (const auto& h : hl) {
    if (h.value("uuid", "") == uuid) child = h;
  }
  ASSERT_TRUE(child.is_object()) << hosts.dump();
  const auto childID = child["id"].get<std::uint64_t>();
  EXPECT_EQ(child.value("type", ""), "redis");
  EXPECT_EQ(child.value("parent", std::uint64_t{0}), osID);
  EXPECT_EQ(child.value("name", ""), "mine");
  EXPECT_EQ(child.value("description", ""), "Redis on mine listening on " + binding);
  (void)osName;
  // Its agent runs with the child's host id.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : reports()) {
      if (r.argv0 == "orv-redis-metrics" && running(r.pid) && !r.args.empty() &&
          r.args[0] == "--host-id=" + std::to_string(childID)) {
        return true;
      }
    }
    return false;
  }, 30s)) << keeper.Output();

  // One multiple registration per round: the first round's batch carries the server and both
  // of its agents.
  auto puts = ctlGet("/requests?method=PUT&path=/api/v2/hosts");
  const Json& pl = puts.is_object() && puts.contains("data") ? puts["data"] : puts;
  ASSERT_TRUE(pl.is_array() && !pl.empty()) << puts.dump();
  int inFirstBatch = 0;
  for (const auto& entry : pl[0]["json"]["data"]) {
    if (entry["host"].value("uuid", "") == uuid) {
      inFirstBatch++;
      EXPECT_EQ(entry["host"].value("name", ""), "mine") << entry.dump();
      EXPECT_EQ(entry["host"]["options"].value("query-capture", ""), "poll") << entry.dump();
      ASSERT_EQ(entry["agents"].size(), 1u) << "the user's choice, poll: " << entry.dump();
      EXPECT_EQ(entry["agents"][0].value("agent", ""), "orv-redis-metrics");
    }
  }
  EXPECT_EQ(inFirstBatch, 1) << "one record for the server found both ways: " << pl[0].dump();
  std::cout << "batch: " << pl[0]["json"].dump() << "\n";
  EXPECT_NE(keeper.Output().find("registration successful for "), std::string::npos) << keeper.Output();
}

// A Redis server in a container of the test's making: its own network namespace, reachable from
// the host over a veth pair, and a cgroup v2 scope named as Docker names its containers. The
// server sets its process title, which overwrites its environment (HOSTNAME is gone), so its
// label comes from the cgroup line; the Redis check probes the address inside the label.
TEST_F(DaemonE2ETest, RetitledRedisInAContainerIsRegisteredWithItsLabel) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and cgroups need root; run the suite as root";
  const std::string redis = orv::testutil::FindBinary("redis-server"), ip = orv::testutil::FindBinary("ip");
  ASSERT_FALSE(redis.empty()) << "redis-server is not installed (package redis-server, scripts/install-deps.sh)";
  ASSERT_FALSE(ip.empty()) << "ip is not installed (package iproute2, scripts/install-deps.sh)";
  std::string cgroup2;
  {
    std::istringstream mounts(slurp("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
      auto dash = line.find(" - cgroup2 ");
      if (dash == std::string::npos) continue;
      std::istringstream f(line);
      std::string id, parent, dev, rootDir, mountPoint;
      f >> id >> parent >> dev >> rootDir >> mountPoint;
      cgroup2 = mountPoint;
      break;
    }
  }
  if (cgroup2.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy mounted";
  const int n = ::getpid() % 250;
  const std::string ns = orv::core::Sprintf("orvt%d", ::getpid()), hostIf = orv::core::Sprintf("orvh%d", n),
                    nsIf = orv::core::Sprintf("orvc%d", n), hostAddr = orv::core::Sprintf("10.251.%d.1", n),
                    nsAddr = orv::core::Sprintf("10.251.%d.2", n);
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string scope = cgroup2 + "/docker-" + id + ".scope";
  auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  // Everything made here is undone at the end, the server first.
  Proc server;
  struct undo {
    std::function<void()> fn;
    ~undo() { fn(); }
  } cleanup{[&] {
    server.Kill();
    ::rmdir(scope.c_str());
    sh(ip + " link del " + hostIf);
    sh(ip + " netns del " + ns);
  }};
  if (!sh(ip + " netns add " + ns) ||
      !sh(orv::core::Sprintf("%s link add %s type veth peer name %s netns %s", ip, hostIf, nsIf, ns)) ||
      !sh(orv::core::Sprintf("%s addr add %s/30 dev %s", ip, hostAddr, hostIf)) || !sh(ip + " link set " + hostIf + " up") ||
      !sh(orv::core::Sprintf("%s -n %s addr add %s/30 dev %s", ip, ns, nsAddr, nsIf)) ||
      !sh(orv::core::Sprintf("%s -n %s link set %s up", ip, ns, nsIf)) || !sh(orv::core::Sprintf("%s -n %s link set lo up", ip, ns))) {
    GTEST_SKIP() << "cannot create a network namespace with a veth pair here";
  }
  if (::mkdir(scope.c_str(), 0755) != 0) GTEST_SKIP() << "cannot create a cgroup under " << cgroup2;

  const int port = orv::testutil::FreePort();
  server = Proc::Start(ip, {"ip", "netns", "exec", ns, redis, "--port", std::to_string(port), "--bind", nsAddr, "--protected-mode", "no", "--save",
                            "", "--appendonly", "no", "--dir", root},
                       {{"HOSTNAME", "fedcba987654"}}, root + "/redis.out");
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(server.WaitFor("Ready to accept connections")) << server.Output();
  spit(scope + "/cgroup.procs", std::to_string(server.pid));
  ASSERT_NE(slurp("/proc/" + std::to_string(server.pid) + "/cgroup").find("0::/docker-" + id + ".scope"),
            std::string::npos);
  ASSERT_EQ(slurp("/proc/" + std::to_string(server.pid) + "/environ").find("HOSTNAME="), std::string::npos)
      << "the title overwrote the environment";

  auto args = keeperArgs();
  args.push_back("--use-drivers=redis");
  args.push_back("--host-discovery-interval=1h");
  keeper = Proc::Start(root + "/bin/orv-keeper", args,
                       {{"ORV_API_TOKEN", banner.at("api-token")},
                        {"SAMPLE_AGENT_REPORT", root + "/agent.report"},
                        {"SAMPLE_AGENT_INTERVAL", "60000"}},
                       root + "/keeper.out");
  ASSERT_TRUE(keeper.WaitFor("registration successful for ", 30s)) << keeper.Output();

  std::uint64_t osID = 0;
  auto hosts = ctlGet("/hosts");
  const Json& hl = hosts.is_object() && hosts.contains("data") ? hosts["data"] : hosts;
  for (const auto& h : hl) {
    if (h.value("type", "") == "os") osID = h["id"].get<std::uint64_t>();
  }
  const std::string binding = "HN=" + id.substr(0, 12) + "@(" + nsAddr + ":" + std::to_string(port) + ")";
  const std::string uuid = orv::checksum::MD5Hex(std::to_string(osID) + "/" + binding);
  auto puts = ctlGet("/requests?method=PUT&path=/api/v2/hosts");
  const Json& pl = puts.is_object() && puts.contains("data") ? puts["data"] : puts;
  ASSERT_TRUE(pl.is_array() && !pl.empty()) << puts.dump();
  Json found;
  for (const auto& entry : pl[0]["json"]["data"]) {
    if (entry["host"].value("uuid", "") == uuid) found = entry;
  }
  ASSERT_TRUE(found.is_object()) << binding << " in " << pl[0].dump() << "\n" << keeper.Output();
  std::cout << "batch: " << pl[0]["json"].dump() << "\n";
  EXPECT_EQ(found["host"].value("type", ""), "redis");
  EXPECT_EQ(found["host"].value("description", "").find("listening on " + binding) != std::string::npos, true);
  ASSERT_EQ(found["agents"].size(), 2u) << found.dump();
  EXPECT_EQ(found["agents"][0]["config"].value("binding", ""), binding);
}

// The status socket: two agents, one exiting at once on every start; --status-json and --status
// show both with their state and the crash loop's restart count; another user is refused, and
// with no daemon the command says so with status 3.
TEST_F(DaemonE2ETest, StatusShowsInstancesAndRefusesOtherUsers) {
  auto res = ctl->Put(ctlPrefix + "/releases/orv-aggregator/1.0.0", "#!/bin/sh\nexit 3\n", "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  keeper = startKeeper();
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << keeper.Output();

  auto status = [&](const std::vector<std::string>& extra, const std::string& outName,
                    const std::vector<std::string>& prefix = {}) { return statusOf(extra, outName, prefix); };

  Json j;
  Json aggregator, metrics;
  ASSERT_TRUE(eventually(
      [&] {
        auto [code, out] = status({"--status-json"}, "status.json");
        std::remove((root + "/status.json").c_str());
        if (code != 0) return false;
        j = Json::parse(out, nullptr, false);
        if (!j.is_object() || !j["instances"].is_array()) return false;
        for (const auto& i : j["instances"]) {
          if (i["agent"] == "orv-aggregator") aggregator = i;
          if (i["agent"] == kAgent) metrics = i;
        }
        return aggregator.is_object() && aggregator["restarts_in_a_row"].get<int>() >= 2 && metrics.is_object() &&
               j["last_poll"].is_object();
      },
      40s))
      << j.dump(2) << keeper.Output();
  EXPECT_EQ(j["pid"], keeper.pid);
  EXPECT_EQ(j["version"], "1.9.124");
  EXPECT_EQ(j["api"], banner.at("api-uri"));
  EXPECT_EQ(j["last_poll"]["error"], "");
  EXPECT_EQ(metrics["pid"], agent);
  EXPECT_TRUE(metrics["running_since"].is_string());
  EXPECT_EQ(metrics["checksum"], orv::checksum::SHA256Hex(orv::supervisor::program::testutil::SampleAgentBytes()).substr(0, 12));
  EXPECT_EQ(aggregator["last_exit"], "exit status 3") << aggregator.dump();
  EXPECT_EQ(aggregator["version"], "1.0.0");
  EXPECT_EQ(j["discovery"]["enabled"], false);

  auto [code, text] = status({"--status"}, "status.txt");
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(text.find("orv-keeper 1.9.124, pid " + std::to_string(keeper.pid)), std::string::npos) << text;
  EXPECT_NE(text.find("exit status 3"), std::string::npos) << text;
  EXPECT_NE(text.find(kAgent + "  "), std::string::npos) << text;

  // Another user: the socket is not theirs to open.
  if (::geteuid() == 0) {
    std::string setpriv = orv::testutil::FindBinary("setpriv");
    ASSERT_FALSE(setpriv.empty()) << "setpriv not found: install the util-linux package";
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/bin").c_str(), 0755);
    ::chmod((root + "/bin/orv-keeper").c_str(), 0755);
    ::chmod((root + "/orv-keeper.conf").c_str(), 0644);
    auto [ucode, uout] = status({"--status"}, "status.user",
                                {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(ucode, 4) << uout;
    EXPECT_NE(uout.find("only root and the daemon's user may ask"), std::string::npos) << uout;
  }

  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
  EXPECT_FALSE(fs::exists(root + "/run/orv-keeper.sock"));
  auto [ncode, nout] = status({"--status"}, "status.none");
  EXPECT_EQ(ncode, 3) << nout;
  EXPECT_NE(nout.find("not running"), std::string::npos) << nout;
}

// At the most verbose level, through start-up, a command, a hand-off, --status and a self-test,
// with secrets in the token (given on the command line), the API URI, the proxy URI and a manual
// host URI: none of them appears in a log line, the configuration report, the service's request
// log or the status output.
TEST_F(DaemonE2ETest, NoSecretInAnyLineReportOrStatus) {
  const std::string token = banner.at("api-token"), apiPass = "ap1-s3cret", proxyPass = "pr0xy-s3cret",
                    hostPass = "h0st-s3cret";
  auto socks = orv::testutil::StartMicrosocks(root, {"-u", "orv", "-P", proxyPass});
  ASSERT_TRUE(socks.proc);
  std::string api = banner.at("api-uri");
  api.insert(api.find("//") + 2, "orvuser:" + apiPass + "@");
  auto args = keeperArgs();
  for (auto& a : args) {
    if (a.rfind("--api-uri=", 0) == 0) a = "--api-uri=" + api;
    if (a == "--log-level=6") a = "--log-level=7";
  }
  const std::vector<std::string> secretArgs = {
      "--api-token=" + token, orv::core::Sprintf("--proxy-uri=socks5://orv:%s@127.0.0.1:%d", proxyPass, socks.port),
      "--drv-manual-host-uri=mysql://monitor:" + hostPass + "@127.0.0.1:1/app"};
  args.insert(args.end(), secretArgs.begin(), secretArgs.end());
  keeper = Proc::Start(root + "/bin/orv-keeper", args,
                       {{"SAMPLE_AGENT_REPORT", root + "/agent.report"}, {"SAMPLE_AGENT_INTERVAL", "60000"}},
                       root + "/keeper.out");
  ASSERT_GT(oneAgent(), 0) << keeper.Output();
  auto hosts = ctlGet("/hosts");
  const Json& hl = hosts.is_object() && hosts.contains("data") ? hosts["data"] : hosts;
  ASSERT_TRUE(hl.is_array() && hl.size() == 1u) << hosts.dump();
  const auto hostID = hl[0]["id"].get<std::uint64_t>();

  // A command: the tail of the agent's log.
  spit(root + "/log/" + kAgent + ".log", "a line of the log\n", 0600);
  auto queued = ctl->Post(ctlPrefix + orv::core::Sprintf("/hosts/%d/agents/%s/commands", hostID, kAgent),
                          R"({"command": "fetchlog 100 3"})", "application/json");
  ASSERT_TRUE(queued && queued->status == 201);
  ASSERT_TRUE(eventually([&] { return ctlGet("/commands").dump().find("\"done\"") != std::string::npos; }))
      << ctlGet("/commands").dump();

  // A hand-off to a rebuild.
  publishKeeper(keeperBytes + "\nrebuild 2\n", "1.9.124");
  ASSERT_TRUE(keeper.WaitFor("successful handoff to pid", 30s)) << keeper.Output();
  EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
  int newPid = 0;
  ASSERT_TRUE(eventually([&] {
    std::string p = slurp(pidFile());
    newPid = p.empty() ? 0 : std::atoi(p.c_str());
    return newPid > 0 && running(newPid);
  }));
  extraPids.push_back(newPid);
  std::string configs;
  ASSERT_TRUE(eventually([&] {
    configs = ctlGet("/configs").dump();
    return configs.find("api-uri") != std::string::npos && configs.find("proxy-uri") != std::string::npos;
  })) << configs;

  // --status and --status-json, and a self-test with the same settings.
  std::vector<std::string> outputs;
  for (const auto& extra : std::vector<std::vector<std::string>>{{"--status"}, {"--status-json"}}) {
    std::vector<std::string> argv = {root + "/bin/orv-keeper", "--config-file=" + root + "/orv-keeper.conf",
                                     "--pid-dir=" + root + "/run"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    // The new daemon opens its status socket once it runs its supervisor.
    EXPECT_TRUE(eventually([&] {
      const std::string outPath = root + "/status.out";
      std::remove(outPath.c_str());
      Proc p = Proc::Start(argv[0], argv, {}, outPath);
      int code = p.Wait();
      out = p.Output();
      return code == 0;
    })) << out;
    outputs.push_back(out);
  }
  EXPECT_NE(outputs[0].find("orv-keeper 1.9.124, pid " + std::to_string(newPid)), std::string::npos) << outputs[0];
  std::vector<std::string> testArgs = {root + "/bin/orv-keeper", "--self-test", "--log-level=7", "--api-uri=" + api};
  testArgs.insert(testArgs.end(), secretArgs.begin(), secretArgs.end());
  Proc selfTest = Proc::Start(testArgs[0], testArgs, {}, root + "/selftest.out");
  EXPECT_EQ(selfTest.Wait(), 0) << selfTest.Output();
  outputs.push_back(selfTest.Output());
  EXPECT_NE(selfTest.Output().find("checking API connectivity to "), std::string::npos) << selfTest.Output();

  ::kill(newPid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !running(newPid); }));
  reapAll();

  // The lines that would show a secret are there, masked.
  const std::string log = keeper.Output();
  EXPECT_NE(log.find("startProcess " + root + "/bin/orv-keeper argv=["), std::string::npos) << log;
  EXPECT_NE(log.find("--api-token=<sensitive>"), std::string::npos) << log;
  EXPECT_NE(configs.find("orvuser:<sensitive>@"), std::string::npos) << configs;
  outputs.push_back(log);
  outputs.push_back(configs);
  outputs.push_back(ctlGet("/requests").dump());
  for (const auto& secret : {token, apiPass, proxyPass, hostPass}) {
    for (const auto& out : outputs) {
      auto at = out.find(secret);
      EXPECT_EQ(at, std::string::npos) << secret << " in: " << out.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400);
    }
  }
}

// An agent that lets go of its lock file but ignores SIGTERM: while the manager waits the 6 s for
// its SIGKILL, --status answers at once, the SIGKILL comes on time, the polls go on, and SIGTERM
// still ends the daemon in seconds.
TEST_F(DaemonE2ETest, StatusAnswersWhileAnAgentThatIgnoresSigtermIsKilled) {
  spit(root + "/once", "drop-lock");
  keeper = startKeeper("keeper.out", 60000, {{"SAMPLE_AGENT_ONCE", root + "/once"}});
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << keeper.Output();
  ASSERT_TRUE(keeper.WaitFor(orv::core::Sprintf("killing process %d ", agent), 10s)) << keeper.Output();
  const auto killedAt = std::chrono::steady_clock::now();
  const std::size_t pollsBefore = requestCount("GET", "/api/v2/hosts/1/agents");

  auto asked = std::chrono::steady_clock::now();
  auto [code, out] = statusOf({"--status-json"}, "status.json");
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(code, 0) << out << keeper.Output();
  EXPECT_LT(took, 1s) << "status took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_NE(out.find("\"pid\": " + std::to_string(keeper.pid)), std::string::npos) << out;

  ASSERT_TRUE(keeper.WaitFor(orv::core::Sprintf("process %d has finished: signal: killed", agent), 12s))
      << keeper.Output();
  auto sigkillAfter = std::chrono::steady_clock::now() - killedAt;
  EXPECT_GT(sigkillAfter, 5s) << keeper.Output();
  EXPECT_LT(sigkillAfter, 8s);
  int next = oneAgent();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, agent);
  EXPECT_TRUE(eventually([&] { return requestCount("GET", "/api/v2/hosts/1/agents") >= pollsBefore + 2; }, 5s));

  // Signals that would end it by default are logged, one line each, and change nothing (SIGHUP
  // reloads).
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) {
    ::kill(keeper.pid, sig);
    EXPECT_TRUE(keeper.WaitFor("signal received (" + orv::provider::ps::SignalText(sig) + ") and ignored", 5s))
        << sig << keeper.Output();
  }
  EXPECT_TRUE(running(keeper.pid));
  EXPECT_TRUE(running(next));

  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(5s), 0) << keeper.Output();
  EXPECT_FALSE(running(next));
}

// SIGTERM while two releases download slowly (the service holds each answer for 25 s): the
// transfer in flight is aborted, the queued one never begins, and the agents and the daemon
// end within 5 s.
TEST_F(DaemonE2ETest, SigtermAbortsDownloadsInFlightAndStartsNone) {
  keeper = startKeeper();
  int agent = oneAgent();
  ASSERT_GT(agent, 0) << keeper.Output();

  const std::string newMetrics = "/dl/" + kAgent + "/2.0.0/" + kAgent;
  const std::string aggregator = "/dl/orv-aggregator/1.0.0/orv-aggregator";
  fault({{"method", "GET"}, {"path", newMetrics}, {"delayMs", 25000}});
  fault({{"method", "GET"}, {"path", aggregator}, {"delayMs", 25000}});
  const std::string bytes = orv::supervisor::program::testutil::SampleAgentBytes();
  // The next polls fail, so that the first one to see a new release sees both.
  fault({{"method", "GET"}, {"path", "/api/v2/hosts/1/agents"}, {"status", 500}, {"count", 3}});
  for (const auto& [name, version] : {std::pair<std::string, std::string>{kAgent, "2.0.0"}, {"orv-aggregator", "1.0.0"}}) {
    auto res = ctl->Put(ctlPrefix + "/releases/" + name + "/" + version, bytes + "\n#" + name,
                        "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  const std::size_t from = keeper.Output().size();
  // One of the two downloads runs, the other waits for its turn.
  auto newPart = [&] { return keeper.Output().substr(from); };
  auto occurrences = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    auto part = newPart();
    return occurrences(part, "starting download of ") >= 1 && occurrences(part, "queue download of ") >= 2;
  }, 30s)) << keeper.Output();
  std::this_thread::sleep_for(500ms);

  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(5s), 0) << keeper.Output();
  std::string log = newPart();
  auto stop = log.find("service termination requested");
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_EQ(log.find("starting download of ", stop), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "starting download of "), 1u) << log;
  EXPECT_FALSE(running(agent));
  for (int pid : agentPids()) ADD_FAILURE() << "agent " << pid << " still runs";
  // No partial download is left behind.
  for (const auto& e : fs::directory_iterator(root + "/download")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// --status answers from the start: while the daemon waits for the service (an API that refuses
// connections; a wrong token, which the unauthenticated ping passes and the host lookup does
// not) the first line says what it waits for and why, the JSON carries the state and that line,
// and the exit status is 0. The answer comes during the first wait, well before the second try.
TEST_F(DaemonE2ETest, StatusAnswersDuringStartUpWithWhatTheDaemonWaitsFor) {
  struct Case {
    std::string name;
    std::string token, apiURI;
    std::string phase, why;  // the status line's start, and what it names
  };
  const std::vector<Case> cases = {
      {"API refusing connections", banner.at("api-token"), "http://127.0.0.1:1/api", "waiting for the API: ",
       "127.0.0.1"},
      {"wrong token", std::string(32, 'x'), banner.at("api-uri"), "looking up the OS host: ", "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = keeperArgs();
    for (auto& a : args) {
      if (a.rfind("--api-uri=", 0) == 0) a = "--api-uri=" + c.apiURI;
    }
    args.push_back("--startup-network-retries=100");
    args.push_back("--startup-network-retry-interval=10s");
    args.push_back("--lookup-retry-interval=10s");
    std::remove((root + "/keeper.out").c_str());
    const auto started = std::chrono::steady_clock::now();
    keeper = Proc::Start(root + "/bin/orv-keeper", args, {{"ORV_API_TOKEN", c.token}}, root + "/keeper.out");
    std::string text;
    int code = -1;
    std::optional<std::chrono::steady_clock::duration> firstAnswer;
    // The first answer may still say "reaching the API"; the one after the first failure names it.
    ASSERT_TRUE(eventually([&] {
      std::tie(code, text) = statusOf({"--status"}, "status.txt");
      if (code == 0 && !firstAnswer) firstAnswer = std::chrono::steady_clock::now() - started;
      return code == 0 && text.find(", try 1,") != std::string::npos;
    }, 9s)) << code << " " << text << keeper.Output();
    auto ms = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::cout << c.name << ": --status answered " << ms(*firstAnswer) << " ms after the start, with the failure "
              << ms(std::chrono::steady_clock::now() - started) << " ms after it\n";
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first.rfind("starting: " + c.phase, 0), 0u) << text;
    EXPECT_NE(first.find(c.why), std::string::npos) << text;
    EXPECT_NE(first.find(", try 1, next in 10s"), std::string::npos) << text;
    EXPECT_NE(text.find("orv-keeper 1.9.124, pid " + std::to_string(keeper.pid)), std::string::npos) << text;
    EXPECT_EQ(text.find(c.token), std::string::npos);

    auto [jcode, out] = statusOf({"--status-json"}, "status.json");
    EXPECT_EQ(jcode, 0) << out;
    Json j = Json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    EXPECT_EQ(j["state"], "starting");
    EXPECT_EQ("starting: " + j.value("status", ""), first);
    EXPECT_EQ(j["pid"], keeper.pid);
    EXPECT_TRUE(j["host_id"].is_null());

    ::kill(keeper.pid, SIGTERM);
    EXPECT_NE(keeper.Wait(10s), -1) << keeper.Output();
  }
}

// A pid directory given through a symbolic link (as Debian's /var/run): the status socket is
// made in the directory it names, and --status reaches it. A pid directory not made yet is made
// for the socket, which opens before the pid file is written.
TEST_F(DaemonE2ETest, StatusSocketInAPidDirectoryReachedThroughALinkOrNotMadeYet) {
  fs::create_directory_symlink(root + "/run", root + "/run-link");
  for (const std::string& dir : {root + "/run-link", root + "/run-new"}) {
    SCOPED_TRACE(dir);
    auto args = keeperArgs();
    for (auto& a : args) {
      if (a.rfind("--pid-dir=", 0) == 0) a = "--pid-dir=" + dir;
    }
    keeper = Proc::Start(root + "/bin/orv-keeper", args,
                         {{"ORV_API_TOKEN", banner.at("api-token")}, {"SAMPLE_AGENT_REPORT", root + "/agent.report"}},
                         root + "/keeper.out");
    ASSERT_GT(oneAgent(), 0) << keeper.Output();
    auto [code, out] = statusOf({"--status", "--pid-dir=" + dir}, "status.txt");
    EXPECT_EQ(code, 0) << out << keeper.Output();
    EXPECT_EQ(keeper.Output().find("no status socket"), std::string::npos) << keeper.Output();
    ::kill(keeper.pid, SIGTERM);
    EXPECT_EQ(keeper.Wait(), 0) << keeper.Output();
  }
}

// A pids cgroup of the test's own below the cgroup this test runs in (cgroup v2, or the v1 pids
// hierarchy); empty with the reason in `why` where none can be made.
struct PidsCgroup {
  std::string path, why;

  static PidsCgroup Make(const std::string& name) {
    PidsCgroup c;
    std::string v1Mount, v2Mount;
    std::istringstream mounts(slurp("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream f(line);
      std::vector<std::string> w;
      for (std::string x; f >> x;) w.push_back(x);
      auto dash = std::find(w.begin(), w.end(), "-");
      if (w.size() < 5 || dash == w.end() || dash + 3 > w.end()) continue;
      if (dash[1] == "cgroup2" && v2Mount.empty()) v2Mount = w[4];
      if (dash[1] == "cgroup" && ("," + dash[3] + ",").find(",pids,") != std::string::npos) v1Mount = w[4];
    }
    std::string v1Path, v2Path;
    std::istringstream own(slurp("/proc/self/cgroup"));
    for (std::string line; std::getline(own, line);) {
      auto a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string ctrls = "," + line.substr(a + 1, b - a - 1) + ",";
      if (ctrls == ",,") v2Path = line.substr(b + 1);
      if (ctrls.find(",pids,") != std::string::npos) v1Path = line.substr(b + 1);
    }
    std::string parent;
    if (!v1Mount.empty()) {
      parent = v1Mount + v1Path;
    } else if (!v2Mount.empty()) {
      parent = v2Mount + v2Path;
      if (slurp(parent + "/cgroup.controllers").find("pids") == std::string::npos) {
        c.why = "the pids controller is not available in " + parent;
        return c;
      }
      if (slurp(parent + "/cgroup.subtree_control").find("pids") == std::string::npos) {
        std::ofstream(parent + "/cgroup.subtree_control") << "+pids";
      }
    } else {
      c.why = "no cgroup file system is mounted";
      return c;
    }
    std::string dir = parent + "/" + name;
    if (::mkdir(dir.c_str(), 0755) != 0) {
      c.why = "cannot make " + dir + ": " + std::strerror(errno);
      return c;
    }
    if (!fs::exists(dir + "/pids.max")) {
      ::rmdir(dir.c_str());
      c.why = "no pids controller in " + dir + " (it cannot be enabled in " + parent + ")";
      return c;
    }
    c.path = dir;
    return c;
  }
  bool Set(const std::string& file, const std::string& value) const {
    std::ofstream out(path + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  int Current() const { return std::atoi(slurp(path + "/pids.current").c_str()); }
  // Removes the cgroup once the processes in it have ended (bounded).
  void Remove() const {
    if (path.empty()) return;
    eventually([&] { return ::rmdir(path.c_str()) == 0 || errno == ENOENT; }, 10s);
  }
};

// The daemon in a pids cgroup whose limit lets only some of 80 instances start: the failures to
// make threads and processes are logged as errors and retried, the polls go on, --status answers,
// the rest start once the limit is raised, and SIGTERM still ends everything within 5 s.
TEST_F(DaemonE2ETest, InstancesBeyondAPidsLimitWaitAndStartWhenItIsRaised) {
  auto cg = PidsCgroup::Make("orv-keeper-test-" + std::to_string(::getpid()));
  if (cg.path.empty()) GTEST_SKIP() << "no pids cgroup can be made here: " << cg.why;
  // Everything in the cgroup ends before it is removed.
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } atEnd{[&] {
    TearDown();
    cg.Remove();
  }};

  // The last lines of the daemon's output.
  auto tail = [&] {
    auto out = keeper.Output();
    return out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
  };
  keeper = startKeeper();
  ASSERT_TRUE(cg.Set("cgroup.procs", std::to_string(keeper.pid))) << cg.path;
  int first = oneAgent();
  ASSERT_GT(first, 0) << keeper.Output();
  ASSERT_TRUE(eventually([&] { return keeper.Output().find("instance manager started") != std::string::npos; }));
  // Room for a dozen more tasks (threads and agents) beside what runs now.
  const int limit = cg.Current() + 12;
  ASSERT_TRUE(cg.Set("pids.max", std::to_string(limit)));

  Json data = Json::array();
  const std::string sum = orv::checksum::SHA256Hex(orv::supervisor::program::testutil::SampleAgentBytes());
  Json listed = ctlGet("/hosts/1/agents");
  ASSERT_TRUE(listed.is_object() && listed["data"].is_array() && !listed["data"].empty()) << listed.dump();
  Json demo = listed["data"][0];
  for (int i = 0; i < 80; ++i) {
    Json a = demo;
    a["targetHost"] = i == 0 ? 1 : 1000 + i;
    data.push_back(a);
  }
  auto res = ctl->Put(ctlPrefix + "/hosts/1/agents", Json{{"data", data}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_LT(res->status, 300) << res->body;

  ASSERT_TRUE(keeper.WaitFor("resource temporarily unavailable", 20s)) << keeper.Output();
  EXPECT_NE(keeper.Output().find("[ERROR]"), std::string::npos);
  const std::size_t polls = requestCount("GET", "/api/v2/hosts/1/agents");
  EXPECT_TRUE(eventually([&] { return requestCount("GET", "/api/v2/hosts/1/agents") >= polls + 2; }, 10s))
      << "the polls go on\n" << tail();
  auto [code, out] = statusOf({"--status"}, "status.txt");
  EXPECT_EQ(code, 0) << out;
  EXPECT_LE(cg.Current(), limit);
  const std::size_t limited = agentPids().size();
  EXPECT_LT(limited, 80u);

  ASSERT_TRUE(cg.Set("pids.max", "max"));
  EXPECT_TRUE(eventually([&] { return agentPids().size() == 80; }, 60s))
      << agentPids().size() << " agents run\n" << tail();
  auto pids = agentPids();

  const auto asked = std::chrono::steady_clock::now();
  ::kill(keeper.pid, SIGTERM);
  EXPECT_EQ(keeper.Wait(5s), 0) << tail();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return !running(pid); }, 2s)) << pid;
  std::cerr << "pids limit " << limit << ": " << limited << " of 80 agents ran under it\n";
}

}  // namespace
