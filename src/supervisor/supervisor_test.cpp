// The supervisor end to end: the local service as API and download host on loopback, the sample
// agent (under several program names) as the agents, real files and real child processes. Polls
// come from a shared ticker with a fast base period, so one configured second is 200 ms.
#include "supervisor/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <filesystem>
#include <fstream>

#include "../../tools/localservice/service.h"
#include "core/format.h"
#include "minisign/testutil/testutil.h"
#include "provider/api/api.h"
#include "provider/env/env.h"
#include "supervisor/program/testutil/testutil.h"
#include "supervisor/supervisor_impl.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::supervisor {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
namespace tu = ::orv::supervisor::program::testutil;
namespace htu = ::orv::testutil;
using namespace std::chrono_literals;
using apiclient::Json;

const std::string kMySQL = "orv-mysql-metrics";
const std::string kPG = "orv-pg-metrics";
const std::string kSelf = "orv-keeper";
// The service takes this one token for its API and for its control API, so the supervisor's client
// and ctl() authenticate with the same string.
const std::string kToken = "supervisortesttoken0000000000000";

// A configuration held in memory. The plain fields are read without a lock, so a test sets them
// before it starts a supervisor; the poll hold changes while one runs and is therefore behind mu.
struct testConfig : config::SupervisorConfig {
  std::string installDir, cdnURI, downloadDir, lockDir, logDir, version = "1.9.124";
  bool forbidRestarts = true, healthCheck = false, noUpgrades = false;

  std::string AgentInstallDir() const override { return installDir; }
  std::string AppName() const override { return kSelf; }
  std::string BinSet() const override { return ""; }
  std::string CDNURI() const override { return cdnURI; }
  std::string ConfigFiles() const override { return config::kConfigFiles; }
  std::pair<core::Duration, core::Duration> ConfigPollInterval() const override {
    std::lock_guard<std::mutex> l(mu);
    // The pair is (default interval, interval in force). With no hold both are 1s; after a hold of
    // 300s it is {1s, 300s}, which the supervisor logs as a change from 1s[default] to 5m0s.
    return {1s, hold > core::Duration::zero() ? hold : core::Duration(1s)};
  }
  std::string DownloadDir() const override { return downloadDir; }
  bool ForbidRestarts() const override { return forbidRestarts; }
  bool HealthCheck() const override { return healthCheck; }
  std::string LockDir() const override { return lockDir; }
  std::uint64_t LockPollInterval() const override { return 0; }
  std::string LogDir() const override { return logDir; }
  bool NoUpgrades() const override { return noUpgrades; }
  void SetConfigPollIntervalHold(core::Duration d) override {
    std::lock_guard<std::mutex> l(mu);
    hold = d;
  }
  std::string Version() const override { return version; }

  mutable std::mutex mu;
  // Zero means no hold, so setting zero returns the interval to the default.
  core::Duration hold{0};
};

// Counts the service set's life-cycle calls.
struct countingServices : service::Collection {
  // The counters are atomic because the supervisor may call these from its own thread while a test
  // reads them. Add drops the service it is given: just the life-cycle calls matter here.
  void Init() override { inits++; }
  void Start() override { starts++; }
  void Stop() override { stops++; }
  void Add(std::shared_ptr<service::Service>) override {}
  std::atomic<int> inits{0}, starts{0}, stops{0};
};

// The supervisor's own process, with the checksum of a chosen file standing for its executable.
class selfProcess : public process::Process {
 public:
  // Everything but Name and Sum is forwarded to p, so pid, signals and waiting concern the real
  // process while its identity on disk comes from exe. Tests use this to play an old build of the
  // supervisor, or an executable that can't be read.
  selfProcess(process::ProcessPtr p, std::string exe) : p_(std::move(p)), exe_(std::move(exe)) {}
  std::vector<std::string> Args() const override { return p_->Args(); }
  std::string BaseName() const override { return p_->BaseName(); }
  bool IsAlive() override { return p_->IsAlive(); }
  core::Signal Kill() override { return p_->Kill(); }
  std::string Name() const override { return exe_; }
  int Pid() const override { return p_->Pid(); }
  // The file is hashed at the time of the call, not at construction. A path that doesn't exist
  // gives an error, which the test of an unverifiable agent depends on.
  core::Result<checksum::Digest> Sum(checksum::Hash& h) override { return provider::file::sum(exe_, h); }
  core::Result<provider::ps::ProcessStatePtr> Wait() override { return p_->Wait(); }
  int PPid() const override { return p_->PPid(); }
  std::string TCPBindings(int n, bool f) override { return p_->TCPBindings(n, f); }

 private:
  process::ProcessPtr p_;
  std::string exe_;
};

// cdnPath and sum are what the service answered to the upload; bytes is what was uploaded, kept so
// that a test can write the same build to disk itself.
struct Release {
  std::string name, version, cdnPath, sum, bytes;
};

// Whether the process has ended (gone, or a zombie).
bool gone(int pid) {
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // spaces or parentheses. Searching from the right finds the real end: in "42 (a) b) Z 1" the
  // last ")" is followed by a space and then Z.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file to read means the process has been reaped or never existed.
  if (!std::getline(in, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// The predicate is tested before the deadline, so it runs at least once and a condition that
// already holds costs no sleep. The limit bounds the waiting between tests of the predicate, not
// the time the predicate itself takes.
template <class F>
bool waitUntil(F&& pred, core::Duration limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    localservice::Options o;
    o.token = o.ctlToken = kToken;
    o.tokenSource = localservice::Options::TokenSource::Option;
    o.signKey = signKeyFile();
    svc = std::make_unique<localservice::Service>(o);
    ASSERT_FALSE(svc->Start());
    ASSERT_FALSE(xnet::NetSetup("", false, false));
    keep(apiclient::APIBaseURL.Swap(svc->BaseURL() + "/api"));
    auto client = apiclient::NewClient(kToken);
    keep(provider::api::Agents.Swap(provider::api::NewAgentsService(client)));
    auto hosts = provider::api::NewHostsService(client);
    apiclient::Host h;
    h.uuid = "0123456789abcdef0123456789abcdef";
    h.name = "supervisor-test";
    h.type = "os";
    auto [created, resp, err] = hosts->Create(h);
    ASSERT_FALSE(err) << err.text();
    host = created.id;
    other = host + 1000;

    cfg = std::make_shared<testConfig>();
    cfg->installDir = dir() + "/bin";
    cfg->downloadDir = dir() + "/download";
    cfg->lockDir = dir() + "/locks";
    cfg->logDir = dir() + "/log";
    cfg->cdnURI = svc->BaseURL() + "/dl/";
    ASSERT_EQ(::mkdir(cfg->installDir.c_str(), 0755), 0);

    sample = tu::SampleAgentBytes();
    ASSERT_FALSE(sample.empty());
    env = {"SAMPLE_AGENT_REPORT=" + report(), "SAMPLE_AGENT_MAX_SECONDS=120"};
    keep(provider::env::readOs.Swap([this] {
      auto list = provider::env::OsList();
      list.insert(list.end(), env.begin(), env.end());
      return provider::env::Read(list);
    }));
    keep(process::startProcess.Swap(
        [this](const std::string& path, const std::vector<std::string>& argv,
               const provider::ps::ProcAttr& attr) -> core::Result<process::ProcessPtr> {
          auto [p, err] = process::StartProcess(path, argv, attr);
          if (!err) {
            std::lock_guard<std::mutex> l(mu);
            started.push_back(p->Pid());
          }
          return {p, err};
        }));
    std::vector<core::Duration> fast;
    for (auto d : instance::DefaultRestartBackoff) fast.push_back(d / 1000);
    keep(instance::restartBackoff.Swap(fast));
    keep(newPollTicker.Swap([] { return core::polytick::New(200ms, core::Duration::zero()); }));
    LastLastSeen = 0;
  }

  void TearDown() override {
    // Supervisors go first, since their threads use the hooks, the service and this fixture. One
    // that a test has stopped already ignores this Stop, and its Wait returns at once.
    for (auto& s : sups) {
      s->Stop(true, "test ends");
      s->Wait();
    }
    sups.clear();
    std::vector<int> pids;
    {
      // Copied under the lock, so that the waits below don't hold it.
      std::lock_guard<std::mutex> l(mu);
      pids = started;
    }
    // Agents can outlive their supervisor, for example after Stop(false), so whatever was started
    // is killed here. A pid that is already gone just makes both calls fail.
    for (int pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    // With WNOHANG, 0 means a child that is still running. The pid (reaped now) and -1 (reaped
    // earlier, no such child) both end the wait.
    for (int pid : pids) {
      waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 5s);
    }
    while (!guards.empty()) guards.pop_back();
    // By now the guards are gone, so the hooks and the API address are the original ones again
    // before the service they pointed to stops.
    svc->Stop();
    EXPECT_FALSE(xnet::NetSetup("", false, false));
    LastLastSeen = 0;
  }

  std::string dir() const { return tmp.Path(); }
  std::string report() const { return dir() + "/report"; }

  // A control API request; the answer's JSON.
  Json ctl(const std::string& method, const std::string& path, const std::string& body = "") {
    // A client per request keeps no connection state between calls, so ctl() has nothing to share
    // or to clean up.
    httplib::Client c("127.0.0.1", svc->Port());
    httplib::Headers h{{"Authorization", "Bearer " + kToken}};
    // A method other than PUT, POST and DELETE falls through to GET, and its body is ignored.
    httplib::Result r = method == "PUT"    ? c.Put(std::string(localservice::kCtlPrefix) + path, h, body, "application/json")
                        : method == "POST" ? c.Post(std::string(localservice::kCtlPrefix) + path, h, body, "application/json")
                        : method == "DELETE" ? c.Delete(std::string(localservice::kCtlPrefix) + path, h)
                                             : c.Get(std::string(localservice::kCtlPrefix) + path, h);
    EXPECT_TRUE(r) << method << " " << path;
    // A request without an answer has failed the test already; the null value only lets the
    // function return.
    if (!r) return Json();
    EXPECT_LT(r->status, 300) << method << " " << path << ": " << r->body;
    // The last argument turns parse exceptions off: a body that isn't JSON gives a discarded value
    // instead of throwing.
    return Json::parse(r->body, nullptr, false);
  }

  // Publishes the sample agent as name/version; extra bytes make a different release.
  // The local service's signing key; none by default.
  virtual std::string signKeyFile() { return ""; }

  Release publish(const std::string& name, const std::string& version, const std::string& extra = "",
                  const std::string& query = "") {
    Release r{name, version, "", "", sample + extra};
    auto j = ctl("PUT", "/releases/" + name + "/" + version + query, r.bytes);
    r.cdnPath = j.value("cdnPath", "");
    r.sum = j.value("checksumSha256", "");
    EXPECT_EQ(r.sum, tu::Sha256Hex(r.bytes));
    return r;
  }

  // Builds a complete record with the path and checksum the service gave. target is the host the
  // agent is for, which may differ from the host whose list carries the record. running=false
  // keeps the record in the list but asks for no running agent.
  static apiclient::Agent rec(const Release& r, std::uint64_t target, bool running = true) {
    apiclient::Agent a;
    a.agent = r.name;
    a.targetHost = target;
    a.version = r.version;
    a.cdnPath = r.cdnPath;
    a.checksumSha256 = r.sum;
    a.running = running;
    a.active = true;
    return a;
  }

  // Replaces the whole list of host; an agent left out is no longer asked for. A running
  // supervisor notices at its next poll, so callers must wait for an effect. Without expires the
  // field is absent from the answer, which is distinct from sending 0.
  void setAgents(const std::vector<apiclient::Agent>& list, std::optional<std::int64_t> expires = std::nullopt) {
    Json data = Json::array();
    for (const auto& a : list) data.push_back(Json(a));
    Json body{{"data", data}};
    if (expires) body["expires"] = *expires;
    ctl("PUT", core::Sprintf("/hosts/%d/agents", host), body.dump());
  }

  // Counts the requests the service has logged for the release's path, so it shows whether the
  // supervisor asked at all, not whether a download succeeded.
  int downloads(const Release& r) {
    int n = 0;
    auto j = ctl("GET", "/requests");
    for (const auto& e : j.value("data", Json::array())) {
      if (e.value("path", "") == std::string(localservice::kCDNPrefix) + r.cdnPath) ++n;
    }
    return n;
  }

  std::shared_ptr<Supervisor> start(std::shared_ptr<service::Collection> services = nullptr,
                                    RestartFunc restart = nullptr, std::function<core::Error()> reload = nullptr) {
    Options o;
    o.HostID = host;
    o.OsAgents = {"orv-os-metrics"};
    o.OtherAgents = {kMySQL, kPG};
    o.Config = cfg;
    o.OnCommand = [this](std::uint64_t h, const std::string& name) {
      std::lock_guard<std::mutex> l(mu);
      commands.emplace_back(name, h);
    };
    o.Restart = std::move(restart);
    o.Reload = std::move(reload);
    o.Services = std::move(services);
    o.ReleaseKeys = releaseKeys;
    auto s = NewSupervisor(o);
    EXPECT_FALSE(s->Start());
    sups.push_back(s);
    return s;
  }

  // The pid of the instance's current agent, 0 when it has none.
  static int pidOf(Supervisor& s, const std::string& name, std::uint64_t target) {
    auto [inst, err] = s.GetInstance(target, name);
    if (err) return 0;
    auto [pid, perr] = inst->Pid();
    return perr ? 0 : pid;
  }
  // Waits for an agent other than `not` to run for the instance (started and reported).
  int running(Supervisor& s, const std::string& name, std::uint64_t target, int not_ = 0) {
    int pid = 0;
    bool ok = waitUntil([&] {
      pid = pidOf(s, name, target);
      if (pid == 0 || pid == not_ || gone(pid)) return false;
      for (auto& r : tu::ReadReports(report())) {
        if (r.pid == pid) return true;
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no agent running for " << name << "(" << target << ")";
    return ok ? pid : 0;
  }
  // The agents of the release on host and other, left running by a supervisor stopped without
  // them: their pids.
  std::pair<int, int> leftRunning(const Release& r) {
    setAgents({rec(r, host), rec(r, other)});
    auto s = start();
    int a = running(*s, r.name, host);
    int b = running(*s, r.name, other);
    s->Stop(false, "interrupt");
    s->Wait();
    return {a, b};
  }
  tu::AgentReport reportOf(int pid) {
    for (auto& r : tu::ReadReports(report())) {
      if (r.pid == pid) return r;
    }
    return {};
  }
  // Waits until n more polls have begun after now (so n-1 have completed).
  void polls(int n) {
    const auto before = logs.Matching("polling config from API").size();
    EXPECT_TRUE(waitUntil([&] { return logs.Matching("polling config from API").size() >= before + n; }))
        << n << " more polls";
  }
  std::size_t startCount() {
    std::lock_guard<std::mutex> l(mu);
    return started.size();
  }
  std::string installedSum(const std::string& name) {
    return tu::Sha256Hex(htu::ReadFile(cfg->installDir + "/" + name));
  }

  htu::TempDir tmp;
  std::unique_ptr<localservice::Service> svc;
  std::vector<std::shared_ptr<void>> guards;
  template <class G>
  void keep(G&& g) {
    guards.push_back(std::make_shared<std::decay_t<G>>(std::move(g)));
  }
  std::uint64_t host = 0, other = 0;
  std::shared_ptr<testConfig> cfg;
  minisign::KeysPtr releaseKeys;  // pinned in the supervisors started
  std::string sample;
  std::vector<std::string> env;
  tu::LogCapture logs{log::DEBUG};
  std::vector<std::shared_ptr<Supervisor>> sups;
  std::mutex mu;
  std::vector<int> started;
  std::vector<std::pair<std::string, std::uint64_t>> commands;
};

// Two instances share one program here, so one download and one installed file must serve two
// processes that differ in their host argument.
TEST_F(SupervisorTest, NewAgentsAreDownloadedOnceInstalledAndStarted) {
  auto mysql = publish(kMySQL, "1.0.0");
  setAgents({rec(mysql, host), rec(mysql, other)});
  auto s = start();

  int a = running(*s, kMySQL, host);
  int b = running(*s, kMySQL, other);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_EQ(downloads(mysql), 1) << "two hosts of one program share one download";
  EXPECT_EQ(installedSum(kMySQL), mysql.sum);
  auto ra = reportOf(a);
  EXPECT_EQ(ra.argv0, kMySQL);
  EXPECT_THAT(ra.args, Contains(core::Sprintf("--host-id=%d", host)));
  EXPECT_EQ(ra.lock, "3 held");
  EXPECT_THAT(reportOf(b).args, Contains(core::Sprintf("--host-id=%d", other)));
  EXPECT_FALSE(logs.Matching(core::Sprintf("creating new instance %s(%d)", kMySQL, other)).empty());

  // Later polls change nothing.
  polls(3);
  EXPECT_EQ(pidOf(*s, kMySQL, host), a);
  EXPECT_EQ(pidOf(*s, kMySQL, other), b);
  EXPECT_EQ(startCount(), 2u);
  EXPECT_FALSE(logs.Matching("all agents are up to date").empty());
}

TEST_F(SupervisorTest, KilledAgentIsRestartedAndUnwantedOneIsKilled) {
  auto mysql = publish(kMySQL, "1.0.0");
  auto pg = publish(kPG, "1.0.0");
  setAgents({rec(mysql, host), rec(pg, host)});
  auto s = start();
  int a = running(*s, kMySQL, host);
  int p = running(*s, kPG, host);

  // A kill from outside leaves the list unchanged, so the new agent comes from the supervision of
  // the instance and not from a change in what the API asks for.
  ASSERT_EQ(::kill(a, SIGKILL), 0);
  int a2 = running(*s, kMySQL, host, a);
  EXPECT_NE(a2, a);

  // The record stays in the list with running=false, so this covers an agent that is switched off,
  // as opposed to one whose record disappears.
  setAgents({rec(mysql, host), rec(pg, host, /*running=*/false)});
  EXPECT_TRUE(waitUntil([&] { return gone(p); })) << "the agent no longer wanted is killed";
  EXPECT_FALSE(logs.Matching(core::Sprintf("removing instance %s(%d)", kPG, host)).empty());
  auto [inst, err] = s->GetInstance(host, kPG);
  EXPECT_EQ(err, ErrUnknownInstance);
  polls(2);
  EXPECT_EQ(pidOf(*s, kMySQL, host), a2);
}

TEST_F(SupervisorTest, RestartAndCommandRequestsAreCarriedOut) {
  auto m = publish(kMySQL, "1.0.0");
  setAgents({rec(m, host), rec(m, other)});
  auto s = start();
  int a = running(*s, kMySQL, host);
  int b = running(*s, kMySQL, other);

  auto r = rec(m, host);
  // The request stays in the list after it is carried out, so later polls may see it again. That
  // is why the commands are checked with Contains and not by count.
  r.needsRestart = true;
  r.commandsPending = 2;
  setAgents({r, rec(m, other)});
  int a2 = running(*s, kMySQL, host, a);
  EXPECT_NE(a2, a);
  EXPECT_EQ(pidOf(*s, kMySQL, other), b) << "only the instance asked for is restarted";
  std::lock_guard<std::mutex> l(mu);
  EXPECT_THAT(commands, Contains(std::make_pair(kMySQL, host)));
  EXPECT_THAT(commands, ::testing::Not(Contains(std::make_pair(kMySQL, other))));
}

TEST_F(SupervisorTest, ChecksumConflictChangesNothingThatPoll) {
  auto v1 = publish(kMySQL, "1.0.0");
  setAgents({rec(v1, host)});
  auto s = start();
  int a = running(*s, kMySQL, host);

  auto second = rec(v1, other);
  // 64 hex digits is the length of a SHA-256, so the value is well formed and simply disagrees
  // with the release. One program can't have two checksums, since both hosts share its executable.
  second.checksumSha256 = std::string(64, 'b');
  setAgents({rec(v1, host), second});
  EXPECT_TRUE(logs.WaitFor(
      core::Sprintf("checksum conflict for %s in config (%s vs %s)", kMySQL, v1.sum, second.checksumSha256), 10s));
  polls(2);
  EXPECT_EQ(pidOf(*s, kMySQL, host), a);
  // The whole answer is dropped, not just the conflicting record: the second instance isn't
  // created, and the first keeps its agent.
  EXPECT_EQ(s->GetInstance(other, kMySQL).second, ErrUnknownInstance);
  EXPECT_EQ(startCount(), 1u);
}

TEST_F(SupervisorTest, UpdateIsAllOrNothing) {
  auto m1 = publish(kMySQL, "1.0.0");
  auto p1 = publish(kPG, "1.0.0");
  setAgents({rec(m1, host), rec(p1, host)});
  auto s = start();
  int a = running(*s, kMySQL, host);
  int b = running(*s, kPG, host);

  // One download fails: neither program is installed, no agent restarted.
  polls(2);
  const auto installs = logs.Matching("installing new agents").size();
  const auto mysqlUpdates = logs.Matching(core::Sprintf("updated %s to", kMySQL)).size();
  auto m2 = publish(kMySQL, "2.0.0", "#2");
  auto p2 = publish(kPG, "2.0.0", "#2");
  ctl("POST", "/faults",
      Json{{"method", "GET"}, {"path", std::string(localservice::kCDNPrefix) + p2.cdnPath}, {"status", 500}, {"count", -1}}
          .dump());
  setAgents({rec(m2, host), rec(p2, host)});
  ASSERT_TRUE(logs.WaitFor("aborting agents update", 10s));
  EXPECT_EQ(installedSum(kMySQL), m1.sum);
  EXPECT_EQ(installedSum(kPG), p1.sum);
  EXPECT_EQ(pidOf(*s, kMySQL, host), a);
  EXPECT_EQ(pidOf(*s, kPG, host), b);
  EXPECT_EQ(logs.Matching("installing new agents").size(), installs);

  // One installation fails: the other, installed already, is rolled back too.
  ctl("DELETE", "/faults");
  std::optional<decltype(provider::file::stageCopy)::Override> failPG;
  failPG.emplace(provider::file::stageCopy.Swap(
      [dir = cfg->installDir](const std::string& src, const std::string& to, const std::string& pattern, mode_t perm)
          -> core::Result<std::string> {
        const std::string bytes = to == dir && pattern.find(kPG) != std::string::npos ? htu::ReadFile(src) : "";
        if (bytes.size() > 2 && bytes.substr(bytes.size() - 2) == "#2") return {"", core::Error::New("disk full")};
        return provider::file::StageCopy(src, to, pattern, perm);
      }));
  ASSERT_TRUE(waitUntil([&] { return logs.Matching("installing new agents").size() > installs; }));
  ASSERT_TRUE(logs.WaitFor(core::Sprintf("error installing %s version 2.0.0", kPG), 10s));
  setAgents({rec(m1, host), rec(p1, host)});  // no new attempt while the files are looked at
  polls(2);
  EXPECT_EQ(installedSum(kMySQL), m1.sum) << "rolled back";
  EXPECT_EQ(installedSum(kPG), p1.sum);
  EXPECT_EQ(logs.Matching(core::Sprintf("updated %s to", kMySQL)).size(), mysqlUpdates);
  EXPECT_EQ(pidOf(*s, kMySQL, host), a);
  EXPECT_EQ(pidOf(*s, kPG, host), b);

  // Both succeed: each agent is restarted once, on its new release.
  failPG.reset();
  setAgents({rec(m2, host), rec(p2, host)});
  int a2 = running(*s, kMySQL, host, a);
  int b2 = running(*s, kPG, host, b);
  EXPECT_EQ(installedSum(kMySQL), m2.sum);
  EXPECT_EQ(installedSum(kPG), p2.sum);
  polls(2);
  EXPECT_EQ(pidOf(*s, kMySQL, host), a2);
  EXPECT_EQ(pidOf(*s, kPG, host), b2);
}

TEST_F(SupervisorTest, EmptyConfigChangesNothing) {
  auto m = publish(kMySQL, "1.0.0");
  setAgents({rec(m, host)});
  auto s = start();
  int a = running(*s, kMySQL, host);

  auto self = publish(kSelf, "1.9.124", "#self");
  // The list is not literally empty: it holds the supervisor's own record but no agent. The
  // running agent must survive that, although no record asks for it any more.
  auto superRec = rec(self, host, /*running=*/false);
  setAgents({superRec});
  ASSERT_TRUE(logs.WaitFor("empty config received", 10s));
  polls(2);
  EXPECT_EQ(pidOf(*s, kMySQL, host), a);
  EXPECT_FALSE(gone(a));
  EXPECT_TRUE(logs.Matching("removing instance").empty());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_THAT(commands, Contains(std::make_pair(kSelf, host))) << "the supervisor's own commands still run";
}

TEST_F(SupervisorTest, ExpiresHoldsThePollPeriod) {
  auto m = publish(kMySQL, "1.0.0");
  setAgents({rec(m, host)});
  auto s = start();
  running(*s, kMySQL, host);
  polls(2);

  // 300s is well under the one-hour bound and therefore applies uncut, logged as 5m0s.
  setAgents({rec(m, host)}, 300);
  ASSERT_TRUE(logs.WaitFor("config poll interval changed from 1s[default] to 5m0s", 10s));
  // Counted after the change was logged, so the poll that brought the new interval is already
  // included. At 200ms per configured second the next is due after about 60s, far beyond the sleep
  // below.
  const auto before = logs.Matching("polling config from API").size();
  // At the default, five polls would come in this time.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(logs.Matching("polling config from API").size(), before);
  // Later answers with the same interval would not be a change, so one message is expected.
  EXPECT_EQ(logs.Matching("config poll interval changed").size(), 1u);
}

// The service's "expires" holds the poll period for at most an hour: a larger value would
// overflow the duration or hide a deactivation for years. Cutting it is logged once.
TEST_F(SupervisorTest, ExpiresIsBoundedToAnHour) {
  Options o;
  o.HostID = host;
  o.Config = cfg;
  // Uses the implementation type to reach pollHold, and doesn't start it: the calculation needs no
  // main loop.
  auto s = newSupervisor(o);
  // 3600 is the largest value that passes unchanged and 3601 the first that is cut. 9300000000s is
  // 9.3e18ns, just past the 9.22e18 that a signed 64-bit count can hold, so the bound must be
  // applied to the seconds, before any conversion.
  struct row {
    std::int64_t expires;
    core::Duration hold;
  } rows[] = {{-5, 0s}, {0, 0s}, {300, 300s}, {3600, 1h}, {3601, 1h}, {9300000000LL, 1h}, {INT64_MAX, 1h}};
  for (const auto& r : rows) EXPECT_EQ(s->pollHold(r.expires), r.hold) << r.expires;
  // The rows run in order, so the message names 3601, the first value cut. The two larger ones
  // after it are cut without a message.
  EXPECT_EQ(logs.Matching("poll interval of 3601s from the API cut to 1h0m0s").size(), 1u);
  EXPECT_EQ(logs.Matching("from the API cut to").size(), 1u);
}

TEST_F(SupervisorTest, DeactivationStopsEverything) {
  auto m = publish(kMySQL, "1.0.0");
  auto p = publish(kPG, "1.0.0");
  setAgents({rec(m, host), rec(p, host)});
  auto services = std::make_shared<countingServices>();
  auto s = start(services);
  int a = running(*s, kMySQL, host);
  int b = running(*s, kPG, host);

  ctl("POST", "/deactivate", "{}");
  // The test doesn't call Stop: the supervisor ends itself when the API refuses it, and Wait
  // reports the reason it gave.
  auto [stopInstances, reason] = s->Wait();
  EXPECT_TRUE(stopInstances);
  EXPECT_EQ(reason, "unauthorized");
  // Checked without waiting, because a stop that includes the instances must have ended their
  // agents by the time Wait returns.
  EXPECT_TRUE(gone(a));
  EXPECT_TRUE(gone(b));
  EXPECT_FALSE(logs.Matching("access unauthorized; stopping service").empty());
  EXPECT_EQ(services->starts, 1);
  EXPECT_EQ(services->stops, 1);
}

TEST_F(SupervisorTest, StopWithoutInstancesLeavesAgentsForTheNextSupervisor) {
  auto m = publish(kMySQL, "1.0.0");
  setAgents({rec(m, host), rec(m, other)});
  auto s1 = start();
  int a = running(*s1, kMySQL, host);
  int b = running(*s1, kMySQL, other);

  s1->Stop(false, "interrupt");
  auto [stopInstances, reason] = s1->Wait();
  EXPECT_FALSE(stopInstances);
  EXPECT_EQ(reason, "interrupt");
  EXPECT_FALSE(gone(a));
  EXPECT_FALSE(gone(b));
  // Counted after the first supervisor has stopped, so any launch by the second shows up as a
  // difference.
  const auto starts = startCount();

  auto s2 = start();
  EXPECT_TRUE(logs.WaitFor(core::Sprintf("found %s pid %d (%s)", kMySQL, a, m.sum), 10s));
  // Both pids must come back on the right hosts: the agents run the same program, so the
  // executable alone can't tell them apart.
  EXPECT_TRUE(waitUntil([&] { return pidOf(*s2, kMySQL, host) == a && pidOf(*s2, kMySQL, other) == b; }));
  polls(2);
  EXPECT_EQ(startCount(), starts) << "adopted, not restarted";
  EXPECT_FALSE(gone(a));

  // The adopted agents are still children of this process: one that is no longer wanted is
  // killed and reaped, not left behind as a zombie.
  setAgents({rec(m, host)});
  // Looks for the /proc entry instead of using gone(), which also accepts a zombie. The entry
  // vanishes only when the parent has reaped the process.
  EXPECT_TRUE(waitUntil([&] { return ::access(("/proc/" + std::to_string(b)).c_str(), F_OK) != 0; }))
      << "process " << b << " was not reaped";

  // A second Stop while stopping is ignored; Wait returns once the agents are gone.
  s2->Stop(true, "terminate");
  // Had this call counted, Wait would report "second" and the agents would be left running.
  s2->Stop(false, "second");
  auto [si2, r2] = s2->Wait();
  EXPECT_TRUE(si2);
  EXPECT_EQ(r2, "terminate");
  EXPECT_TRUE(gone(a));
  EXPECT_TRUE(gone(b));
}

// A supervisor killed between installing a release and restarting its agents: the next one
// adopts an agent that runs the old release while the new one is installed, shows what it
// really runs, and restarts it onto the installed release. An agent of the installed release is
// adopted as it is.
TEST_F(SupervisorTest, AdoptedAgentOfAnotherReleaseIsRestarted) {
  auto m1 = publish(kMySQL, "1.0.0");
  auto [a, b] = leftRunning(m1);

  // The new release was installed (as an update installs it) when the supervisor died.
  auto m2 = publish(kMySQL, "2.0.0", "#2");
  const std::string exe = cfg->installDir + "/" + kMySQL;
  htu::WriteFile(exe + ".new", m2.bytes, 0700);
  ASSERT_EQ(::rename((exe + ".new").c_str(), exe.c_str()), 0);
  // Only the first instance is left on the old release.
  auto g = process::findProcsByName.Swap([b, exe](int mode, const std::vector<std::string>& names) {
    auto [procs, err] = process::FindProcsByName(mode, names);
    std::vector<process::ProcessPtr> out;
    for (auto& p : procs) out.push_back(p->Pid() == b ? std::make_shared<selfProcess>(p, exe) : p);
    return core::Result<std::vector<process::ProcessPtr>>{out, err};
  });
  setAgents({rec(m2, host), rec(m2, other)});
  auto s2 = start();
  EXPECT_TRUE(logs.WaitFor(core::Sprintf("found %s pid %d (%s)", kMySQL, a, m1.sum), 10s));
  EXPECT_TRUE(logs.WaitFor(core::Sprintf("pid %d of %s(%d) runs %s, not the installed %s: restarting it", a, kMySQL,
                                         host, m1.sum, m2.sum),
                           10s));
  int a2 = running(*s2, kMySQL, host, a);
  ASSERT_NE(a2, 0);
  EXPECT_TRUE(waitUntil([&] { return gone(a); }));
  EXPECT_EQ(tu::Sha256Hex(htu::ReadFile("/proc/" + std::to_string(a2) + "/exe")), m2.sum);
  polls(2);
  EXPECT_EQ(pidOf(*s2, kMySQL, other), b) << "an agent of the installed release is not restarted";
  for (const auto& i : s2->Status().instances) {
    if (i.host == host) {
      EXPECT_EQ(i.checksum, m2.sum);
    }
  }
  EXPECT_EQ(logs.Matching("not the installed").size(), 1u);
}

// A reload releases the agents for the new process and, when the hand-over fails, takes them back
// without restarting them. The main loop's heartbeat follows its rounds and a ping.
TEST_F(SupervisorTest, FailedReloadTakesTheAgentsBackUnrestarted) {
  auto m = publish(kMySQL, "1.0.0");
  setAgents({rec(m, host)});
  std::atomic<int> calls{0};
  std::atomic<bool> releasedMeanwhile{false};
  std::shared_ptr<Supervisor> s;
  s = start(nullptr, nullptr, [&] {
    calls++;
    auto [inst, err] = s->GetInstance(host, kMySQL);
    releasedMeanwhile = !err && !inst->Managed();
    return core::Error::New("child didn't show up in 15s");
  });
  int a = running(*s, kMySQL, host);
  const auto starts = startCount();

  s->Reload();
  ASSERT_TRUE(logs.WaitFor("reload failed, going on with this process: child didn't show up in 15s", 10s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(releasedMeanwhile.load()) << "the agent was still managed during the hand-over";
  polls(2);
  auto [inst, err] = s->GetInstance(host, kMySQL);
  ASSERT_FALSE(err);
  EXPECT_TRUE(inst->Managed());
  EXPECT_EQ(pidOf(*s, kMySQL, host), a);
  EXPECT_EQ(startCount(), starts) << "taken back, not restarted";

  auto beat = s->Heartbeat();
  EXPECT_NE(beat, std::chrono::steady_clock::time_point{});
  s->Ping();
  EXPECT_TRUE(waitUntil([&] { return s->Heartbeat() > beat; })) << "a ping makes the loop go round";
}

TEST_F(SupervisorTest, UnverifiableRunningAgentIsTerminated) {
  // An agent left running whose executable can no longer be read is not adopted.
  auto m = publish(kMySQL, "1.0.0");
  setAgents({rec(m, host)});
  auto s1 = start();
  int a = running(*s1, kMySQL, host);
  s1->Stop(false, "interrupt");
  s1->Wait();

  // The processes found keep their real pids but point to a file that doesn't exist. Their
  // checksum fails, while signals still reach the real agent so that it can be terminated.
  auto g = process::findProcsByName.Swap([](int mode, const std::vector<std::string>& names) {
    auto [procs, err] = process::FindProcsByName(mode, names);
    std::vector<process::ProcessPtr> out;
    for (auto& p : procs) out.push_back(std::make_shared<selfProcess>(p, "/nonexistent/exe"));
    return core::Result<std::vector<process::ProcessPtr>>{out, err};
  });
  auto s2 = start();
  EXPECT_TRUE(logs.WaitFor(core::Sprintf("unable to check pid %d (%s); terminating", a, kMySQL), 10s));
  EXPECT_TRUE(waitUntil([&] { return gone(a); }));
  // The old pid is excluded, so this waits for a fresh launch and can't be satisfied by the agent
  // being terminated.
  int a2 = running(*s2, kMySQL, host, a);
  EXPECT_NE(a2, 0) << "a new agent replaces it";
}

// A stop with the agents that comes before any poll has adopted the agents an earlier supervisor
// left running (the agent list fails meanwhile) ends them too; a stop without them leaves them.
TEST_F(SupervisorTest, StopBeforeTheFirstAdoptionEndsTheAgentsLeftRunning) {
  auto [a, b] = leftRunning(publish(kMySQL, "1.0.0"));

  ctl("POST", "/faults", Json{{"method", "GET"}, {"path", "/api/v2/hosts/*/agents"}, {"status", 500}, {"count", -1}}.dump());
  auto s2 = start();
  polls(2);
  s2->Stop(false, "interrupt");
  s2->Wait();
  EXPECT_FALSE(gone(a));
  EXPECT_FALSE(gone(b));

  auto s3 = start();
  polls(2);
  EXPECT_FALSE(gone(a)) << "a failed poll adopts nothing and ends nothing";
  s3->Stop(true, "terminated");
  s3->Wait();
  EXPECT_TRUE(gone(a));
  EXPECT_TRUE(gone(b));
  EXPECT_EQ(logs.Matching("left by an earlier daemon").size(), 2u);
}

// Killing an agent that ignores SIGTERM takes until the SIGKILL after the kill delay; neither
// the next polls nor a Stop wait for that.
TEST_F(SupervisorTest, DyingAgentDelaysNeitherPollsNorStop) {
  auto m = publish(kMySQL, "1.0.0");
  // Must come before start(), since agents get their environment at launch. The value is a host
  // ID, so of the two agents just the one for other ignores SIGTERM.
  env.push_back(core::Sprintf("SAMPLE_AGENT_IGNORE_TERM=%d", other));
  setAgents({rec(m, host), rec(m, other)});
  auto s = start();
  running(*s, kMySQL, host);
  int stubborn = running(*s, kMySQL, other);
  ASSERT_NE(stubborn, 0);

  setAgents({rec(m, host)});
  ASSERT_TRUE(logs.WaitFor(core::Sprintf("removing instance %s(%d)", kMySQL, other), 10s));
  polls(3);
  EXPECT_FALSE(gone(stubborn)) << "polls went on while the agent was still dying";
  s->Stop(true, "test");
  s->Wait();
  // Removing the instance ended its supervision, so even a Stop that includes the instances has
  // nothing to wait for here.
  EXPECT_FALSE(gone(stubborn)) << "the stop did not wait for an agent no longer supervised";
  EXPECT_TRUE(waitUntil([&] { return gone(stubborn); }, 15s)) << "SIGKILL after the kill delay";
}

// Out of threads: an instance whose manager cannot be started is retried with a pause and starts
// once threads are to be had; with no thread at all the polls run on the main loop's own thread,
// and a stop still ends the supervisor and its agents.
TEST_F(SupervisorTest, ThreadsRunningOutDelayInstancesButNeitherPollsNorStop) {
  std::atomic<int> failing{0};  // 1: managers' threads fail, 2: every thread fails
  keep(core::pthreadCreate.Swap(
      [&](const std::string& name, pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
        const bool manager = name.find(':') != std::string::npos;  // "mysql-metrics:HOST"
        if (failing == 2 || (failing == 1 && manager)) return EAGAIN;
        return ::pthread_create(t, a, fn, arg);
      }));
  auto m = publish(kMySQL, "1.0.0");
  setAgents({rec(m, host)});
  auto s = start();
  int a = running(*s, kMySQL, host);
  ASSERT_NE(a, 0);

  failing = 1;
  setAgents({rec(m, host), rec(m, other)});
  ASSERT_TRUE(logs.WaitFor(core::Sprintf("%s(%d): manager not started: can't start thread", kMySQL, other), 10s));
  ASSERT_TRUE(logs.WaitFor("instance(s) wait for a thread or process of their own; trying again in", 10s));
  polls(2);
  EXPECT_EQ(pidOf(*s, kMySQL, other), 0);
  failing = 0;
  int b = running(*s, kMySQL, other);
  EXPECT_NE(b, 0) << "started once a thread could be had";
  EXPECT_EQ(pidOf(*s, kMySQL, host), a);

  failing = 2;
  polls(2);
  EXPECT_FALSE(logs.Matching("running its step on the main loop").empty());
  auto waited = std::async(std::launch::async, [&] { return s->Wait(); });
  s->Stop(true, "test");
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "the stop ends the supervisor";
  EXPECT_TRUE(waitUntil([&] { return gone(a) && gone(b); }, 10s));
}

// One agent list creates at most MaxInstances instances: those running already are kept first,
// then the list's order; one warning per poll names how many were left out, and the service hears
// of it once while the number stays the same.
TEST_F(SupervisorTest, OneListCreatesAtMostMaxInstances) {
  std::vector<std::string> events;
  keep(instance::sendEvent.Swap(
      [&](std::uint64_t h, const std::string& type, const std::string& level, const std::string& msg) {
        events.push_back(core::Sprintf("%d %s %s %s", h, type, level, msg));
        return std::string("uuid");
      }));
  Options o;
  o.HostID = host;
  o.OsAgents = {"orv-os-metrics"};
  o.OtherAgents = {kMySQL, kPG};
  o.Config = cfg;
  auto s = newSupervisor(o);
  s->addInstance(kPG, 5000, nullptr);  // runs already, listed last
  auto m = publish(kMySQL, "1.0.0");
  auto p = publish(kPG, "1.0.0");
  std::vector<apiclient::Agent> list;
  for (std::uint64_t h = 1; h < 1100; ++h) list.push_back(rec(m, h));
  list.push_back(rec(p, 5000));
  list[1050].needsRestart = true;  // host 1051: left out, and so is its restart

  for (int poll = 0; poll < 2; ++poll) {
    auto c = s->evaluate(list);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->config.instances.size(), MaxInstances);
    EXPECT_TRUE(c->config.instances.count({kPG, 5000}));
    EXPECT_TRUE(c->config.instances.count({kMySQL, MaxInstances - 1}));
    EXPECT_FALSE(c->config.instances.count({kMySQL, MaxInstances}));
    EXPECT_TRUE(c->restarts.empty());
    EXPECT_EQ(c->config.programs.size(), 2u);
  }
  const std::string warning = "agent list names 1100 instances, more than the 1024 one host may run: 76 left out";
  EXPECT_EQ(logs.Matching(warning).size(), 2u);
  EXPECT_EQ(events, std::vector<std::string>{core::Sprintf("%d Too Many Instances warn %s", host, warning)});

  list.resize(MaxInstances);
  auto c = s->evaluate(list);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config.instances.size(), MaxInstances) << "a list at the limit is taken whole";
  EXPECT_EQ(logs.Matching("left out").size(), 2u);
  s->removeInstance(kPG, 5000);
}

class SupervisorSelfUpgradeTest : public SupervisorTest {
 protected:
  // Sets up a supervisor that believes it runs release 1.9.124. The old build is written twice: to
  // the install directory, where an upgrade replaces it, and to runningExe, which stays untouched
  // so that the running checksum remains the old one throughout.
  void SetUp() override {
    SupervisorTest::SetUp();
    oldSelf = publish(kSelf, "1.9.124", "#old");
    newSelf = publish(kSelf, "1.9.125", "#new");
    // The running supervisor is the old build, installed where it belongs.
    std::ofstream(cfg->installDir + "/" + kSelf, std::ios::binary) << oldSelf.bytes;
    ::chmod((cfg->installDir + "/" + kSelf).c_str(), 0700);
    runningExe = dir() + "/running-" + kSelf;
    std::ofstream(runningExe, std::ios::binary) << oldSelf.bytes;
    // The supervisor looks itself up through this hook and so gets the checksum of runningExe
    // instead of that of the test binary. A failed lookup is passed on as it is.
    keep(process::findProcess.Swap([this](int pid, core::Duration poll) {
      auto [p, err] = process::FindProcess(pid, poll);
      if (err) return core::Result<process::ProcessPtr>{nullptr, err};
      return core::Result<process::ProcessPtr>{std::make_shared<selfProcess>(p, runningExe), {}};
    }));
  }

  Release oldSelf, newSelf;
  std::string runningExe;
};

TEST_F(SupervisorSelfUpgradeTest, FailedHandOffRevertsAndSkipsAgentUpdates) {
  auto m1 = publish(kMySQL, "1.0.0");
  auto m2 = publish(kMySQL, "2.0.0", "#2");
  setAgents({rec(oldSelf, host), rec(m1, host)});
  auto services = std::make_shared<countingServices>();
  struct call {
    std::string path, sum, version;
    bool forbid, health;
  };
  std::mutex cmu;
  std::vector<call> calls;
  std::vector<std::string> installedAtCall;
  auto s = start(services, [&](const std::string& path, const std::string& sum, const std::string& version,
                               bool forbid, bool health) {
    std::lock_guard<std::mutex> l(cmu);
    calls.push_back({path, sum, version, forbid, health});
    installedAtCall.push_back(tu::Sha256Hex(htu::ReadFile(path)));
    // The polls after this one see the old list: one that comes while the failed release waits
    // for its next try may update the agents, and must not run before the checks below.
    if (calls.size() == 1) setAgents({rec(oldSelf, host), rec(m1, host)});
    return core::Error::New("new version did not report");
  });
  int a = running(*s, kMySQL, host);
  polls(2);
  {
    std::lock_guard<std::mutex> l(cmu);
    EXPECT_TRUE(calls.empty()) << "up to date: no restart";
  }

  setAgents({rec(newSelf, host), rec(m2, host)});
  ASSERT_TRUE(logs.WaitFor(core::Sprintf("supervisor restart required: hash(%s[1.9.124] -> %s[1.9.125])", oldSelf.sum,
                                         newSelf.sum),
                           10s));
  ASSERT_TRUE(logs.WaitFor("restart failed: new version did not report", 10s));
  ASSERT_TRUE(logs.WaitFor("aborting config check", 10s));
  setAgents({rec(oldSelf, host), rec(m1, host)});  // no new attempt while the files are looked at
  polls(2);
  {
    std::lock_guard<std::mutex> l(cmu);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, cfg->installDir + "/" + kSelf);
    EXPECT_EQ(calls[0].sum, newSelf.sum);
    EXPECT_EQ(calls[0].version, "1.9.125");
    EXPECT_TRUE(calls[0].forbid);
    EXPECT_FALSE(calls[0].health);
    EXPECT_EQ(installedAtCall[0], newSelf.sum) << "the new build is installed when handed over to";
  }
  EXPECT_EQ(installedSum(kSelf), oldSelf.sum) << "the previous executable is put back";
  EXPECT_TRUE(logs.Matching("failed to revert supervisor binary").empty());
  EXPECT_GE(services->stops, 1);
  EXPECT_EQ(services->starts, services->stops + 1) << "services restarted after the failed hand-off";
  EXPECT_EQ(downloads(m2), 0) << "agent updates of that poll are skipped";
  EXPECT_EQ(pidOf(*s, kMySQL, host), a);
  auto [inst, err] = s->GetInstance(host, kMySQL);
  ASSERT_FALSE(err);
  EXPECT_TRUE(inst->Managed()) << "managed again after the failed hand-off";
  s->Stop(true, "end");
  s->Wait();
}

TEST_F(SupervisorSelfUpgradeTest, FailedDownloadAbortsTheCheck) {
  auto m = publish(kMySQL, "1.0.0");
  // Placed before the supervisor starts, so that its first poll can't fetch the new build.
  ctl("POST", "/faults",
      Json{{"method", "GET"}, {"path", std::string(localservice::kCDNPrefix) + newSelf.cdnPath}, {"status", 404}, {"count", -1}}
          .dump());
  std::atomic<bool> called{false};
  auto s = start(nullptr, [&](const std::string&, const std::string&, const std::string&, bool, bool) {
    called = true;
    return core::Error::New("unexpected");
  });
  setAgents({rec(newSelf, host), rec(m, host)});
  ASSERT_TRUE(logs.WaitFor("update failed: error downloading orv-keeper", 10s));
  ASSERT_TRUE(logs.WaitFor("aborting config check", 10s));
  // The next poll begins only after the aborted one has ended, so the checks below see its final
  // outcome.
  polls(1);
  EXPECT_FALSE(called);
  EXPECT_EQ(installedSum(kSelf), oldSelf.sum);
  EXPECT_EQ(s->GetInstance(host, kMySQL).second, ErrUnknownInstance) << "no agent change in that poll";
  // As the restart function refers to called, the supervisor has to stop within this test.
  s->Stop(true, "end");
  s->Wait();
}

// The service signs every release with a key the supervisor pins.
class SupervisorSignedUpgradeTest : public SupervisorSelfUpgradeTest {
 protected:
  std::string signKeyFile() override {
    key = minisign::testutil::MakeKey(keyDir.Path(), "release");
    EXPECT_TRUE(key.ok);
    auto [k, err] = minisign::LoadKeys(key.pubFile);
    EXPECT_FALSE(err) << err.text();
    releaseKeys = k;
    return key.keyFile;
  }
  htu::TempDir keyDir;
  minisign::testutil::KeyPair key;
};

// A new release of the supervisor is handed over to only when it is signed for that version; a
// wrongly signed one is refused before the hand-off and the running version stays.
TEST_F(SupervisorSignedUpgradeTest, OnlyASignedNewVersionIsHandedOverTo) {
  auto bad = publish(kSelf, "1.9.126", "#bad", "?signature=bad");
  std::mutex cmu;
  std::vector<std::string> handedTo;
  auto s = start(nullptr, [&](const std::string& path, const std::string&, const std::string& version, bool, bool) {
    std::lock_guard<std::mutex> l(cmu);
    handedTo.push_back(version + " " + tu::Sha256Hex(htu::ReadFile(path)));
    return core::Error::New("new version did not report");
  });
  setAgents({rec(bad, host)});
  ASSERT_TRUE(logs.WaitFor("release orv-keeper version 1.9.126 refused: bad signature", 10s));
  ASSERT_TRUE(logs.WaitFor("aborting config check", 10s));
  {
    std::lock_guard<std::mutex> l(cmu);
    EXPECT_TRUE(handedTo.empty());
  }
  EXPECT_EQ(installedSum(kSelf), oldSelf.sum);

  setAgents({rec(newSelf, host)});
  ASSERT_TRUE(logs.WaitFor("signature of orv-keeper version 1.9.125 verified", 10s));
  ASSERT_TRUE(logs.WaitFor("restart failed: new version did not report", 10s));
  {
    std::lock_guard<std::mutex> l(cmu);
    ASSERT_GE(handedTo.size(), 1u);
    EXPECT_EQ(handedTo[0], "1.9.125 " + newSelf.sum);
  }
  s->Stop(true, "end");
  s->Wait();
}

// ---- the main loop against a scripted agent list ----------------------------------------------

class scriptedAgents : public provider::api::AgentsService {
 public:
  using Outcome = provider::api::Outcome;
  // Lists agents with a fixed failure and measures overlap. The first call hangs until release
  // closes, or for 10s so that a broken test still ends; later calls fail at once. As no answer
  // succeeds, the main loop does nothing but poll.
  std::tuple<std::vector<apiclient::Agent>, std::int64_t, provider::api::ApiResponsePtr, core::Error> List(
      std::uint64_t, std::string_view) override {
    int now = ++inFlight;
    int m = maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange loads the current maximum into m, and
    // the loop ends once that is no smaller than now.
    while (now > m && !maxInFlight.compare_exchange_weak(m, now)) {
    }
    calls++;
    if (calls == 1) release.WaitFor(10s);
    --inFlight;
    return {{}, 0, nullptr, core::Error::New("scripted failure")};
  }
  Outcome CheckIn(std::uint64_t, std::string_view, const apiclient::AgentStatus&) override { return {}; }
  std::tuple<apiclient::StringMap, provider::api::ApiResponsePtr, core::Error> GetConfig(std::uint64_t,
                                                                                         std::string_view) override {
    return {};
  }
  std::tuple<apiclient::StringMap, provider::api::ApiResponsePtr, core::Error> GetCurrentConfig(
      std::uint64_t, std::string_view) override {
    return {};
  }
  std::tuple<std::vector<apiclient::Command>, provider::api::ApiResponsePtr, core::Error> ListCommands(
      std::uint64_t, std::string_view) override {
    return {};
  }
  std::tuple<apiclient::StringMap, provider::api::ApiResponsePtr, core::Error> Put(
      std::uint64_t, const std::vector<apiclient::Agent>&) override {
    return {};
  }
  Outcome ReportConfig(std::uint64_t, std::string_view, const apiclient::ConfigData&) override { return {}; }
  Outcome SendLog(std::uint64_t, std::string_view, std::uint64_t, std::shared_ptr<apiclient::Reader>) override {
    return {};
  }
  Outcome SendProfile(std::uint64_t, std::string_view, std::string_view, std::string_view) override { return {}; }
  Outcome UpdateCommand(std::uint64_t, std::string_view, const apiclient::Command&) override { return {}; }

  std::atomic<int> calls{0}, inFlight{0}, maxInFlight{0};
  core::Signal release = core::Signal::New();
};

// Runs without the fixture: neither a service nor agents are needed, as the list is scripted and
// the poll goes no further than its failure.
TEST(SupervisorLoop, SlowPollDelaysTheNextInsteadOfOverlapping) {
  htu::TempDir tmp;
  auto cfg = std::make_shared<testConfig>();
  cfg->installDir = tmp.Path() + "/bin";
  cfg->downloadDir = tmp.Path() + "/download";
  cfg->lockDir = tmp.Path() + "/locks";
  auto agents = std::make_shared<scriptedAgents>();
  auto g1 = provider::api::Agents.Swap(agents);
  auto g2 = newPollTicker.Swap([] { return core::polytick::New(50ms, core::Duration::zero()); });
  tu::LogCapture logs(log::DEBUG);
  // Plain integers suffice: the hooks change them while the supervisor runs, and they are read
  // after Wait has returned.
  int before = 0, after = 0;
  Options o;
  o.HostID = 1;
  o.Config = cfg;
  o.BeforeList = [&] { before++; };
  o.AfterList = [&] { after++; };
  auto s = NewSupervisor(o);
  ASSERT_FALSE(s->Start());

  ASSERT_TRUE(waitUntil([&] { return agents->calls == 1; }, 5s));
  std::this_thread::sleep_for(300ms);  // six periods pass while the first poll hangs
  // Still one call: the periods that passed neither started a second request beside the hanging
  // one nor were lost on the loop, which goes on after the release.
  EXPECT_EQ(agents->calls, 1);
  agents->release.Close();
  ASSERT_TRUE(waitUntil([&] { return agents->calls >= 3; }, 5s));
  s->Stop(false, "done");
  auto [stopInstances, reason] = s->Wait();
  EXPECT_FALSE(stopInstances);
  EXPECT_EQ(reason, "done");
  EXPECT_EQ(agents->maxInFlight, 1);
  // Every request here fails, so equal counts show that the hook after the request also runs on an
  // error.
  EXPECT_EQ(before, after);
  EXPECT_GE(before, 3);
  EXPECT_FALSE(logs.Matching("can't get agent list from the API: scripted failure").empty());
  EXPECT_FALSE(logs.Matching("supervisor started; default config poll interval=1s").empty());
  EXPECT_FALSE(logs.Matching("supervisor stopped").empty());
}

TEST(SupervisorLoop, BasicQueries) {
  auto cfg = std::make_shared<testConfig>();
  Options o;
  o.HostID = 9;
  o.OsAgents = {"orv-os-metrics"};
  o.OtherAgents = {kMySQL};
  o.Config = cfg;
  auto s = NewSupervisor(o);
  EXPECT_EQ(s->HostID(), 9u);
  // The supervisor's own name isn't in OsAgents; it comes from the configuration's AppName.
  EXPECT_TRUE(s->IsOsAgent(kSelf));
  EXPECT_TRUE(s->IsOsAgent("orv-os-metrics"));
  EXPECT_FALSE(s->IsOsAgent(kMySQL));
  for (const auto& name : {std::string(kSelf), std::string("orv-os-metrics"), std::string(kMySQL)}) {
    EXPECT_TRUE(s->IsKnownAgent(name)) << name;
  }
  EXPECT_FALSE(s->IsKnownAgent("sshd"));
  EXPECT_FALSE(s->IsKnownAgent("orv-aggregator"));  // not given to this supervisor
  EXPECT_EQ(s->GetInstance(9, kMySQL).second, ErrUnknownInstance);
  auto [stopInstances, reason] = s->Wait();  // before Start: at once
  EXPECT_FALSE(stopInstances);
  EXPECT_FALSE(reason.has_value());
  // A Stop before Start isn't remembered either, so the Wait below still finds no reason.
  s->Stop(true, "not running");  // ignored
  EXPECT_FALSE(s->Wait().second.has_value());
}

TEST(SupervisorLoopDeathTest, UnknownChecksumIsFatal) {
  auto cfg = std::make_shared<testConfig>();
  Options o;
  o.Config = cfg;
  o.Checksum = "crc32";
  // The constructor call ends the process, so gtest runs it in a child and checks there both the
  // exit code and the text on stderr.
  EXPECT_EXIT(NewSupervisor(o), ::testing::ExitedWithCode(1), "application error: unknown checksum type");
}

}  // namespace
}  // namespace orv::supervisor
