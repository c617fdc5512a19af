/*
 * Checks the fetchlog, killproc, sampling, shutdown and stacktrace commands, and the service that
 * fetches, runs and reports them, against fakes that record what reaches them. The CommandTest
 * fixture swaps the API service and the process lookup, then hands a command line to the real
 * command table; effects show up as recorded signals, stops and uploads. What the lookup finds
 * (procs) and what the supervisor manages (instances) are kept apart, so a test can make the two
 * disagree about a pid. CommandServiceTest puts the real service on top: a test queues commands,
 * Notify triggers a fetch, and results come back over a channel.
 */
#include "service/command/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/clock.h"
#include "supervisor/instance/instance.h"
#include "supervisor/supervisor.h"
#include "provider/api/api.h"
#include "provider/file/file.h"
#include "provider/ps/ps.h"
#include "sys/errors.h"
#include "testutil/basics.h"
#include "testutil/testutil.h"

namespace orv::service::command {
namespace {

using namespace std::chrono_literals;
namespace ps = provider::ps;

// The fake config gives this as the program's own name, and the fake supervisor counts it as an OS
// agent, so its log file has no host in its name.
const std::string kSelf = "orv-keeper";
const std::string kMySQL = "orv-mysql-metrics";
const std::string kOS = "orv-os-metrics";
// The fake supervisor's HostID. The expected texts and the --host-id arguments below spell it out
// as 42, so they have to change with it.
constexpr std::uint64_t kOSHost = 42;

class fakeConfig : public config::CommandConfig {
 public:
  explicit fakeConfig(std::string logDir) : logDir_(std::move(logDir)) {}
  std::string AgentInstallDir() const override { return installDir; }
  std::string AppName() const override { return kSelf; }
  std::string LogDir() const override { return logDir_; }

  // Public so that a test can point it at its own directory, as the killproc test with real
  // processes does.
  std::string installDir = "/nonexistent/bin";

 private:
  std::string logDir_;
};

// A process as the process provider would find it; records the signals it gets.
class fakeProcess : public ps::Process {
 public:
  fakeProcess(int pid, std::string base, std::vector<std::string> args)
      : pid_(pid), base_(std::move(base)), args_(std::move(args)) {}
  std::vector<std::string> Args() const override { return args_; }
  std::string BaseName() const override { return base_; }
  bool IsAlive() override { return true; }
  // The signal is recorded before killErr is returned, so a failed attempt still appears in
  // Signals(). The expected signal lists below count on that.
  core::Error Kill(ps::Signal sig) override {
    std::lock_guard l(mu);
    signals.push_back(sig);
    return killErr;
  }
  std::string Name() const override { return "/opt/" + base_; }
  int PPid() const override { return 1; }
  int Pid() const override { return pid_; }
  core::Result<checksum::Digest> Sum(checksum::Hash&) override { return {{}, core::Error::New("no sum")}; }
  std::string TCPBindings(int, bool) override { return ""; }
  // Fails with ECHILD, as waiting does for a process that is not a child of the caller. The count
  // lets tests assert that a command left the reaping to the instance's manager.
  core::Result<ps::ProcessStatePtr> Wait() override {
    std::lock_guard l(mu);
    ++waits;
    return {nullptr, sys::SyscallError("wait", ECHILD)};
  }
  std::string String() const override { return base_; }
  // Returns a copy taken under the lock, because the stacktrace test reads the list while the
  // command runs on another thread.
  std::vector<int> Signals() {
    std::lock_guard l(mu);
    return signals;
  }

  // Guards signals and waits against a command on another thread. Tests set killErr and read waits
  // without it, so they do that only while no command is running.
  std::mutex mu;
  std::vector<int> signals;
  int waits = 0;
  core::Error killErr;
  bool ended = false;  // the process is gone: its handle reaches nothing any more

 private:
  int pid_;
  std::string base_;
  std::vector<std::string> args_;
};

// An instance whose manager holds handle: signals go to that process only, like a pidfd's.
class fakeInstance : public Instance {
 public:
  // The host and the name are ignored: an instance is identified by its key in
  // fakeSupervisor::instances. Without a handle, Signal fails with ESRCH for every pid.
  fakeInstance(std::uint64_t, std::string, int pid, core::Error err = {}, std::shared_ptr<fakeProcess> handle = nullptr)
      : pid_(pid), err_(std::move(err)), handle_(std::move(handle)) {}
  core::Result<int> Pid() override { return {pid_, err_}; }
  // ESRCH has three causes here: no handle, a pid other than the managed one, or a handle whose
  // process has ended. The process lookup is not consulted, so whatever now runs under the pid
  // gets nothing.
  core::Error Signal(int pid, int sig) override {
    if (!handle_ || pid != pid_ || handle_->ended) return sys::Errno(ESRCH);
    return handle_->Kill(sig);
  }
  // The plain number for InstanceByPid, without the error that Pid() may carry.
  int pid() const { return pid_; }

 private:
  int pid_;
  core::Error err_;
  std::shared_ptr<fakeProcess> handle_;
};

class fakeSupervisor : public Supervisor {
 public:
  // The map key is agent first, then host, the reverse of the argument order. A missing entry
  // gives the error that sampling reports as "cannot find instance: unknown instance".
  core::Result<std::shared_ptr<Instance>> GetInstance(std::uint64_t h, const std::string& a) override {
    auto it = instances.find({a, h});
    if (it == instances.end()) return {nullptr, supervisor::ErrUnknownInstance};
    return {it->second, {}};
  }
  std::uint64_t HostID() const override { return kOSHost; }
  bool IsOsAgent(const std::string& name) const override { return name == kSelf || name == kOS; }
  // Knows three names only: the two OS agents and the MySQL one. killproc refuses "sshd" on this
  // ground, although pid 400 exists in the test.
  bool IsKnownAgent(const std::string& name) const override { return IsOsAgent(name) || name == kMySQL; }
  // Matches agent name and pid but not the host. Null means the pid belongs to no instance of that
  // agent, which is the situation the installed-executable test sets up.
  std::shared_ptr<Instance> InstanceByPid(const std::string& agent, int pid) override {
    for (const auto& [id, inst] : instances) {
      auto fake = std::dynamic_pointer_cast<fakeInstance>(inst);
      if (id.first == agent && fake && fake->pid() == pid) return inst;
    }
    return nullptr;
  }
  // Only records the call, so a shutdown command can run in a test without ending anything.
  void Stop(bool stopInstances, const std::string& reason) override { stops.emplace_back(stopInstances, reason); }

  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<Instance>> instances;
  std::vector<std::pair<bool, std::string>> stops;
};

// One SendLog call: content is the whole body as read from the reader, and id is 0 when the
// command line gave none.
struct upload {
  std::uint64_t host, id;
  std::string agent, content;
};

// The API as the commands see it: queued commands per instance, reported results, uploads.
class fakeAgents : public provider::api::AgentsService {
 public:
  apiclient::Outcome CheckIn(std::uint64_t, std::string_view, const apiclient::AgentStatus&) override { return {}; }
  std::tuple<apiclient::StringMap, provider::api::ApiResponsePtr, core::Error> GetConfig(std::uint64_t,
                                                                                         std::string_view) override {
    return {};
  }
  // Answers with the same configuration for every agent and host; a test sets or clears it between
  // commands.
  std::tuple<apiclient::StringMap, provider::api::ApiResponsePtr, core::Error> GetCurrentConfig(
      std::uint64_t, std::string_view) override {
    return {currentConfig, nullptr, currentConfigErr};
  }
  std::tuple<std::vector<apiclient::Agent>, std::int64_t, provider::api::ApiResponsePtr, core::Error> List(
      std::uint64_t, std::string_view) override {
    return {};
  }
  // The order matters: the queue is taken, then the fetch is announced on listed, then the gate
  // holds it. A test that has received from listed therefore knows the loop is inside the fetch.
  // The lock is released before the wait, so the test can still queue commands meanwhile.
  std::tuple<std::vector<apiclient::Command>, provider::api::ApiResponsePtr, core::Error> ListCommands(
      std::uint64_t host, std::string_view agent) override {
    core::Error err;
    std::vector<apiclient::Command> cmds;
    {
      std::lock_guard l(mu);
      err = listErr;
      // Taking the commands empties the queue, so each is delivered once. On an error they stay
      // queued and the next successful fetch returns them.
      if (!err) cmds = std::exchange(queued[{std::string(agent), host}], {});
    }
    listed.Send(std::string(agent));
    if (!gate.nil()) gate.Wait();
    return {cmds, nullptr, err};
  }
  std::tuple<apiclient::StringMap, provider::api::ApiResponsePtr, core::Error> Put(
      std::uint64_t, const std::vector<apiclient::Agent>&) override {
    return {};
  }
  apiclient::Outcome ReportConfig(std::uint64_t, std::string_view, const apiclient::ConfigData&) override { return {}; }
  apiclient::Outcome SendLog(std::uint64_t host, std::string_view agent, std::uint64_t id,
                             std::shared_ptr<apiclient::Reader> reader) override {
    // Runs after fetchlog has taken the file's size and before the first read, which is the window
    // in which a growing log would matter.
    if (beforeRead) beforeRead();
    std::string content;
    char buf[7];  // small reads: the limit holds across many calls
    // Reads as an HTTP client would, until a count of zero. For a 1000-byte tail that is 142 reads
    // of 7 bytes (994) and one cut to the remaining 6; a reader that applied its limit per call
    // would run past the end.
    for (;;) {
      auto [n, err] = reader->Read(buf, sizeof buf);
      // A read error ends the call with no upload recorded.
      if (err) return {nullptr, err};
      if (n == 0) break;
      content.append(buf, n);
    }
    // Recorded before sendErr is returned, so an upload that the API rejects still counts in
    // uploads.
    uploads.push_back({host, id, std::string(agent), content});
    return {nullptr, sendErr};
  }
  apiclient::Outcome SendProfile(std::uint64_t, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  apiclient::Outcome UpdateCommand(std::uint64_t host, std::string_view agent, const apiclient::Command& c) override {
    // The report reaches the test even when updateErr makes the call fail.
    reported.Send(std::make_tuple(host, std::string(agent), c));
    return {nullptr, updateErr};
  }

  // Guards queued and listErr, which the service loop reads on its own thread. The uploads are not
  // covered: the fetchlog tests run their commands on the test's thread.
  std::mutex mu;
  std::map<std::pair<std::string, std::uint64_t>, std::vector<apiclient::Command>> queued;
  core::Error listErr, currentConfigErr, sendErr, updateErr;
  apiclient::StringMap currentConfig;
  std::function<void()> beforeRead;
  core::Signal gate;  // when set, ListCommands waits for it
  // Room for 100 entries in each channel, far more than a test produces, so the service loop is
  // not held up by a test that has not received yet.
  core::Chan<std::string> listed{100};
  core::Chan<std::tuple<std::uint64_t, std::string, apiclient::Command>> reported{100};
  std::vector<upload> uploads;
};

// Whether a captured line ends with text (a line break aside).
bool endsALine(const testutil::LogCapture& logs, const std::string& text) {
  // Comparing the end of the line, not searching in it, proves that nothing follows the text. A
  // kill logged as "pid 301, host 42" would not pass for "pid 301".
  for (auto l : logs.Lines()) {
    while (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir = tmp.Path() + "/log";
    ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
    // Created here and not as a member initializer, because the config takes its log directory at
    // construction and that directory is only known now.
    cfg = std::make_shared<fakeConfig>(logDir);
  }

  // Runs the command line's command directly; the error text, or "" on success.
  std::string run(std::uint64_t host, const std::string& agent, const std::string& line) {
    // Splits on whitespace, as a stand-alone version of what precedes a command. The line must
    // hold at least one word, since w[0] is read unchecked, and at() throws for a name that is not
    // in the table.
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    auto err = Commands().at(w[0])(host, agent, {w.begin() + 1, w.end()}, *sup, *cfg);
    return err ? err.text() : "";
  }

  // An agent process found at pid, with that instance registered.
  std::shared_ptr<fakeProcess> addAgent(const std::string& agent, std::uint64_t host, int pid,
                                        std::vector<std::string> args) {
    // The same object goes into the lookup and into the instance's handle, so signals are recorded
    // in one list whichever way they arrive. A test that wants the two to differ replaces
    // procs[pid] afterwards.
    auto p = std::make_shared<fakeProcess>(pid, agent, std::move(args));
    procs[pid] = p;
    sup->instances[{agent, host}] = std::make_shared<fakeInstance>(host, agent, pid, core::Error{}, p);
    return p;
  }

  // The temporary stream is closed at the end of the statement, so the file is complete when this
  // returns.
  void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  testutil::TempDir tmp;
  std::string logDir;
  std::shared_ptr<fakeConfig> cfg;
  std::shared_ptr<fakeSupervisor> sup = std::make_shared<fakeSupervisor>();
  std::shared_ptr<fakeAgents> api = std::make_shared<fakeAgents>();
  // What the process lookup finds, by pid; independent of the pids that sup->instances claims.
  std::map<int, std::shared_ptr<fakeProcess>> procs;
  // Declared after api and procs on purpose: members are destroyed in reverse order, so both
  // overrides go before the objects they use.
  decltype(provider::api::Agents)::Override ag = provider::api::Agents.Swap(api);
  // For an unknown pid the error is that of a missing /proc/PID/stat, which commands take as "no
  // such process" and not as some other lookup failure.
  decltype(ps::findProcess)::Override fp = ps::findProcess.Swap([this](int pid) -> core::Result<ps::ProcessPtr> {
    auto it = procs.find(pid);
    if (it == procs.end()) return {nullptr, sys::PathError("open", "/proc/" + std::to_string(pid) + "/stat", ENOENT)};
    return {it->second, {}};
  });
};

// Every refusal before a command acts, with its exact text; nothing is signalled or stopped.
TEST_F(CommandTest, BadArgumentsAndChecksAreRefusedWithTheirTexts) {
  addAgent(kMySQL, kOSHost, 300, {"orv-mysql-metrics", "--config-file=x", "--host-id=42"});
  addAgent(kMySQL, 8, 301, {"orv-mysql-metrics", "--host-id=7"});  // started for another host
  // No --host-id argument at all, which gives "host not found" from sampling and "no host id
  // found" from killproc.
  addAgent(kMySQL, 9, 302, {"orv-mysql-metrics"});
  addAgent("orv-redis-metrics", kOSHost, 303, {"orv-redis-metrics", "--host-id=42"});
  // Replaces only what the lookup finds at 303. The instance still claims the pid, so the name
  // check is what has to catch it.
  procs[303] = std::make_shared<fakeProcess>(303, "bash", std::vector<std::string>{"bash", "--host-id=42"});
  // Three instances without a usable process: pid 0 with no error, pid 0 with ErrUnmanaged, and
  // pid 999, which the lookup does not know.
  sup->instances[{"orv-pg-metrics", kOSHost}] = std::make_shared<fakeInstance>(kOSHost, "orv-pg-metrics", 0);
  sup->instances[{"orv-es-metrics", kOSHost}] =
      std::make_shared<fakeInstance>(kOSHost, "orv-es-metrics", 0, supervisor::instance::ErrUnmanaged);
  sup->instances[{"orv-mongo-metrics", kOSHost}] = std::make_shared<fakeInstance>(kOSHost, "orv-mongo-metrics", 999);
  procs[400] = std::make_shared<fakeProcess>(400, "sshd", std::vector<std::string>{"sshd"});
  // The value starts with the right number but has a trailing letter; it must count as no host id,
  // not as 42.
  procs[401] = std::make_shared<fakeProcess>(401, kOS, std::vector<std::string>{kOS, "--host-id=42x"});

  const std::string S = "sampling [orv-mysql-metrics 42] [enable]: ";
  // Each row is one command line for one instance, with the exact error text. The numbers sit on
  // the limits: 2147483648 is one more than a 32-bit signed pid can hold, and 99999999999999999999
  // is above the 64-bit maximum of 18446744073709551615.
  struct Case {
    std::uint64_t host;
    std::string agent, line, want;
  } cases[] = {
      // fetchlog: argument count, numbers
      {kOSHost, kSelf, "fetchlog", "invalid number of arguments (0) for fetchlog"},
      {kOSHost, kSelf, "fetchlog 1 2 3", "invalid number of arguments (3) for fetchlog"},
      {kOSHost, kSelf, "fetchlog -5", "invalid number of bytes for fetchlog: -5"},
      {kOSHost, kSelf, "fetchlog 1k", "invalid number of bytes for fetchlog: 1k"},
      {kOSHost, kSelf, "fetchlog +5", "invalid number of bytes for fetchlog: +5"},
      {kOSHost, kSelf, "fetchlog 99999999999999999999", "invalid number of bytes for fetchlog: 99999999999999999999"},
      {kOSHost, kSelf, "fetchlog 10 -1", "invalid id for fetchlog: -1"},
      {kOSHost, kSelf, "fetchlog 10 seven", "invalid id for fetchlog: seven"},
      {kOSHost, "../etc", "fetchlog 10", "invalid agent name for fetchlog: \"../etc\""},
      // killproc: argument count, numbers, the known-agent guard, the process checks
      {kOSHost, kSelf, "killproc orv-mysql-metrics 0", "invalid number of arguments for killproc"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics 0 1 2", "invalid number of arguments for killproc"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics -1 300", "invalid host for killproc: -1"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics x 300", "invalid host for killproc: x"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics 0 abc", "invalid pid for killproc: abc"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics 0 0", "invalid pid for killproc: 0"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics 0 -1", "invalid pid for killproc: -1"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics 0 2147483648", "invalid pid for killproc: 2147483648"},
      {kOSHost, kSelf, "killproc sshd 0 400", "killproc refused: sshd is not an agent program of this supervisor"},
      {kOSHost, kSelf, "killproc orv-os-metrics 0 300",
       "wrong process name in killproc: pid 300 is orv-mysql-metrics, not orv-os-metrics"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics 9 302", "no host id found for pid 302"},
      {kOSHost, kSelf, "killproc orv-os-metrics 42 401", "no host id found for pid 401"},
      {kOSHost, kSelf, "killproc orv-mysql-metrics 8 301", "bad host 8 for pid 301; running with 7"},
      // sampling: arguments, agent, then the process check
      {kOSHost, kMySQL, "sampling", "sampling [orv-mysql-metrics 42] []: invalid arg count"},
      {kOSHost, kMySQL, "sampling enable now", "sampling [orv-mysql-metrics 42] [enable now]: invalid arg count"},
      {kOSHost, kMySQL, "sampling off", "sampling [orv-mysql-metrics 42] [off]: invalid action"},
      {kOSHost, kOS, "sampling enable", "sampling [orv-os-metrics 42] [enable]: invalid agent"},
      {kOSHost, kSelf, "sampling enable", "sampling [orv-keeper 42] [enable]: invalid agent"},
      {kOSHost, "orv-mysql-query", "sampling reset", "sampling [orv-mysql-query 42] [reset]: invalid agent"},
      {0, kMySQL, "sampling enable", "sampling [orv-mysql-metrics 0] [enable]: invalid host zero"},
      {5, kMySQL, "sampling enable", "sampling [orv-mysql-metrics 5] [enable]: cannot find instance: unknown instance"},
      {kOSHost, "orv-pg-metrics", "sampling enable", "sampling [orv-pg-metrics 42] [enable]: pid is zero"},
      {kOSHost, "orv-es-metrics", "sampling enable",
       "sampling [orv-es-metrics 42] [enable]: cannot determine pid: unmanaged"},
      {kOSHost, "orv-mongo-metrics", "sampling enable", "sampling [orv-mongo-metrics 42] [enable]: unable to find pid"},
      {kOSHost, "orv-redis-metrics", "sampling enable",
       "sampling [orv-redis-metrics 42] [enable]: wrong process name \"bash\""},
      {9, kMySQL, "sampling enable", "sampling [orv-mysql-metrics 9] [enable]: host not found"},
      {8, kMySQL, "sampling enable", "sampling [orv-mysql-metrics 8] [enable]: bad host 7"},
      // shutdown
      {kOSHost, kSelf, "shutdown true false", "invalid number of arguments for shutdown"},
      {kOSHost, kMySQL, "shutdown", "shutdown valid only for the supervisor"},
      {7, kSelf, "shutdown", "shutdown valid only for the supervisor"},
      {kOSHost, kSelf, "shutdown maybe", "wrong argument for shutdown: maybe"},
      {kOSHost, kSelf, "shutdown yes", "wrong argument for shutdown: yes"},
      // stacktrace
      {kOSHost, kMySQL, "stacktrace now", "stacktrace [orv-mysql-metrics 42]: invalid args [now]"},
      {kOSHost, kSelf, "stacktrace", "stacktrace [orv-keeper 42]: invalid agent"},
      {kOSHost, "mysqld", "stacktrace", "stacktrace [mysqld 42]: invalid agent"},
      {8, kMySQL, "stacktrace", "stacktrace [orv-mysql-metrics 8]: bad host 7"},
      {0, kMySQL, "stacktrace", "stacktrace [orv-mysql-metrics 0]: invalid host zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.host, c.agent, c.line), c.want) << c.line << " for " << c.agent;
  // Checked once after all rows: a refusal with the right text would still be wrong if a signal
  // had gone out first.
  for (const auto& [pid, p] : procs) EXPECT_TRUE(p->Signals().empty()) << pid;
  EXPECT_TRUE(sup->stops.empty());
  EXPECT_TRUE(api->uploads.empty());
}

// The commands that act: the right signal to the right process, the supervisor stopped with the
// right flag, a vanished pid taken as done.
TEST_F(CommandTest, CommandsSignalAndStop) {
  auto mysql = addAgent(kMySQL, kOSHost, 300, {"orv-mysql-metrics", "--config-file=x", "--host-id=42"});
  auto os = addAgent(kOS, kOSHost, 301, {"orv-os-metrics", "--host-id=42"});

  EXPECT_EQ(run(kOSHost, kMySQL, "sampling enable"), "");
  EXPECT_EQ(run(kOSHost, kMySQL, "sampling reset"), "");
  // enable sends 51 and reset sends 50, in the order of the two calls.
  EXPECT_EQ(mysql->Signals(), (std::vector<int>{51, 50}));
  mysql->killErr = sys::Errno(EPERM);
  EXPECT_EQ(run(kOSHost, kMySQL, "sampling enable"),
            "sampling [orv-mysql-metrics 42] [enable]: signal failed: operation not permitted");
  mysql->killErr = {};

  testutil::LogCapture logs;
  EXPECT_EQ(run(kOSHost, kSelf, "killproc orv-os-metrics 0 301"), "");  // host 0: arguments not looked at
  EXPECT_EQ(run(kOSHost, kSelf, "killproc orv-mysql-metrics 42 300"), "");
  EXPECT_EQ(run(kOSHost, kSelf, "killproc orv-mysql-metrics 0 12345"), "");  // no such process
  // The command runs inside the test process, so this is the caller's own pid. The name is a known
  // agent, so the refusal comes from the pid and not from the name check.
  EXPECT_EQ(run(kOSHost, kSelf, core::Sprintf("killproc orv-keeper 0 %d", ::getpid())),
            core::Sprintf("invalid pid for killproc: %d", ::getpid()));
  EXPECT_EQ(os->Signals(), std::vector<int>{SIGKILL});
  EXPECT_EQ(os->waits, 0);  // its manager reaps it
  // The second 51 is the attempt that failed with EPERM; the fake records it all the same.
  EXPECT_EQ(mysql->Signals(), (std::vector<int>{51, 50, 51, SIGKILL}));
  auto text = logs.Text();
  // With host 0 the log line ends at the pid; with a host given, as in the next check, the host
  // follows.
  EXPECT_TRUE(endsALine(logs, "instructed to kill orv-os-metrics, pid 301")) << text;
  EXPECT_TRUE(endsALine(logs, "instructed to kill orv-mysql-metrics, pid 300, host 42")) << text;
  EXPECT_NE(text.find("unable to find pid 12345"), std::string::npos) << text;
  EXPECT_EQ(text.find("wait failed"), std::string::npos) << text;  // "no child processes" is expected

  // "false" leaves the instances running, while no argument and "T" both stop them. Words such as
  // "yes" are refused in the table above.
  EXPECT_EQ(run(kOSHost, kSelf, "shutdown false"), "");
  EXPECT_EQ(run(kOSHost, kSelf, "shutdown"), "");
  EXPECT_EQ(run(kOSHost, kSelf, "shutdown T"), "");
  EXPECT_EQ(sup->stops, (std::vector<std::pair<bool, std::string>>{
                            {false, "requested from API"}, {true, "requested from API"}, {true, "requested from API"}}));
}

// stacktrace: SIGABRT, exactly 3 s (on the clock) before SIGKILL, both through the instance.
TEST_F(CommandTest, StacktraceAbortsWaitsThreeSecondsThenKills) {
  auto fake = std::make_shared<core::clock::FakeClock>();
  // Swapped in before the command starts, so that its wait runs on the fake clock and ends only
  // when the test advances it.
  auto cg = core::clock::provider.Swap(fake);
  auto p = addAgent(kMySQL, kOSHost, 300, {"orv-mysql-metrics", "--host-id=42"});
  std::string result = "unset";
  // On its own thread, because the command blocks in its wait until this thread moves the clock.
  std::jthread t([&] { result = run(kOSHost, kMySQL, "stacktrace"); });
  // Once a timer is waiting, SIGABRT has gone out and the command is in its pause. Advancing
  // earlier could move the clock before the timer exists, and the command would then wait for
  // good.
  ASSERT_TRUE(fake->WaitForTimers(1));
  EXPECT_EQ(p->Signals(), std::vector<int>{SIGABRT});
  // One millisecond short of the limit: 2999 + 1 = 3000 ms, so a shorter pause would show here as
  // an early SIGKILL.
  fake->Advance(2999ms);
  EXPECT_EQ(p->Signals(), std::vector<int>{SIGABRT});
  fake->Advance(1ms);
  // Joined before result is read, since the other thread writes it.
  t.join();
  EXPECT_EQ(result, "");
  EXPECT_EQ(p->Signals(), (std::vector<int>{SIGABRT, SIGKILL}));
  EXPECT_EQ(p->waits, 0);  // its manager reaps it

  // A failed abort is the result, and the process is killed all the same, without the wait.
  p->killErr = sys::Errno(EPERM);
  // Runs on the test's own thread with nobody to advance the clock, so it could not return if the
  // pause were still taken. killErr fails both signals, and both are recorded.
  EXPECT_EQ(run(kOSHost, kMySQL, "stacktrace"), "stacktrace [orv-mysql-metrics 42]: SIGABRT failed: operation not permitted");
  EXPECT_EQ(p->Signals(), (std::vector<int>{SIGABRT, SIGKILL, SIGABRT, SIGKILL}));
}

// The agent ended and another process took over its pid, one that passes every check by its
// name and arguments: the signals go through the instance's own handle, so the newcomer gets none.
TEST_F(CommandTest, APidTakenOverIsNeverSignalled) {
  auto agent = addAgent(kMySQL, kOSHost, 300, {"orv-mysql-metrics", "--host-id=42"});
  // The instance still reports pid 300, as a manager does that has not yet noticed the end of its
  // process.
  agent->ended = true;
  auto newcomer = std::make_shared<fakeProcess>(300, kMySQL, std::vector<std::string>{"orv-mysql-metrics", "--host-id=42"});
  // Only the lookup changes; the instance keeps its handle to the ended process.
  procs[300] = newcomer;

  // The error comes from the signal itself, which shows that the name and host checks let the
  // newcomer through.
  EXPECT_EQ(run(kOSHost, kMySQL, "sampling enable"),
            "sampling [orv-mysql-metrics 42] [enable]: signal failed: no such process");
  EXPECT_EQ(run(kOSHost, kMySQL, "stacktrace"), "stacktrace [orv-mysql-metrics 42]: SIGABRT failed: no such process");
  // For killproc a process that is already gone counts as killed, so the same ESRCH gives success
  // here.
  EXPECT_EQ(run(kOSHost, kSelf, "killproc orv-mysql-metrics 42 300"), "");
  EXPECT_TRUE(newcomer->Signals().empty());
  EXPECT_TRUE(agent->Signals().empty());
  EXPECT_EQ(newcomer->waits + agent->waits, 0);
}

// killproc of a pid that is no instance: only a process that runs the agent's installed
// executable is killed (and left to whoever reaps it); the same program under the agent's name
// in another directory is refused like a bad pid and keeps running.
TEST_F(CommandTest, KillprocOutsideTheInstancesOnlyKillsTheInstalledExecutable) {
  // Puts the real lookup in place of the fixture's map for this test, since the processes below
  // are real children.
  auto real = ps::findProcess.Swap(ps::FindProcess);
  // Ends in a slash, whereas the copy is started from a path without a doubled one; the comparison
  // has to match them all the same.
  cfg->installDir = tmp.Path() + "/bin/";
  // Starts the probe program under the agent's name, both as file name and as first argument. The
  // two copies therefore differ in their directory only, the one thing this test is about.
  auto copy = [&](const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(testutil::Program("proc_probe"), dir + "/" + kMySQL);
    std::filesystem::permissions(dir + "/" + kMySQL, std::filesystem::perms::owner_all);
    auto started = ps::startProcess(dir + "/" + kMySQL, std::vector<std::string>{kMySQL, "sleep", "30"}, ps::ProcAttr{});
    EXPECT_FALSE(started.second);
    ps::ProcessPtr p = started.first;
    // Started once its executable shows.
    EXPECT_TRUE(testutil::Eventually([&] {
      // Between fork and exec a child still shows its parent's executable, and killproc would then
      // compare the wrong path. The null check keeps a failed start a test failure instead of a
      // crash.
      auto [exe, eerr] = ps::GetProcessFilename(p ? p->Pid() : 0);
      return !eerr && exe == dir + "/" + kMySQL;
    }));
    return p;
  };
  auto installed = copy(tmp.Path() + "/bin");
  auto elsewhere = copy(tmp.Path() + "/elsewhere");
  ASSERT_TRUE(installed && elsewhere);

  // The refused copy goes first, while both are running; the text is the same as for a malformed
  // pid.
  EXPECT_EQ(run(kOSHost, kSelf, core::Sprintf("killproc %s 0 %d", kMySQL, elsewhere->Pid())),
            core::Sprintf("invalid pid for killproc: %d", elsewhere->Pid()));
  EXPECT_EQ(run(kOSHost, kSelf, core::Sprintf("killproc %s 0 %d", kMySQL, installed->Pid())), "");
  // Not reaped by the command: this test, its parent, still gets its end.
  auto state = testutil::WaitFor(installed, 10s);
  ASSERT_TRUE(state);
  // The exit state names the signal, so the process ended by the command's SIGKILL and not by
  // itself.
  EXPECT_EQ((*state)->String(), "signal: killed");
  EXPECT_TRUE(elsewhere->IsAlive());
  // The command left this one alone, so the test ends and reaps its own child.
  ASSERT_FALSE(elsewhere->Kill(SIGKILL));
  ASSERT_TRUE(testutil::WaitFor(elsewhere, 10s));
}

// fetchlog: the tail of the right file, bounded by the requested bytes and by the size the file
// had when it was opened; only regular files, never through a symbolic link.
TEST_F(CommandTest, FetchlogUploadsTheTailOfTheLogFile) {
  std::string big;
  // The lines come to 10 x 7 + 90 x 8 + 200 x 9 = 2590 bytes, so a 1000-byte tail starts at offset
  // 1590, in the middle of a line.
  for (int i = 0; i < 300; i++) big += "line " + std::to_string(i) + "\n";
  write(logDir + "/orv-keeper.log", big);
  EXPECT_EQ(run(kOSHost, kSelf, "fetchlog 1000 7"), "");
  // Zero bytes is a valid request: the offset equals the file size, nothing is left to read, and
  // an empty upload is still sent.
  EXPECT_EQ(run(kOSHost, kSelf, "fetchlog 0"), "");
  // More than the file holds: the offset becomes 0 and the whole log goes out, without a notice.
  EXPECT_EQ(run(kOSHost, kSelf, "fetchlog 999999999"), "");
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(api->uploads.size(), 3u);
  EXPECT_EQ(api->uploads[0].content, big.substr(big.size() - 1000));
  EXPECT_EQ(api->uploads[0].id, 7u);
  EXPECT_EQ(api->uploads[0].agent, kSelf);
  EXPECT_EQ(api->uploads[1].content, "");
  EXPECT_EQ(api->uploads[1].id, 0u);
  EXPECT_EQ(api->uploads[2].content, big);

  // Another agent: its log directory from the service's current configuration, NAME_HOST.log
  // there; an OS agent's file has no host in its name.
  std::string other = tmp.Path() + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  write(other + "/orv-mysql-metrics_42.log", "mysql agent log\n");
  write(logDir + "/orv-os-metrics.log", "os agent log\n");
  api->currentConfig = {{"log-dir", other}};
  // The last 5 bytes of "mysql agent log\n" are " log\n", line break included.
  EXPECT_EQ(run(kOSHost, kMySQL, "fetchlog 5 3"), "");
  // The OS agent is asked for its configuration too; with no log-dir in it, the directory of the
  // service's own config applies.
  api->currentConfig = {};
  EXPECT_EQ(run(kOSHost, kOS, "fetchlog 100"), "");
  ASSERT_EQ(api->uploads.size(), 5u);
  EXPECT_EQ(api->uploads[3].content, " log\n");
  EXPECT_EQ(api->uploads[3].agent, kMySQL);
  EXPECT_EQ(api->uploads[4].content, "os agent log\n");

  // One command sends at most the last FetchlogMaxBytes of a log, and its result says so; within
  // the limit nothing is said.
  {
    auto cap = FetchlogMaxBytes.Swap(1000);
    // The largest 64-bit number parses and is then lowered to the limit of 1000. As the log's 2590
    // bytes exceed that, the result carries the notice although the upload succeeded.
    EXPECT_EQ(run(kOSHost, kSelf, "fetchlog 18446744073709551615 8"),
              core::Sprintf("log cut to its last 1000 bytes of %d (at most 1000 bytes are sent)", big.size()));
    // The log is longer than this too, but the request itself is not lowered, so there is no
    // notice.
    EXPECT_EQ(run(kOSHost, kSelf, "fetchlog 1000"), "");
    ASSERT_EQ(api->uploads.size(), 7u);
    EXPECT_EQ(api->uploads[5].content, big.substr(big.size() - 1000));
    EXPECT_EQ(api->uploads[6].content, big.substr(big.size() - 1000));
    // Drops the two uploads of this block so that the indexes below carry on from 5.
    api->uploads.resize(5);
  }

  // A log that grows while it is read: the upload ends where the file ended when opened.
  api->beforeRead = [&] { std::ofstream(logDir + "/orv-keeper.log", std::ios::app) << std::string(5000, 'x'); };
  // The size is 2590 when the file is opened, so 50 bytes from offset 2540 are sent. The 5000
  // appended bytes lie beyond them and would show as x's if the reader ran to the end of the file.
  EXPECT_EQ(run(kOSHost, kSelf, "fetchlog 50"), "");
  api->beforeRead = nullptr;
  ASSERT_EQ(api->uploads.size(), 6u);
  EXPECT_EQ(api->uploads[5].content, big.substr(big.size() - 50));

  // Failures.
  api->currentConfigErr = core::Error::New("500 Internal Server Error");
  // Without the configuration the directory is unknown, so the command fails before it opens a
  // file.
  EXPECT_EQ(run(kOSHost, kMySQL, "fetchlog 10"), "can't get config for orv-mysql-metrics(42): 500 Internal Server Error");
  api->currentConfigErr = {};
  EXPECT_EQ(run(kOSHost, "orv-redis-metrics", "fetchlog 10"),
            "error opening " + logDir + "/orv-redis-metrics_42.log: open " + logDir +
                "/orv-redis-metrics_42.log: no such file or directory");
  ASSERT_EQ(::symlink((logDir + "/orv-keeper.log").c_str(), (logDir + "/orv-pg-metrics_42.log").c_str()), 0);
  // O_NOFOLLOW makes the open fail with ELOOP, which fetchlog turns into this text; the link's
  // target is a readable log, so following it would have succeeded.
  EXPECT_EQ(run(kOSHost, "orv-pg-metrics", "fetchlog 10"),
            "log file " + logDir + "/orv-pg-metrics_42.log is a symbolic link; not following it");
  ASSERT_EQ(::mkfifo((logDir + "/orv-es-metrics_42.log").c_str(), 0644), 0);  // no writer: would block a plain open
  // With O_NONBLOCK the open of a FIFO without a writer returns at once, and the check of the file
  // type then refuses it.
  EXPECT_EQ(run(kOSHost, "orv-es-metrics", "fetchlog 10"),
            "log file " + logDir + "/orv-es-metrics_42.log: only regular files supported");
  ASSERT_EQ(::mkdir((logDir + "/orv-mongo-metrics_42.log").c_str(), 0755), 0);
  // A directory can be opened for reading, so it too is caught by the type check and not by the
  // open.
  EXPECT_EQ(run(kOSHost, "orv-mongo-metrics", "fetchlog 10"),
            "log file " + logDir + "/orv-mongo-metrics_42.log: only regular files supported");
  api->sendErr = core::Error::New("413 Payload Too Large");
  EXPECT_EQ(run(kOSHost, kSelf, "fetchlog 10"), "unable to send log: 413 Payload Too Large");
  EXPECT_EQ(api->uploads.size(), 7u);  // the failed send read the file too
}

// ---- the service ---------------------------------------------------------------------------------

class CommandServiceTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    svc = NewCommandSvc(cfg);
    // Given before any Start, because commands such as shutdown act on the supervisor.
    svc->SetSupervisor(sup);
  }
  // Ends the loop while the fakes it uses still exist. Where a test has already stopped the
  // service, this is a second Stop, which has to be harmless.
  void TearDown() override { svc->Stop(); }

  // Takes the lock that ListCommands takes, so it may be called while the loop runs. Queuing alone
  // triggers nothing; the service fetches after a Notify.
  void queue(std::uint64_t host, const std::string& agent, std::uint64_t id, const std::string& line) {
    std::lock_guard l(api->mu);
    api->queued[{agent, host}].push_back(apiclient::Command{id, line, ""});
  }
  // The next reported (host, agent, command); fails the test when none comes within 5 s.
  std::tuple<std::uint64_t, std::string, apiclient::Command> next() {
    auto r = api->reported.RecvFor(5s);
    EXPECT_TRUE(r.has_value()) << "no report";
    // An empty report keeps the test going after the failure above, so the later checks show what
    // else is wrong.
    return r.value_or(std::make_tuple(0, std::string(), apiclient::Command{}));
  }

  std::shared_ptr<CommandService> svc;
};

// Commands run in order and each result is reported with the command's id and line; a blank
// line is not reported; an unknown name is; a failing fetch of the list is only logged.
TEST_F(CommandServiceTest, RunsAndReportsCommandsInOrder) {
  testutil::LogCapture logs;
  svc->Init();
  svc->Start();
  svc->Start();  // once
  // All four are queued before the failing fetch, which leaves them in place for the second
  // Notify.
  queue(kOSHost, kSelf, 11, "   ");
  queue(kOSHost, kSelf, 12, "  launch  missiles ");
  queue(kOSHost, kSelf, 13, "shutdown\tmaybe");
  queue(kOSHost, kSelf, 14, "shutdown false");
  api->listErr = core::Error::New("502 Bad Gateway");
  svc->Notify(kOSHost, kSelf);
  // Waits until the first fetch has picked up its error. Clearing listErr before that could let
  // the first fetch succeed, and the error line expected below would be missing.
  EXPECT_EQ(api->listed.RecvFor(5s), kSelf);
  {
    std::lock_guard l(api->mu);
    api->listErr = {};
  }
  svc->Notify(kOSHost, kSelf);

  // The first report is for id 12: the blank line with id 11 came before it and produced none.
  auto [h1, a1, c1] = next();
  EXPECT_EQ(h1, kOSHost);
  EXPECT_EQ(a1, kSelf);
  EXPECT_EQ(c1.id, 12u);
  // The line goes back exactly as received, with its spaces, although the name was parsed out of
  // it.
  EXPECT_EQ(c1.command, "  launch  missiles ");
  EXPECT_EQ(c1.result, "unknown command");
  auto c2 = std::get<2>(next());
  // A tab separates words as well: the command was recognised and its argument refused.
  EXPECT_EQ(c2.id, 13u);
  EXPECT_EQ(c2.result, "wrong argument for shutdown: maybe");
  auto c3 = std::get<2>(next());
  EXPECT_EQ(c3.id, 14u);
  EXPECT_EQ(c3.result, "");
  // After Stop no command is in progress, so an empty channel really means that no further report
  // exists.
  svc->Stop();
  EXPECT_FALSE(api->reported.TryRecv().has_value());  // nothing for the blank line
  EXPECT_EQ(sup->stops, (std::vector<std::pair<bool, std::string>>{{false, "requested from API"}}));

  auto text = logs.Text();
  for (const char* want : {"initializing commands service", "starting commands service",
                           "error fetching commands for orv-keeper(42): 502 Bad Gateway",
                           "empty command received", "unknown command: launch",
                           "command failed: wrong argument for shutdown: maybe", "command finished successfully",
                           "commands service stopped"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// Ten notifications wait; the eleventh is dropped with a warning and never blocks the caller;
// the queue survives Stop and Start; Stop waits for the command in progress.
TEST_F(CommandServiceTest, QueueHoldsTenAndStopWaitsForTheCommandInProgress) {
  testutil::LogCapture logs;
  // Set before Start, so the loop's thread finds it from its first fetch on.
  api->gate = core::Signal::New();
  svc->Start();
  svc->Notify(kOSHost, "busy");
  // This notification has left the queue by now, so all ten places are free for the loop below.
  ASSERT_EQ(api->listed.RecvFor(5s), "busy");  // the loop is held in the fetch

  auto before = std::chrono::steady_clock::now();
  // Hosts 100 to 109 fill the ten places and host 110 is the one dropped, hence (110) in the
  // warning and no (109).
  for (int i = 0; i < 11; i++) svc->Notify(100 + i, kMySQL);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_NE(logs.Text().find("unable to notify command for orv-mysql-metrics(110)"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("(109)"), std::string::npos);

  // Stop waits for the fetch in progress to end.
  std::atomic<bool> stopped{false};
  // On its own thread, because Stop has to block here until the gate opens.
  std::jthread stopper([&] {
    svc->Stop();
    stopped = true;
  });
  // Long enough for a Stop that did not wait to have returned and set the flag.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped.load());
  // The gate stays open once closed as a signal, so the ten fetches after the restart pass
  // straight through.
  api->gate.Close();
  stopper.join();
  EXPECT_TRUE(stopped.load());

  // Started again: the ten waiting notifications are taken, in order.
  queue(109, kMySQL, 5, "bogus");
  svc->Start();
  for (int i = 0; i < 10; i++) EXPECT_EQ(api->listed.RecvFor(5s), kMySQL) << i;
  auto [h, a, c] = next();
  EXPECT_EQ(h, 109u);
  EXPECT_EQ(c.result, "unknown command");
  // An eleventh fetch would mean that the dropped notification had been kept after all.
  EXPECT_FALSE(api->listed.RecvFor(200ms).has_value());
}

}  // namespace
}  // namespace orv::service::command
