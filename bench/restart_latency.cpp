// restart_latency: how quickly the instance manager replaces an agent that lived long and then
// died.
//
// It runs the real instance manager over a real program (the sample agent, installed in a
// temporary directory, lock files beside it) and kills the running agent with SIGKILL again and
// again. Before each kill the manager's clock is moved forward past the "lived long" threshold,
// so every replacement starts without a back-off pause. For each kill it takes:
//
//   to start         from the kill to the manager's start of the replacement process returning
//   to first output  from the kill to the replacement's first line on its standard error
//                    ("started pid N ...") having gone through the initlog pipe into the log
//
// and prints the minimum, median, 90th percentile and maximum of each.
//
//   restart_latency [--count=50] [--agent=PATH]
//   restart_latency --serve=N --agent=PATH
//
// PATH defaults to orv-sample-agent beside this program. With --serve it only keeps N instances
// of the agent running (host IDs 1 to N), every replacement without a back-off pause, until it
// gets SIGTERM or SIGINT: the supervisor side of bench/restart_peers.sh, whose restart_peers
// does the killing and the timing.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchutil.h"
#include "checksum/checksum.h"
#include "config/config.h"
#include "core/chan.h"
#include "core/clock.h"
#include "log/log.h"
#include "provider/file/file.h"
#include "supervisor/instance/instance.h"
#include "supervisor/process/process.h"
#include "supervisor/program/program.h"

namespace {

using namespace orv;
using bench::Steady;
using namespace std::chrono_literals;

const std::string kName = "orv-sample-agent";
const std::string kVersion = "1.0.0";
const std::string kPath = "/orv-sample-agent/1.0.0/orv-sample-agent";
constexpr std::uint64_t kHost = 1;
constexpr auto kWait = 10s;  // longest wait for any one step

struct instanceConfig : supervisor::instance::Config {
  std::string lockDir, logDir;
  std::string AppName() const override { return "orv-keeper"; }
  std::string ConfigFiles() const override { return config::kConfigFiles; }
  std::string LockDir() const override { return lockDir; }
  std::uint64_t LockPollInterval() const override { return 1000; }
  std::string LogDir() const override { return logDir; }
};

// The real clock, moved forward on request.
class offsetClock : public core::clock::Clock {
 public:
  core::clock::Time Now() override { return real_->Now() + core::Duration(offset_.load()); }
  core::Duration Monotonic() override { return real_->Monotonic() + core::Duration(offset_.load()); }
  std::shared_ptr<core::clock::Timer> NewTimer(core::Duration d) override { return real_->NewTimer(d); }
  std::shared_ptr<core::clock::Timer> NewTicker(core::Duration p) override { return real_->NewTicker(p); }
  void Advance(core::Duration d) { offset_ += d.count(); }

 private:
  std::shared_ptr<core::clock::Clock> real_ = core::clock::Real();
  std::atomic<std::int64_t> offset_{0};
};

struct event {
  int pid = 0;
  Steady::time_point at;
};

// Takes the agents' "started pid N" lines off the log with the time they arrived; other agent
// lines and the manager's information lines (formatted as in the daemon, which logs at INFO) are
// dropped, and everything else goes on to the previous sink.
class startedSink : public log::Sink {
 public:
  explicit startedSink(std::shared_ptr<log::Sink> next) : next_(std::move(next)) {}
  void WriteLine(std::string_view line) override {
    const auto at = Steady::now();
    static constexpr std::string_view marker = "initlog] orv-sample-agent: started pid ";
    if (auto pos = line.find(marker); pos != std::string_view::npos) {
      started.TrySend(event{std::atoi(std::string(line.substr(pos + marker.size())).c_str()), at});
      return;
    }
    if (line.find(" initlog] ") != std::string_view::npos) return;
    if (line.find("[INFO] pid[") != std::string_view::npos) return;
    next_->WriteLine(line);
  }
  bool DateTime() const override { return next_->DateTime(); }

  core::Chan<event> started{1024};

 private:
  std::shared_ptr<log::Sink> next_;
};

// The first event of pid within the time limit (events of other processes are skipped).
std::optional<event> waitFor(core::Chan<event>& ch, int pid) {
  const auto deadline = Steady::now() + kWait;
  while (Steady::now() < deadline) {
    auto e = ch.RecvFor(std::chrono::duration_cast<core::Duration>(deadline - Steady::now()));
    if (!e) return std::nullopt;
    if (e->pid == pid) return e;
  }
  return std::nullopt;
}

void print(const char* what, const std::vector<double>& ms) {
  auto s = bench::Summarize(ms);
  std::printf("%-16s n=%zu  min %.3f ms  median %.3f ms  p90 %.3f ms  max %.3f ms\n", what, s.n, s.min, s.median,
              s.p90, s.max);
}

// Directories under TMP for the program and its instances, with AGENT installed as the program.
bool installAgent(const bench::TempDir& tmp, const std::string& agent, bench::ProgramConfig& pcfg,
                  instanceConfig& icfg) {
  pcfg.installDir = tmp / "bin";
  pcfg.downloadDir = tmp / "download";
  icfg.lockDir = tmp / "lock";
  icfg.logDir = tmp / "log";
  std::error_code ec;
  std::filesystem::create_directory(pcfg.installDir, ec);
  std::filesystem::copy_file(agent, pcfg.installDir + "/" + kName, ec);
  if (ec || ::chmod((pcfg.installDir + "/" + kName).c_str(), 0700) != 0) {
    std::fprintf(stderr, "restart_latency: cannot install %s: %s\n", agent.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

int run(int count, const std::string& agent) {
  // An agent left behind by a crash of this program ends by itself.
  ::setenv("SAMPLE_AGENT_MAX_SECONDS", "900", 1);

  bench::TempDir tmp("orv-restart-latency");
  auto pcfg = std::make_shared<bench::ProgramConfig>();
  auto icfg = std::make_shared<instanceConfig>();
  if (!installAgent(tmp, agent, *pcfg, *icfg)) return 1;

  log::SetLevel(log::INFO);
  auto sink = std::make_shared<startedSink>(log::GetSink());
  log::SetSink(sink);

  namespace program = supervisor::program;
  namespace instance = supervisor::instance;
  namespace process = supervisor::process;
  auto prg = program::newProgram(kName, std::make_shared<checksum::sha256Hash>(), pcfg);
  if (prg->Sum().empty()) {
    std::fprintf(stderr, "restart_latency: cannot read the installed agent\n");
    return 1;
  }
  // The installed release is the one required: nothing is downloaded.
  if (auto [subs, err] = prg->SetRelease(kVersion, prg->Sum(), kPath, nullptr); err) {
    std::fprintf(stderr, "restart_latency: %s\n", err.text().c_str());
    return 1;
  }

  auto clock = std::make_shared<offsetClock>();
  auto clockGuard = core::clock::provider.Swap(clock);
  core::Chan<event> starts(1024);
  auto startGuard = process::startProcess.Swap(
      [&starts](const std::string& path, const std::vector<std::string>& argv,
                const provider::ps::ProcAttr& attr) -> core::Result<process::ProcessPtr> {
        auto r = process::StartProcess(path, argv, attr);
        if (!r.second) starts.TrySend(event{r.first->Pid(), Steady::now()});
        return r;
      });

  auto inst = instance::newInstance(kName, kHost, prg, nullptr, icfg);
  inst->Manage();
  int status = 0;
  std::vector<double> toStart, toOutput;
  auto first = starts.RecvFor(kWait);
  if (!first || !waitFor(sink->started, first->pid)) {
    std::fprintf(stderr, "restart_latency: the first agent did not start\n");
    status = 1;
  }
  int pid = first ? first->pid : 0;
  for (int i = 0; status == 0 && i < count; i++) {
    clock->Advance(instance::LivedLong + 1s);
    const auto killed = Steady::now();
    if (::kill(pid, SIGKILL) != 0) {
      std::perror("restart_latency: kill");
      status = 1;
      break;
    }
    auto started = starts.RecvFor(kWait);
    std::optional<event> output;
    if (started) output = waitFor(sink->started, started->pid);
    if (!started || !output) {
      std::fprintf(stderr, "restart_latency: no replacement for process %d within %lld s\n", pid,
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWait).count()));
      status = 1;
      break;
    }
    toStart.push_back(bench::Millis(started->at - killed));
    toOutput.push_back(bench::Millis(output->at - killed));
    pid = started->pid;
  }

  auto death = inst->Kill();
  if (!death.nil() && !death.WaitFor(kWait)) std::fprintf(stderr, "restart_latency: the last agent did not end\n");
  if (!inst->WaitManagerDone(kWait)) std::fprintf(stderr, "restart_latency: the manager did not end\n");

  // Context: every start checks the installed executable's checksum first.
  std::vector<double> hashMs;
  const std::string exe = pcfg->installDir + "/" + kName;
  for (int i = 0; i < 5; i++) {
    const auto t0 = Steady::now();
    auto h = checksum::NewSHA256();
    if (auto [d, err] = provider::file::sum(exe, *h); err) break;
    hashMs.push_back(bench::Millis(Steady::now() - t0));
  }
  std::error_code sizeEc;
  std::printf("agent restarts after SIGKILL (lived-long agent, real processes); load average %s\n",
              bench::LoadAverage().c_str());
  std::printf("installed agent: %ju bytes; reading and hashing it (done at every start) takes %.3f ms (median of %zu)\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(exe, sizeEc)), bench::Summarize(hashMs).median,
              hashMs.size());
  print("to start", toStart);
  print("to first output", toOutput);
  std::printf("target: median to start under 10 ms\n");
  return status;
}

// Keeps n instances of the agent running until SIGTERM or SIGINT.
int serve(int n, const std::string& agent) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: all inherit it

  bench::TempDir tmp("orv-restart-serve");
  auto pcfg = std::make_shared<bench::ProgramConfig>();
  auto icfg = std::make_shared<instanceConfig>();
  if (!installAgent(tmp, agent, *pcfg, *icfg)) return 1;
  log::SetLevel(log::WARN);

  namespace program = supervisor::program;
  namespace instance = supervisor::instance;
  namespace process = supervisor::process;
  auto prg = program::newProgram(kName, std::make_shared<checksum::sha256Hash>(), pcfg);
  if (auto [subs, err] = prg->SetRelease(kVersion, prg->Sum(), kPath, nullptr); err || prg->Sum().empty()) {
    std::fprintf(stderr, "restart_latency: cannot use the installed agent: %s\n", err.text().c_str());
    return 1;
  }
  // Every start moves the clock past the "lived long" threshold: the next death restarts at once.
  auto clock = std::make_shared<offsetClock>();
  auto clockGuard = core::clock::provider.Swap(clock);
  auto startGuard = process::startProcess.Swap(
      [clock](const std::string& path, const std::vector<std::string>& argv,
              const provider::ps::ProcAttr& attr) -> core::Result<process::ProcessPtr> {
        auto r = process::StartProcess(path, argv, attr);
        clock->Advance(instance::LivedLong + 1s);
        return r;
      });
  std::vector<std::shared_ptr<instance::instance>> insts;
  for (int i = 1; i <= n; i++) {
    insts.push_back(instance::newInstance(kName, static_cast<std::uint64_t>(i), prg, nullptr, icfg));
    insts.back()->Manage();
  }
  int sig = 0;
  sigwait(&stop, &sig);
  std::vector<core::Signal> deaths;
  for (auto& inst : insts) deaths.push_back(inst->Kill());
  for (auto& d : deaths) {
    if (!d.nil()) d.WaitFor(kWait);
  }
  for (auto& inst : insts) inst->WaitManagerDone(kWait);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 50, serveN = 0;
  std::string agent = orv::bench::OwnDirectory() + "/orv-sample-agent";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--count=", 0) == 0) {
      count = std::atoi(a.c_str() + 8);
    } else if (a.rfind("--agent=", 0) == 0) {
      agent = a.substr(8);
    } else if (a.rfind("--serve=", 0) == 0) {
      serveN = std::atoi(a.c_str() + 8);
    } else {
      std::fprintf(stderr, "usage: restart_latency [--count=N] [--agent=PATH] [--serve=N]\n");
      return 2;
    }
  }
  if (count <= 0) {
    std::fprintf(stderr, "restart_latency: --count must be positive\n");
    return 2;
  }
  if (serveN > 0) return serve(serveN, agent);
  return run(count, agent);
}
