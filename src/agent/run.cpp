// The second half of the main routine: the long-running parts wired together, the supervisor run
// until it stops, the stop reported and the pid file removed. Also the signal task.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/agent.h"
#include "agent/bindings.h"
#include "agent/internal.h"
#include "agent/status.h"
#include "checkin/checkin.h"
#include "core/format.h"
#include "core/loop.h"
#include "core/worker.h"
#include "event/event.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "service/checkin/checkin.h"
#include "service/command/command.h"
#include "service/discover/discover.h"
#include "service/prof/prof.h"
#include "service/service.h"
#include "supervisor/instance/instance.h"
#include "supervisor/process/process.h"
#include "supervisor/program/initlog.h"
#include "sys/kernel.h"
#include "sys/notify.h"
#include "sys/ps/ps.h"
#include "xnet/url.h"

namespace orv::agent {

namespace {

// Signals arrive through a pipe written by the handler (the only thing a handler may safely do)
// and read on the event loop's thread, which asks the supervisor to stop (a request it queues).
int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}

bool ensureSignalPipe() {
  if (signalPipe[0] >= 0) return true;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::Warnf("can't create signal pipe: %s", std::strerror(errno));
    return false;
  }
  return true;
}

void catchSignals(std::initializer_list<int> sigs) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : sigs) ::sigaction(s, &sa, nullptr);
}

// SIGTERM before the signal task runs: a pipe of its own, read on the event loop, which has a
// worker end the agents and then the daemon.
int earlyStopPipe[2] = {-1, -1};
core::loop::Id earlyStopWatch = 0;
std::atomic<bool> stoppingEarly{false};

void onEarlyStop(int) {
  int saved = errno;
  (void)!::write(earlyStopPipe[1], "T", 1);
  errno = saved;
}

bool drainPipe(int fd) {
  bool any = false;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
  }
}

void stopDuringStartup(const std::vector<std::string>& agents) {
  const std::string reason = core::Sprintf("signal received (%s)", provider::ps::SignalText(SIGTERM));
  log::Printf("service termination requested during start-up");
  publishState(kStateStopping);
  notifyManager("STOPPING=1\nSTATUS=" + sys::notify::StatusLine("stopping: " + reason));
  std::vector<core::Signal> deaths;
  for (const auto& [p, name, host] : supervisor::FindRunningAgents(Opts()->AgentInstallDir(), agents)) {
    log::Printf("stopping %s(%d) pid %d, left by an earlier daemon", name, host, p->Pid());
    deaths.push_back(p->Kill());
  }
  // Kill sends SIGKILL after its delay to an agent that ignores SIGTERM.
  const auto deadline = std::chrono::steady_clock::now() + supervisor::process::DefaultKillDelay + std::chrono::seconds(4);
  for (auto& d : deaths) {
    if (!d.nil()) d.WaitFor(deadline - std::chrono::steady_clock::now());
  }
  // This process holds the lock: a pid file there is its own, or a dead daemon's.
  removePidfile();
  log::Printf("%s version %s has finished", Opts()->AppName(), Opts()->Version());
  std::fflush(nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
  exitNow(0);
}

}  // namespace

void catchStopEarly(std::vector<std::string> agents) {
  if (::pipe2(earlyStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::Warnf("can't create signal pipe: %s", std::strerror(errno));
    return;
  }
  // Its thread ends the process.
  static auto* worker = new core::Worker("early stop", [agents] { stopDuringStartup(agents); });
  earlyStopWatch = core::loop::Watch(
      earlyStopPipe[0], POLLIN,
      [](short) {
        if (drainPipe(earlyStopPipe[0]) && !stoppingEarly.exchange(true)) worker->Wake();
        return true;
      },
      "early stop");
  struct sigaction sa {};
  sa.sa_handler = onEarlyStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
}

std::vector<int> ignoredSignals() {
  // Every signal whose default action ends the process without a core dump, except the ones
  // handled above (SIGHUP reloads), the profiler's timers (SIGPROF, SIGVTALRM) and SIGPIPE
  // (ignored outright).
  std::vector<int> out{SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGPWR, SIGSTKFLT};
  for (int s = SIGRTMIN; s <= SIGRTMAX; s++) out.push_back(s);
  return out;
}

void catchReloadEarly() {
  // A reload asked for during start-up waits in the pipe for the signal task; left at its
  // default, SIGHUP would end the daemon.
  if (ensureSignalPipe()) catchSignals({SIGHUP});
}

std::string stopEventText(bool instancesStopped, const std::optional<std::string>& reason) {
  auto o = Opts();
  std::string text = instancesStopped ? "service " + o->Version() + " stopped"
                                      : o->AppName() + " " + o->Version() + " stopped";
  if (reason && !reason->empty()) text += ": " + *reason;
  return text;
}

void sendStopEvent(std::uint64_t hostID, bool instancesStopped, const std::optional<std::string>& reason) {
  ::orv::checkin::sendShutdownEvent(hostID, stopEventText(instancesStopped, reason));
}

void bindEventSenders() {
  supervisor::instance::sendEvent.Set([](std::uint64_t host, const std::string& type, const std::string& level,
                                         const std::string& message) {
    return event::Queued()->Send(host, type, level, message);
  });
}

SignalTask::~SignalTask() {
  if (watch_ != 0) core::loop::Unwatch(watch_);
}

std::unique_ptr<SignalTask> handleSignals(supervisor::SupervisorPtr sup) {
  auto task = std::make_unique<SignalTask>();
  if (!ensureSignalPipe()) return task;
  if (earlyStopWatch != 0) {
    core::loop::Unwatch(earlyStopWatch);
    earlyStopWatch = 0;
    // A stop that began during start-up ends the process; nothing more starts meanwhile.
    if (stoppingEarly) {
      for (int i = 0; i < 60; i++) ::sleep(1);
      exitNow(0);
    }
  }
  task->watch_ = core::loop::Watch(
      signalPipe[0], POLLIN,
      [sup = std::move(sup)](short) {
        // Of the signals that came meanwhile, each kind counts once, SIGTERM first.
        bool seen[NSIG] = {};
        unsigned char buf[64];
        for (;;) {
          ssize_t n = ::read(signalPipe[0], buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; i++) {
            if (buf[i] > 0 && buf[i] < NSIG) seen[buf[i]] = true;
          }
        }
        auto stopping = [](int sig) {
          std::string reason = core::Sprintf("signal received (%s)", provider::ps::SignalText(sig));
          publishState(kStateStopping);
          notifyManager("STOPPING=1\nSTATUS=" + sys::notify::StatusLine("stopping: " + reason));
          return reason;
        };
        bool stop = seen[SIGTERM] || seen[SIGINT] || seen[SIGQUIT];
        if (seen[SIGTERM]) {
          log::Printf("service termination requested");
          sup->Stop(true, stopping(SIGTERM));
        }
        if (seen[SIGHUP] && !stop) {
          // A reload: a new process of this executable takes over, with the agents.
          log::Printf("reload requested (%s)", provider::ps::SignalText(SIGHUP));
          sup->Reload();
        }
        for (int sig = 1; sig < NSIG; sig++) {
          if (!seen[sig] || sig == SIGTERM || sig == SIGHUP) continue;
          if (sig == SIGINT || sig == SIGQUIT) {
            log::Printf("supervisor termination requested");
            sup->Stop(false, stopping(sig));
          } else {
            log::Printf("signal received (%s) and ignored", provider::ps::SignalText(sig));
          }
        }
        return true;
      },
      "signals");
  // A handler, not SIG_IGN, for the ignored ones too: the agents started later get the default
  // action back at exec.
  catchSignals({SIGINT, SIGQUIT, SIGTERM, SIGHUP});
  for (int s : ignoredSignals()) catchSignals({s});
  // A SIGTERM that came before the line above waits in the early pipe: the signal task takes it.
  if (earlyStopPipe[0] >= 0 && drainPipe(earlyStopPipe[0])) onSignal(SIGTERM);
  return task;
}

// The supervisor as the command service sees it.
class commandSupervisor : public service::command::Supervisor {
 public:
  explicit commandSupervisor(supervisor::SupervisorPtr sup) : sup_(std::move(sup)) {}
  core::Result<std::shared_ptr<service::command::Instance>> GetInstance(std::uint64_t hostID,
                                                                       const std::string& agentName) override {
    auto [inst, err] = sup_->GetInstance(hostID, agentName);
    if (err || !inst) return {nullptr, err};
    return {std::make_shared<instanceView>(std::move(inst)), {}};
  }
  std::uint64_t HostID() const override { return sup_->HostID(); }
  bool IsOsAgent(const std::string& name) const override { return sup_->IsOsAgent(name); }
  bool IsKnownAgent(const std::string& name) const override { return sup_->IsKnownAgent(name); }
  std::shared_ptr<service::command::Instance> InstanceByPid(const std::string& agentName, int pid) override {
    auto inst = sup_->InstanceByPid(agentName, pid);
    return inst ? std::make_shared<instanceView>(std::move(inst)) : nullptr;
  }
  void Stop(bool stopInstances, const std::string& reason) override { sup_->Stop(stopInstances, reason); }

 private:
  class instanceView : public service::command::Instance {
   public:
    explicit instanceView(std::shared_ptr<supervisor::instance::InstanceSafe> i) : i_(std::move(i)) {}
    core::Result<int> Pid() override { return i_->Pid(); }
    core::Error Signal(int pid, int sig) override { return i_->Signal(pid, sig); }

   private:
    std::shared_ptr<supervisor::instance::InstanceSafe> i_;
  };
  supervisor::SupervisorPtr sup_;
};

namespace detail {

int runPhase(const sys::OsHostInfo& facts, std::uint64_t hostID, const std::string& hostName) {
  auto o = Opts();

  bindEventSenders();
  supervisor::program::releaseRefused.Set([hostID](const std::string& message) {
    (void)event::Queued()->Send(hostID, "Release Refused", "crit", message);
  });

  // The services that run beside the supervisor, check-in first.
  auto services = std::make_shared<service::Set>();
  auto checkin = service::checkin::newCheckin(hostID, *o);
  checkin->SendStartupEvent();
  services->Add(checkin);

  // Kernels too old for what the agent relies on are reported once.
  if (!facts.Version.empty()) {
    sys::SetRelease(facts.Version);
    if (sys::KernelSupported()) {
      log::Debugf("running on kernel %s", facts.Version);
    } else {
      log::Warnf("running on unsupported kernel %s", facts.Version);
      event::Direct()->Send(hostID, "Unsupported Kernel", "warn", "Unsupported kernel release " + facts.Version);
    }
  } else {
    log::Warnf("unable to retrieve kernel release");
    event::Direct()->Send(hostID, "No Kernel Version", "warn", "Unable to retrieve kernel release");
  }

  // Listening addresses of processes: looked up in-process, or through the helper orv-proc.
  auto bindings = installProcessBindings(o->ProcessHelper(), hostID);

  // Options from the service, and the effective configuration reported back.
  if (o->FetchConfig()) applyAPIOptions(hostID);
  reportConfig(hostID);

  log::Printf("log level set to %s", log::GetLevel());

  // The discovery drivers in use; their agents are the ones the supervisor runs besides its own.
  auto drivers = setupDrivers(o->UseDrivers());

  // Socket lookups inside other network namespaces (containers).
  if (o->DiscoverContainers()) {
    sys::ps::EnableNamespaces();
  } else {
    sys::ps::DisableNamespaces();
  }

  // Discovery rounds on a timer, when an interval and a limit allow them; the supervisor never
  // lists its agents while a round registers hosts.
  std::shared_ptr<service::discover::DiscoverService> discovery;
  if (o->HostDiscoveryInterval() > core::Duration::zero() && o->HostDiscoveryLimit() != 0) {
    discovery = service::discover::newDiscover(hostID, hostName, *o);
    services->Add(discovery);
  }

  // Profiles of the agent itself, uploaded at a fixed period.
  if (!o->Profiling().empty()) {
    auto [prof, perr] = service::prof::newFromSpec(hostID, *o, o->Profiling());
    if (perr) {
      log::Warnf("prof: %s", perr);
    } else {
      services->Add(prof);
    }
  }

  // Commands the service queues for the instances.
  auto commands = service::command::newCommandSvc(o);
  services->Add(commands);

  // The supervisor, with the command service as the receiver of its command notifications.
  supervisor::Options so;
  so.HostID = hostID;
  so.OsAgents = {DefaultOsAgents().begin() + 1, DefaultOsAgents().end()};
  so.OtherAgents = drivers.otherAgents;
  so.Checksum = "sha256";
  so.Config = o;
  so.ReleaseKeys = detail::releaseKeys();
  so.OnCommand = [commands](std::uint64_t host, const std::string& agentName) { commands->Notify(host, agentName); };
  so.Restart = [](const std::string& path, const std::string& sum, const std::string& version, bool forbid,
                  bool health) { return restart(path, sum, version, forbid, health); };
  so.Reload = [] { return reloadSelf(); };
  so.OnPoll = [](std::size_t instances, const supervisor::PollReport& poll) {
    notifyStatus(runningStatus(instances, poll));
  };
  so.Services = services;
  if (discovery) {
    so.BeforeList = [discovery] { discovery->Suspend(); };
    so.AfterList = [discovery] { discovery->Resume(); };
  }
  auto sup = newSupervisor(std::move(so));
  auto commandView = std::make_shared<commandSupervisor>(sup);
  commands->SetSupervisor(commandView);

  // The status socket, open since start-up, answers with the running daemon's record from here on.
  if (auto& status = statusServer()) {
    StatusSources src{o->AppName(), o->Version(), xnet::MaskPassword(o->APIURI()), hostID, detail::startedAt(), sup,
                      discovery, commands};
    status->SetGather([src] { return gatherStatus(src); });
  }

  // Signals stop the supervisor; the run phase lasts until it has stopped.
  // The supervisor's main loop runs on this thread.
  auto signals = handleSignals(sup);
  std::unique_ptr<WatchdogTask> watchdog;
  if (auto interval = sys::notify::WatchdogInterval()) watchdog = WatchdogTask::Start(sup, *interval);
  if (auto err = sup->Run([&sup] {
        // The supervisor runs: the service manager may count the daemon as started.
        auto r = sup->Status();
        notifyManager("READY=1\nWATCHDOG=1\nSTATUS=" +
                      sys::notify::StatusLine(runningStatus(r.instances.size(), r.lastPoll)));
        // Start-up (options, host facts, registration, the first requests) is over: hand the
        // heap pages it freed back to the system.
        (void)::malloc_trim(0);
      })) {
    log::Warnf("supervisor failed: %s", err);
    removePidfile();
    exitNow(1);
  }
  auto [instancesStopped, reason] = sup->Wait();
  watchdog.reset();
  signals.reset();
  statusServer().reset();
  if (!instancesStopped) {
    // The agents outlive this process: their standard error must stay read, or their next write
    // to it ends them.
    auto [pid, derr] = supervisor::program::DrainInitlogs("/proc/self/exe", o->AppName() + "-drain");
    if (derr) {
      log::Warnf("agents left running may end on their next write to standard error: %s", derr);
    } else if (pid > 0) {
      log::Printf("the standard error of the agents left running is read by pid %d until they end", pid);
    }
  }

  sendStopEvent(hostID, instancesStopped, reason);
  log::Printf("%s version %s has finished", o->AppName(), o->Version());
  removePidfile();
  return 0;
}

}  // namespace detail

}  // namespace orv::agent
