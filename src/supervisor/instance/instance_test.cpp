#include "supervisor/instance/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "config/config.h"
#include "core/format.h"
#include "provider/env/env.h"
#include "sys/errors.h"
#include "supervisor/program/testutil/testutil.h"
#include "testutil/basics.h"

namespace orv::supervisor::instance {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace tu = ::orv::supervisor::program::testutil;
using namespace std::chrono_literals;

const std::string kName = "orv-sample-agent";
const std::string kPath = "/agents/orv-sample-agent/1.0";

struct testConfig : Config {
  std::string appName = "orv-keeper", configFiles, lockDir, logDir;
  std::uint64_t lockPollInterval = 0;
  std::string AppName() const override { return appName; }
  std::string ConfigFiles() const override { return configFiles; }
  std::string LockDir() const override { return lockDir; }
  std::uint64_t LockPollInterval() const override { return lockPollInterval; }
  std::string LogDir() const override { return logDir; }
};

std::string pauseText(core::Duration d) { return "pause " + core::FormatDuration(d); }

// The real clock, moved forward by an offset on request, telling who asks for the time and
// which one-shot timers are made.
class testClock : public core::clock::Clock {
 public:
  // The time is read before the hook runs, so once a hook has reported a caller, that caller's
  // answer is fixed: moving the offset afterwards cannot change it.
  core::clock::Time Now() override {
    const auto now = real_->Now() + core::Duration(offset.load()) + core::Duration(wallShift.load());
    runHook();
    return now;
  }
  core::Duration Monotonic() override {
    const auto now = real_->Monotonic() + core::Duration(offset.load());
    runHook();
    return now;
  }
  std::shared_ptr<core::clock::Timer> NewTimer(core::Duration d) override {
    if (onTimer) onTimer(d);
    return real_->NewTimer(d);
  }
  std::shared_ptr<core::clock::Timer> NewTicker(core::Duration period) override { return real_->NewTicker(period); }
  void SetNowHook(std::function<void()> h) {
    std::lock_guard<std::mutex> l(mu_);
    nowHook_ = std::move(h);
  }

  std::atomic<std::int64_t> offset{0};     // moves both readings
  std::atomic<std::int64_t> wallShift{0};  // moves the wall clock only (set by hand, say)
  std::function<void(core::Duration)> onTimer;  // set before the clock is used

 private:
  void runHook() {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      hook = nowHook_;
    }
    if (hook) hook();
  }
  std::shared_ptr<core::clock::Clock> real_ = core::clock::Real();
  std::mutex mu_;
  std::function<void()> nowHook_;
};

// Counts the kills asked of a started agent.
class countingProcess : public process::Process {
 public:
  explicit countingProcess(process::ProcessPtr p) : p_(std::move(p)) {}
  std::vector<std::string> Args() const override { return p_->Args(); }
  std::string BaseName() const override { return p_->BaseName(); }
  bool IsAlive() override { return p_->IsAlive(); }
  core::Signal Kill() override {
    kills++;
    return p_->Kill();
  }
  std::string Name() const override { return p_->Name(); }
  int Pid() const override { return p_->Pid(); }
  core::Error Signal(provider::ps::Signal sig) override { return p_->Signal(sig); }
  core::Result<checksum::Digest> Sum(checksum::Hash& h) override { return p_->Sum(h); }
  core::Result<provider::ps::ProcessStatePtr> Wait() override { return p_->Wait(); }
  int PPid() const override { return p_->PPid(); }
  std::string TCPBindings(int n, bool f) override { return p_->TCPBindings(n, f); }
  std::atomic<int> kills{0};

 private:
  process::ProcessPtr p_;
};

// An agent process found running at start, whose end the test decides.
class adoptedProcess : public process::Process {
 public:
  std::vector<std::string> Args() const override { return {kName, "--host-id=42"}; }
  std::string BaseName() const override { return kName; }
  bool IsAlive() override { return !death.Closed(); }
  core::Signal Kill() override {
    killed.Close();
    return death;
  }
  std::string Name() const override { return "/usr/local/bin/" + kName; }
  int Pid() const override { return 4242420; }
  core::Result<checksum::Digest> Sum(checksum::Hash&) override { return {{}, core::Error::New("no sum")}; }
  core::Result<provider::ps::ProcessStatePtr> Wait() override { return {nullptr, core::Error::New("wait: no child processes")}; }
  int PPid() const override { return 1; }
  std::string TCPBindings(int, bool) override { return ""; }
  core::Signal death = core::Signal::New(), killed = core::Signal::New();
};

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcfg->installDir = tmp / "bin";
    pcfg->downloadDir = tmp / "download";
    pcfg->cdnURI = host.URI();
    ASSERT_EQ(::mkdir(pcfg->installDir.c_str(), 0755), 0);
    auto bytes = tu::SampleAgentBytes();
    host.Put(kPath, bytes);
    prg = program::newProgram(kName, std::make_shared<checksum::sha256Hash>(), pcfg);
    auto [subs, err] = prg->SetRelease("1.0", tu::Sha256Hex(bytes), kPath, nullptr);
    ASSERT_FALSE(err) << err.text();

    icfg->lockDir = tmp / "locks";
    icfg->logDir = tmp / "log";
    icfg->configFiles = config::kConfigFiles;
    env = {"SAMPLE_AGENT_REPORT=" + report(), "SAMPLE_AGENT_MAX_SECONDS=60", "SAMPLE_AGENT_ONCE=" + once()};

    // The back-off table a thousand times faster.
    for (auto d : DefaultRestartBackoff) scaled.push_back(d / 1000);
    clock->onTimer = [this](core::Duration d) {
      if (d < 1s) record(pauseText(d));  // not the kill escalation's 6 s
    };
    guards.emplace_back(restartBackoff.Swap(scaled));
    clockGuard.emplace(core::clock::provider.Swap(clock));
    envGuard.emplace(provider::env::readOs.Swap([this] {
      auto list = provider::env::OsList();
      list.insert(list.end(), env.begin(), env.end());
      return provider::env::Read(list);
    }));
    startGuard.emplace(process::startProcess.Swap(
        [this](const std::string& path, const std::vector<std::string>& argv,
               const provider::ps::ProcAttr& attr) -> core::Result<process::ProcessPtr> {
          auto [p, err] = process::StartProcess(path, argv, attr);
          if (err) return {nullptr, err};
          auto c = std::make_shared<countingProcess>(p);
          {
            std::lock_guard<std::mutex> l(mu);
            procs.push_back(c);
          }
          record("start");
          starts.TrySend(c->Pid());
          return {c, {}};
        }));
    eventGuard.emplace(sendEvent.Swap([this](std::uint64_t host, const std::string& type, const std::string& level,
                                             const std::string& message) {
      record(core::Sprintf("event %d %s %s %s", host, type, level, message));
      return std::string("0123456789abcdef0123456789abcdef");
    }));
  }

  void TearDown() override {
    for (auto& i : instances) {
      auto death = i->Kill();
      if (!death.nil()) {
        EXPECT_TRUE(death.WaitFor(10s));
      }
      EXPECT_TRUE(i->WaitManagerDone(10s));
    }
    std::lock_guard<std::mutex> l(mu);
    for (auto& p : procs) EXPECT_TRUE(p->Kill().WaitFor(10s));
  }

  std::string report() const { return tmp / "report"; }
  std::string once() const { return tmp / "once"; }
  std::string lockPath(std::uint64_t host) const { return LockFilePath(icfg->lockDir, kName, host); }

  std::shared_ptr<instance> make(std::uint64_t host, process::ProcessPtr proc = nullptr) {
    auto i = newInstance(kName, host, prg, std::move(proc), icfg);
    instances.push_back(i);
    return i;
  }

  void record(const std::string& what) {
    std::lock_guard<std::mutex> l(mu);
    seq.push_back(what);
  }
  std::vector<std::string> sequence() {
    std::lock_guard<std::mutex> l(mu);
    return seq;
  }
  std::shared_ptr<countingProcess> proc(std::size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return i < procs.size() ? procs[i] : nullptr;
  }

  // The process ID of the next agent started.
  int nextStart() {
    auto pid = starts.RecvFor(10s);
    EXPECT_TRUE(pid.has_value()) << "no agent started";
    return pid.value_or(-1);
  }
  // Waits until the agent runs (it has reported and said so on its standard error).
  tu::AgentReport running(std::uint64_t host, int pid) {
    EXPECT_TRUE(logs.WaitFor(core::Sprintf("[%s_%d initlog] orv-sample-agent: started pid %d ", kName, host, pid), 10s));
    for (auto& r : tu::ReadReports(report())) {
      if (r.pid == pid) return r;
    }
    ADD_FAILURE() << "no report of " << pid;
    return {};
  }
  std::string infoLine(std::uint64_t host, const std::string& msg) const {
    return core::Sprintf("[INFO] pid[%d] %s(%d): %s\n", ::getpid(), kName, host, msg);
  }
  std::string debugLine(std::uint64_t host, const std::string& msg) const {
    return core::Sprintf("[DEBUG] pid[%d] %s(%d): %s\n", ::getpid(), kName, host, msg);
  }
  std::size_t count(const std::string& line) {
    auto lines = logs.Lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  orv::testutil::TempDir tmp;
  tu::DownloadHost host;
  tu::LogCapture logs{log::DEBUG};
  std::shared_ptr<tu::ProgramConfig> pcfg = std::make_shared<tu::ProgramConfig>();
  std::shared_ptr<testConfig> icfg = std::make_shared<testConfig>();
  program::ProgramPtr prg;
  std::vector<std::string> env;  // added to the agents' environment
  std::vector<core::Duration> scaled;
  std::shared_ptr<testClock> clock = std::make_shared<testClock>();
  core::Chan<int> starts{100};

  std::mutex mu;
  std::vector<std::string> seq;
  std::vector<std::shared_ptr<countingProcess>> procs;

  std::vector<core::Var<std::vector<core::Duration>>::Override> guards;
  std::optional<decltype(core::clock::provider)::Override> clockGuard;
  std::optional<decltype(provider::env::readOs)::Override> envGuard;
  std::optional<decltype(process::startProcess)::Override> startGuard;
  std::optional<decltype(sendEvent)::Override> eventGuard;
  std::vector<std::shared_ptr<instance>> instances;  // last: they go first
};

// An agent that is killed, crashes or exits is restarted with the same arguments, environment
// and a freshly locked lock file.
TEST_F(InstanceTest, EndedAgentIsRestarted) {
  struct row {
    const char* name;
    std::uint64_t host;
    std::string once;  // what the first agent does
    std::string ended;
  } rows[] = {
      {"killed", 42, "", "signal: killed"},
      {"crash", 43, "crash", "signal: aborted"},
      {"exit", 44, "exit 7", "exit status 7"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.once.empty()) orv::testutil::WriteFile(once(), r.once);
    auto inst = make(r.host);
    EXPECT_EQ(inst->Pid().second, ErrUnmanaged);
    inst->Manage();
    EXPECT_TRUE(inst->Managed());
    int first = nextStart();
    if (r.once.empty()) {
      running(r.host, first);
      ASSERT_EQ(::kill(first, SIGKILL), 0);
    }
    int second = nextStart();
    EXPECT_NE(second, first);
    auto rep = running(r.host, second);
    EXPECT_EQ(inst->Pid(), (core::Result<int>{second, {}}));
    EXPECT_EQ(count(infoLine(r.host, core::Sprintf("process %d has finished: %s", first, r.ended))), 1u);
    EXPECT_EQ(count(infoLine(r.host, core::Sprintf("started new process %d", second))), 1u);

    EXPECT_EQ(rep.argv0, kName);
    EXPECT_THAT(rep.args, ElementsAre(core::Sprintf("--host-id=%d", r.host)));
    EXPECT_EQ(rep.env, (std::map<std::string, std::string>{
                           {"ORV_LOCK_DIR", icfg->lockDir}, {"ORV_LOG_DIR", icfg->logDir}, {"__ORV_SUPERVISOR", "streams:1"}}));
    EXPECT_EQ(rep.fds[3], "r " + lockPath(r.host));
    EXPECT_EQ(rep.lock, "3 held");

    auto death = inst->Kill();
    ASSERT_FALSE(death.nil());
    EXPECT_TRUE(death.WaitFor(10s));
    EXPECT_TRUE(inst->WaitManagerDone(10s));
    EXPECT_FALSE(inst->Managed());
    EXPECT_EQ(count(core::Sprintf("[INFO] pid[%d] stop requested for %s(%d)\n", ::getpid(), kName, r.host)), 1u);
  }
  struct stat st;
  ASSERT_EQ(::stat(lockPath(42).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ASSERT_EQ(::stat(icfg->lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto path = core::Sprintf("%q", lockPath(42));
  EXPECT_EQ(count(debugLine(42, "instance manager started")), 1u);
  EXPECT_EQ(count(debugLine(42, "trying to lock file " + path)), 3u);
  EXPECT_EQ(count(debugLine(42, "acquired lock file " + path)), 3u);
  EXPECT_EQ(count(debugLine(42, "instance manager finished")), 1u);
}

// A signal through the instance reaches the agent it runs, whose end its manager reaps and tells;
// the pid of an agent that was replaced is refused, and nothing is sent while unmanaged.
TEST_F(InstanceTest, SignalReachesOnlyTheRunningAgent) {
  auto inst = make(45);
  EXPECT_EQ(inst->Signal(1, 0), ErrUnmanaged);
  inst->Manage();
  const int first = nextStart();
  running(45, first);
  EXPECT_EQ(sys::ErrnoOf(inst->Signal(first + 1, 0)), ESRCH);
  ASSERT_FALSE(inst->Signal(first, SIGKILL));
  const int second = nextStart();
  running(45, second);
  EXPECT_EQ(count(infoLine(45, core::Sprintf("process %d has finished: signal: killed", first))), 1u);
  EXPECT_EQ(sys::ErrnoOf(inst->Signal(first, 0)), ESRCH);
  EXPECT_FALSE(inst->Signal(second, 0));
}

// An agent that keeps exiting at once is restarted after each pause of the table in turn, the
// last one repeating, with a "Restart Loop" event before the eleventh restart.
TEST_F(InstanceTest, BackoffSequenceAndRestartLoopEvent) {
  EXPECT_EQ(DefaultRestartBackoff,
            (std::vector<core::Duration>{100ms, 250ms, 500ms, 1s, 2s, 4s, 10s, 30s, 60s, 180s}));
  env.push_back("SAMPLE_AGENT_EXIT=3");
  auto inst = make(42);
  inst->Manage();
  for (int i = 0; i < 12; i++) ASSERT_GT(nextStart(), 0) << "start " << i;
  auto death = inst->Kill();
  if (!death.nil()) {
    EXPECT_TRUE(death.WaitFor(10s));
  }
  EXPECT_TRUE(inst->WaitManagerDone(10s));

  std::vector<std::string> want{"start"};
  for (int k = 0; k < 10; k++) {
    want.push_back(pauseText(scaled[k]));
    want.push_back("start");
  }
  want.push_back("event 42 Restart Loop warn orv-sample-agent repeatedly exited on its own: exit status 3");
  want.push_back(pauseText(scaled[9]));
  want.push_back("start");
  auto got = sequence();
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  EXPECT_THAT(got, ElementsAreArray(want));
}

// An agent that lived 120 seconds or more is restarted at once, and the count of quick restarts
// starts again.
TEST_F(InstanceTest, LivedLongAgentIsRestartedAtOnce) {
  orv::testutil::WriteFile(once(), "exit 3");
  auto inst = make(42);
  inst->Manage();
  nextStart();
  int second = nextStart();
  running(42, second);
  clock->offset += std::chrono::nanoseconds(121s).count();
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  int third = nextStart();
  running(42, third);
  ASSERT_EQ(::kill(third, SIGKILL), 0);
  nextStart();
  EXPECT_THAT(sequence(), ElementsAre("start", pauseText(scaled[0]), "start", "start", pauseText(scaled[0]), "start"));
}

// Restarts asked for (an update, a command) are no quick exits: each is carried out at once and
// leaves the count of quick restarts as it was, so a crash afterwards waits the first pause only.
TEST_F(InstanceTest, RequestedRestartsAreNotQuickRestarts) {
  auto inst = make(42);
  inst->Manage();
  int pid = nextStart();
  for (int i = 0; i < 4; i++) {
    running(42, pid);
    inst->Restart();
    int next = nextStart();
    ASSERT_GT(next, 0) << "restart " << i;
    EXPECT_NE(next, pid);
    pid = next;
  }
  EXPECT_EQ(inst->Status().restartsInARow, 0);
  running(42, pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  nextStart();
  EXPECT_THAT(sequence(), ElementsAre("start", "start", "start", "start", "start", pauseText(scaled[0]), "start"));
  EXPECT_EQ(inst->Status().restartsInARow, 1);
}

// The status of an instance whose agent keeps ending quickly: the count of quick restarts grows,
// and the last end is shown with its time; a running agent shows its pid and start.
TEST_F(InstanceTest, StatusShowsRestartsAndLastExit) {
  orv::testutil::WriteFile(once(), "exit 3");
  auto inst = make(42);
  State st = inst->Status();
  EXPECT_FALSE(st.managed);
  EXPECT_EQ(st.pid, 0);
  EXPECT_EQ(st.runningSince, core::clock::Time{});
  EXPECT_EQ(st.restartsInARow, 0);
  EXPECT_EQ(st.lastExit, "");
  EXPECT_EQ(st.lastExitAt, core::clock::Time{});

  // What the manager shows while it pauses before a restart (it does not hold the instance then).
  struct pauses {
    std::mutex mu;
    std::vector<State> seen;
  };
  auto atPause = std::make_shared<pauses>();
  clock->onTimer = [atPause, weak = std::weak_ptr<instance>(inst)](core::Duration d) {
    auto i = weak.lock();
    if (d >= 1s || !i) return;
    auto st = i->Status();
    std::lock_guard<std::mutex> l(atPause->mu);
    atPause->seen.push_back(st);
  };
  const auto t0 = core::clock::Now();
  inst->Manage();
  nextStart();  // exits with status 3
  int second = nextStart();
  running(42, second);
  st = inst->Status();
  EXPECT_TRUE(st.managed);
  EXPECT_EQ(st.pid, second);
  EXPECT_GE(st.runningSince, t0);
  EXPECT_LE(st.runningSince, core::clock::Now());
  EXPECT_EQ(st.restartsInARow, 1);
  EXPECT_EQ(st.lastExit, "exit status 3");
  EXPECT_GE(st.lastExitAt, t0);
  EXPECT_LE(st.lastExitAt, st.runningSince);

  ASSERT_EQ(::kill(second, SIGKILL), 0);
  int third = nextStart();
  running(42, third);
  st = inst->Status();
  EXPECT_EQ(st.pid, third);
  EXPECT_EQ(st.restartsInARow, 2);
  EXPECT_EQ(st.lastExit, "signal: killed");

  std::lock_guard<std::mutex> l(atPause->mu);
  const auto& seen = atPause->seen;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].restartsInARow, 0);
  EXPECT_EQ(seen[0].lastExit, "exit status 3");
  EXPECT_EQ(seen[0].pid, 0);
  EXPECT_EQ(seen[1].restartsInARow, 1);
  EXPECT_EQ(seen[1].lastExit, "signal: killed");
  EXPECT_GE(seen[1].lastExitAt, seen[0].lastExitAt);
}

// Removing the lock file of a running agent makes the manager stop it and start a new agent on
// a new lock file within about one poll interval.
TEST_F(InstanceTest, DeletedLockFileRestartsTheAgent) {
  icfg->lockPollInterval = 50;
  auto inst = make(42);
  inst->Manage();
  int first = nextStart();
  running(42, first);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::unlink(lockPath(42).c_str()), 0);
  int second = nextStart();
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(elapsed, 1s);
  auto rep = running(42, second);
  EXPECT_EQ(count(infoLine(42, core::Sprintf("change detected on lock file %q", lockPath(42)))), 1u);
  // The first agent ended on SIGTERM.
  EXPECT_EQ(count(infoLine(42, core::Sprintf("process %d has finished: exit status 0", first))), 1u);
  // The new agent holds a lock file at the path again (the removed one would read "(deleted)").
  EXPECT_EQ(rep.fds[3], "r " + lockPath(42));
  EXPECT_EQ(rep.lock, "3 held");
}

// A restart asked for while the instance is not managed waits for Manage().
TEST_F(InstanceTest, RestartWhileUnmanagedWaitsForManage) {
  auto none = make(41);
  EXPECT_TRUE(none->Kill().nil());

  auto inst = make(42);
  inst->Restart();  // no process: nothing to do
  inst->Manage();
  int first = nextStart();
  running(42, first);
  inst->Unmanage();
  EXPECT_FALSE(inst->Managed());
  EXPECT_EQ(inst->Pid().second, ErrUnmanaged);
  inst->Restart();
  EXPECT_EQ(proc(0)->kills.load(), 0);
  EXPECT_EQ(count(core::Sprintf("[DEBUG] pid[%d] restart scheduled for %s(%d)\n", ::getpid(), kName, 42)), 1u);
  inst->Manage();
  // Killed by Manage() itself (the manager asks again when it reaps the agent).
  EXPECT_GE(proc(0)->kills.load(), 1);
  int second = nextStart();
  EXPECT_NE(second, first);
  running(42, second);
  EXPECT_EQ(count(core::Sprintf("[DEBUG] pid[%d] restart requested for %s(%d)\n", ::getpid(), kName, 42)), 1u);

  // A restart now kills the agent at once.
  inst->Restart();
  EXPECT_GE(proc(1)->kills.load(), 1);
  EXPECT_GT(nextStart(), 0);
}

thread_local bool restartThread = false;

// A restart asked for before the manager's latest start (it waited for the instance while the
// manager started a new agent) is already honored: nothing is killed. The restarter's time is
// taken before the clock moves on by a second, and the manager's start after it.
TEST_F(InstanceTest, RestartOlderThanTheLatestStartIsHonored) {
  auto adopted = std::make_shared<adoptedProcess>();
  auto inst = make(42, adopted);
  inst->Manage();
  // The manager holds the instance while it waits for the adopted agent to be gone.
  ASSERT_TRUE(adopted->killed.WaitFor(10s));
  core::Signal asked = core::Signal::New(), done = core::Signal::New();
  clock->SetNowHook([asked] {
    if (restartThread) asked.Close();
  });
  std::thread restarter([inst, done] {
    restartThread = true;
    inst->Restart();
    done.Close();
  });
  ASSERT_TRUE(asked.WaitFor(10s));
  clock->offset += std::chrono::nanoseconds(1s).count();
  adopted->death.Close();
  int pid = nextStart();
  EXPECT_TRUE(done.WaitFor(10s));
  restarter.join();
  clock->SetNowHook(nullptr);
  running(42, pid);
  EXPECT_EQ(count(infoLine(42, "process 4242420 has finished: unknown")), 1u);
  EXPECT_EQ(count(core::Sprintf("[DEBUG] pid[%d] restart request for %s(%d) already honored\n", ::getpid(), kName, 42)),
            1u);
  EXPECT_EQ(proc(0)->kills.load(), 0);
  EXPECT_EQ(inst->Pid(), (core::Result<int>{pid, {}}));
}

// The wall clock set back an hour after a start: a restart asked for afterwards is carried out
// (not taken for one older than the start), and a quick exit still pauses.
TEST_F(InstanceTest, WallClockSetBackChangesNoRestartDecision) {
  auto inst = make(42);
  inst->Manage();
  int pid = nextStart();
  running(42, pid);
  clock->wallShift -= std::chrono::nanoseconds(1h).count();
  inst->Restart();
  int next = nextStart();
  ASSERT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(count(core::Sprintf("[DEBUG] pid[%d] restart request for %s(%d) already honored\n", ::getpid(), kName, 42)),
            0u);
  running(42, next);
  // Set forward two hours: an agent that just started has not lived long.
  clock->wallShift += std::chrono::nanoseconds(3h).count();
  ASSERT_EQ(::kill(next, SIGKILL), 0);
  nextStart();
  EXPECT_THAT(sequence(), ElementsAre("start", "start", pauseText(scaled[0]), "start"));
}

// The agent gets --config-file only for a configured list, with the files of it that exist.
TEST_F(InstanceTest, ConfigFileArgument) {
  orv::testutil::WriteFile(tmp / "orv-sample-agent.conf", "{}");
  struct row {
    std::string list;
    std::vector<std::string> args;
  } rows[] = {
      {config::kConfigFiles, {"--host-id=50"}},
      {tmp / "missing.conf," + tmp / "orv-keeper.conf", {"--host-id=51", "--config-file=" + tmp / "orv-sample-agent.conf"}},
      {tmp / "missing.conf," + tmp / "also-missing.conf", {"--host-id=52"}},
  };
  std::uint64_t host = 50;
  for (auto& r : rows) {
    SCOPED_TRACE(r.list);
    icfg->configFiles = r.list;
    auto inst = make(host);
    inst->Manage();
    auto rep = running(host, nextStart());
    EXPECT_EQ(rep.args, r.args);
    auto death = inst->Kill();
    EXPECT_TRUE(death.WaitFor(10s));
    EXPECT_TRUE(inst->WaitManagerDone(10s));
    host++;
  }
}

// A lock directory or lock file that someone else could have prepared is refused: no agent
// starts and nothing is created through a link.
TEST_F(InstanceTest, UnsafeLockDirectoryOrLockFileIsRefused) {
  const std::string target = tmp / "target";
  struct row {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::string want;
  } rows[] = {
      {"directory is a link",
       [&](const std::string& dir) {
         ASSERT_EQ(::mkdir((dir + "-real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((dir + "-real").c_str(), dir.c_str()), 0);
       },
       "refusing lock directory %s: it is a symbolic link"},
      {"directory writable by others",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       "refusing lock directory %s: it is writable by group or others (drwxrwxrwx)"},
      {"lock file is a link",
       [&](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(target.c_str(), LockFilePath(dir, kName, 42).c_str()), 0);
       },
       "too many levels of symbolic links"},
  };
  int n = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    icfg->lockDir = tmp / core::Sprintf("locks%d", n++);
    r.prepare(icfg->lockDir);
    auto inst = make(42);
    inst->Manage();
    const std::string want = r.want.find("%s") != std::string::npos ? core::Sprintf(r.want, icfg->lockDir) : r.want;
    const std::string line = core::Sprintf("error waiting on lock file %q: ", lockPath(42));
    ASSERT_TRUE(logs.WaitFor(line, 10s));
    EXPECT_THAT(logs.Matching(line).at(0), HasSubstr(want));
    EXPECT_FALSE(starts.RecvFor(200ms).has_value()) << "no agent started";
    inst->Unmanage();
    EXPECT_TRUE(inst->WaitManagerDone(10s));
  }
  struct stat st;
  EXPECT_NE(::lstat(target.c_str(), &st), 0) << "nothing created through the link";
}

// An agent adopted from a daemon whose lock directory was another holds its lock file there: the
// manager waits for it on that file instead of taking it for gone (and killing it) because the
// lock in its own directory is free. A file in a directory others may write to, or one that was
// removed, does not count: that agent is ended and started again as before.
TEST_F(InstanceTest, AdoptedAgentHoldingItsLockFileElsewhere) {
  struct row {
    const char* name;
    mode_t dirMode;
    const char* suffix;  // what the kernel adds to the name of the held file
    bool waited;
  } rows[] = {
      {"a lock directory of its own", 0700, "", true},
      {"a directory others may write to", 0777, "", false},
      {"a removed lock file", 0700, " (deleted)", false},
  };
  std::uint64_t host = 50;
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    host++;
    const std::string dir = tmp / core::Sprintf("old-locks%d", host);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), r.dirMode), 0);
    const std::string held = LockFilePath(dir, kName, host);
    // The agent's lock, taken through a description of the file of its own.
    int fd = ::open(held.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto adopted = std::make_shared<adoptedProcess>();
    // The agent ends (its lock with it) however the row ends, so that no manager waits for ever.
    struct ending {
      int& fd;
      core::Signal death;
      void operator()() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        death.Close();
      }
      ~ending() { (*this)(); }
    } end{fd, adopted->death};
    auto guard = heldLockFile.Swap([&](int pid) -> core::Result<std::string> {
      if (pid != adopted->Pid()) return {"", core::Error::New("not the adopted agent")};
      return {held + r.suffix, {}};
    });
    auto inst = make(host, adopted);
    inst->Manage();
    const std::string waiting = infoLine(
        host, core::Sprintf("process %d holds its lock file %q outside %q: waiting for it there", adopted->Pid(), held,
                            icfg->lockDir));
    if (r.waited) {
      ASSERT_TRUE(logs.WaitFor(waiting, 10s));
      EXPECT_FALSE(adopted->killed.WaitFor(EndGrace + 500ms)) << "the adopted agent was killed";
      EXPECT_EQ(inst->Pid(), (core::Result<int>{adopted->Pid(), {}}));
      EXPECT_FALSE(starts.RecvFor(0ms).has_value()) << "a second agent started";
    } else {
      EXPECT_TRUE(adopted->killed.WaitFor(10s)) << "the adopted agent was left running";
      EXPECT_EQ(count(waiting), 0u);
    }
    // The agent ends: its lock goes, and the manager starts the next one under its own directory.
    end();
    auto rep = running(host, nextStart());
    EXPECT_EQ(rep.fds[3], "r " + lockPath(host));
    EXPECT_EQ(count(infoLine(host, core::Sprintf("process %d has finished: unknown", adopted->Pid()))), 1u);
    auto death = inst->Kill();
    ASSERT_FALSE(death.nil());
    EXPECT_TRUE(death.WaitFor(10s));
    EXPECT_TRUE(inst->WaitManagerDone(10s));
  }
}

}  // namespace
}  // namespace orv::supervisor::instance
