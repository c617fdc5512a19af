// The supervisor's life cycle and main loop.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "core/format.h"
#include "core/tasks.h"
#include "core/thread.h"
#include "log/log.h"
#include "supervisor/supervisor_impl.h"

namespace orv::supervisor {

namespace {

// Whole seconds of d, at least 1 (a period of 0 would pause the polls for good).
std::int64_t periodOf(core::Duration d) {
  // The cast drops fractions: 90.7 s gives 90, while 400 ms gives 0 and is raised to 1.
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string marker(core::Duration d, core::Duration configured) { return d == configured ? "[default]" : ""; }

}  // namespace

// Wraps a task in a queue that already holds it. The capacity of 1 lets the send succeed with no
// receiver yet; the main loop takes the task on its next round.
taskQueue deliver(configTaskPtr t) {
  taskQueue q(1);
  q.TrySend(std::move(t));
  return q;
}

supervisor::supervisor(Options o)
    : hostID_(o.HostID),
      cfg_(o.Config),
      pcfg_(program::ConfigOf(o.Config, o.ReleaseKeys)),
      icfg_(instance::ConfigOf(o.Config)),
      doCommand_(std::move(o.OnCommand)),
      doRestart_(std::move(o.Restart)),
      doReload_(std::move(o.Reload)),
      onPoll_(std::move(o.OnPoll)),
      beforeList_(std::move(o.BeforeList)),
      afterList_(std::move(o.AfterList)),
      services_(std::move(o.Services)) {
  if (o.Checksum == "md5") {
    hashFactory_ = std::make_shared<checksum::md5Hash>();
  } else if (o.Checksum == "sha256") {
    hashFactory_ = std::make_shared<checksum::sha256Hash>();
  } else {
    log::Fatalf("application error: unknown checksum type");
  }
  agents_ = o.OsAgents;
  agents_.insert(agents_.end(), o.OtherAgents.begin(), o.OtherAgents.end());
  osAgents_.insert(cfg_->AppName());
  osAgents_.insert(o.OsAgents.begin(), o.OsAgents.end());
  if (!beforeList_) beforeList_ = [] {};
  if (!afterList_) afterList_ = [] {};
  if (!doCommand_) doCommand_ = [](std::uint64_t, const std::string&) {};
  if (!doRestart_) {
    doRestart_ = [](const std::string&, const std::string&, const std::string&, bool, bool) {
      return core::Error::New("no restart function");
    };
  }
  if (!doReload_) doReload_ = [] { return core::Error::New("no reload function"); };
  doneCh_ = core::Signal::New();
  doneCh_.Close();
}

supervisor::~supervisor() {
  // The loop holds no reference of its own; a supervisor dropped while running stops without
  // its instances.
  Stop(false, "");
  core::Signal done;
  {
    // The signal is copied under the lock but waited for outside it, because the main loop needs
    // statusMux_ to close it.
    std::lock_guard<std::mutex> l(statusMux_);
    done = doneCh_;
  }
  done.Wait();
  // The done signal closes shortly before the thread returns, so the join is still needed:
  // destroying a joinable std::thread terminates the process. After Run there is no thread to
  // join.
  if (loop_.joinable()) loop_.join();
}

core::Result<std::shared_ptr<instance::InstanceSafe>> supervisor::GetInstance(std::uint64_t hostID,
                                                                             const std::string& agentName) {
  std::lock_guard<std::mutex> l(instMu_);
  auto it = instances_.find({agentName, hostID});
  if (it == instances_.end()) return {nullptr, ErrUnknownInstance};
  // The shared pointer keeps the instance alive even if it leaves the table meanwhile.
  return {it->second, {}};
}

std::shared_ptr<instance::InstanceSafe> supervisor::InstanceByPid(const std::string& agentName, int pid) {
  std::lock_guard<std::mutex> l(instMu_);
  for (const auto& [id, inst] : instances_) {
    if (id.first != agentName) continue;
    auto st = inst->Status();  // the published state: never waits for the manager
    if (st.managed && st.pid == pid) return inst;
  }
  return nullptr;
}

core::Error supervisor::Start() { return start(true); }

// Runs the loop on the caller's thread and returns once it has stopped. The callback comes after
// the state is set up, so a Stop made inside it is accepted and ends the loop as soon as it
// begins.
core::Error supervisor::Run(const std::function<void()>& started) {
  if (auto err = start(false)) return err;
  core::Signal done;
  {
    std::lock_guard<std::mutex> l(statusMux_);
    done = doneCh_;
  }
  if (started) started();
  mainLoop(done);
  return {};
}

core::Error supervisor::start(bool spawn) {
  core::Signal done;
  {
    // Held only for the tables and flags: Stop, called on the event loop, takes it too, and the
    // services' start below may wait for that loop (a timer, a request's pause).
    std::lock_guard<std::mutex> l(statusMux_);
    if (running_) return spawn ? core::Error() : core::Error::New("supervisor already running");
    auto [proc, err] = process::findProcess(::getpid(), core::Duration::zero());
    if (err) return core::Errorf("unable to get supervisor process: %s", err);
    proc_ = proc;

    std::vector<std::string> names{cfg_->AppName()};
    names.insert(names.end(), agents_.begin(), agents_.end());
    program::CleanupDownloadDir(*pcfg_, names, *hashFactory_);

    prg_ = program::newProgram(cfg_->AppName(), hashFactory_, pcfg_);
    {
      std::lock_guard<std::mutex> il(instMu_);
      instances_.clear();
      instancePrograms_.clear();
    }
    programs_.clear();
    running_ = true;
    stopping_ = false;
    lookedUp_ = false;
    stopInfo_.reset();
    while (stopCh_.TryRecv()) {
    }
    doneCh_ = core::Signal::New();
    done = doneCh_;
    // A loop that ended before has closed its done signal and is only returning.
    if (loop_.joinable()) loop_.join();
  }

  // A stop asked for meanwhile waits in the stop queue, and the requests the services make are
  // aborted by it; the main loop takes it first thing.
  if (services_) {
    services_->Init();
    services_->Start();
  }
  if (!spawn) return {};
  // The loop runs a poll's steps itself when no thread can be had: requests, TLS, JSON.
  auto [t, err] = core::StartThread("supervisor", core::StackNet, [this, done] { mainLoop(done); });
  if (err) {
    // Nothing runs the loop: end as a loop that stopped at once would.
    log::Writef(log::ERROR, "supervisor main loop: %s", err);
    if (services_) services_->Stop();
    std::lock_guard<std::mutex> l(statusMux_);
    running_ = false;
    stopping_ = false;
    done.Close();
    return err;
  }
  loop_ = std::move(t);
  return {};
}

void supervisor::Stop(bool stopInstances, StopReason reason) {
  {
    std::lock_guard<std::mutex> l(statusMux_);
    if (!running_ || stopping_) return;
    stopCh_.TrySend(stopInstances);
    stopping_ = true;
    stopInfo_ = std::make_pair(std::move(reason), stopInstances);
  }
  // What is in flight (a download, a check-in, an AWS request) ends now, and no download starts
  // until the stop is over.
  program::StopDownloads();
}

std::pair<bool, std::optional<StopReason>> supervisor::Wait() {
  core::Signal done;
  {
    std::lock_guard<std::mutex> l(statusMux_);
    done = doneCh_;
  }
  done.Wait();
  std::lock_guard<std::mutex> l(statusMux_);
  // Empty when no Stop was accepted since the last start. Otherwise it stays until the next start,
  // so a late Wait still gets the answer.
  if (!stopInfo_) return {false, std::nullopt};
  return {stopInfo_->second, stopInfo_->first};
}

void supervisor::spawn(std::function<void()> fn) {
  auto [t, err] = core::StartThread("poll", core::StackNet, fn);
  if (err) {
    // Out of threads the step runs here, on the main loop's thread: the polls go on, and a stop
    // still gets through, since it aborts the requests and downloads the step waits for.
    log::Writef(log::ERROR, "supervisor poll: %s; running its step on the main loop", err);
    fn();
    return;
  }
  std::lock_guard<std::mutex> l(tasksMu_);
  tasks_.push_back(std::move(t));
}

void supervisor::joinTasks() {
  std::vector<core::Thread> tasks;
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void supervisor::mainLoop(core::Signal done) {
  auto [configured, effective] = cfg_->ConfigPollInterval();
  log::Printf("supervisor started; default config poll interval=%s", configured);

  auto ticker = newPollTicker();
  auto sub = ticker->Subscribe("ConfigPoll");
  sub->SetPeriod(periodOf(effective), -1);
  auto ticks = sub->C();

  core::Duration current = effective;
  bool inChain = false;
  taskQueue chain;

  auto endChain = [&] {
    inChain = false;
    chain = taskQueue();
    ctl_.reset();
    joinTasks();
    // What the poll allocated (the answer, its records, the downloads' buffers) is freed by now:
    // hand the heap's free pages back instead of keeping them dirty until the next poll.
    (void)::malloc_trim(0);
    if (onPoll_) {
      PollReport poll;
      std::size_t count = 0;
      {
        std::lock_guard<std::mutex> l(instMu_);
        poll = lastPoll_;
        count = instances_.size();
      }
      onPoll_(count, poll);
    }
    retryManagers();
    auto [conf, eff] = cfg_->ConfigPollInterval();
    sub->SetPeriod(periodOf(eff), 0);
    if (eff != current) {
      log::Printf("config poll interval changed from %s%s to %s%s", current, marker(current, conf), eff,
                  marker(eff, conf));
      current = eff;
    }
  };

  // The end of the loop: a chain cut short by the stop request (its tasks return once their
  // current call does), then the flags and the done signal.
  auto finish = [&](bool stopped) {
    if (ctl_) ctl_->abort();
    joinTasks();
    ctl_.reset();
    retryTimer_.reset();
    retryPause_ = {};
    sub->Unsubscribe();
    ticker->Stop();
    program::AllowDownloads();
    {
      std::lock_guard<std::mutex> l(statusMux_);
      running_ = false;
      stopping_ = false;
      if (stopped) log::Printf("supervisor stopped");
    }
    done.Close();
  };

  auto beat = [this] { heartbeat_.store(std::chrono::steady_clock::now().time_since_epoch().count()); };
  beat();
  try {
    for (bool stop = false; !stop;) {
      core::Select sel;
      sel.Recv(stopCh_, [&](std::optional<bool> v) {
        stop = true;
        if (inChain && ctl_) ctl_->abort();
        shutdown(v.value_or(false));
      });
      sel.Recv(pingCh_, [](std::optional<bool>) {});
      if (retryTimer_) {
        sel.Recv(retryTimer_->C(), [&](std::optional<core::clock::Time>) {
          retryTimer_.reset();
          retryManagers();
        });
      }
      if (inChain) {
        sel.Recv(chain, [&](std::optional<configTaskPtr> t) {
          if (!t || !*t) {
            endChain();
            return;
          }
          if (auto fn = std::dynamic_pointer_cast<configFn>(*t); fn && fn->empty()) {
            endChain();
            return;
          }
          auto next = (*t)->Run();
          if (next.nil()) {
            endChain();
          } else {
            chain = next;
          }
        });
      } else {
        // A reload waits for the running poll to end.
        sel.Recv(reloadCh_, [&](std::optional<bool>) { reload(); });
        sel.Recv(ticks, [&](std::optional<core::clock::Time> t) {
          if (!t) {
            // The mailbox closed: no more ticks will come on it.
            ticks = core::Chan<core::clock::Time>();
            return;
          }
          inChain = true;
          taskQueue first(1);
          chain = first;
          spawn([self = this, first] { first.Send(self->readAPIConfig()); });
        });
      }
      sel.Wait();
      beat();
    }
  } catch (const std::exception& e) {
    log::Writef(log::ERROR, "supervisor main loop: %s", e.what());
    // Whoever waits for the loop (Wait, the destructor) must not wait for ever.
    finish(false);
    throw;
  }
  finish(true);
}

void supervisor::reload() {
  log::Printf("supervisor reload requested");
  if (services_) services_->Stop();
  unmanage();
  auto err = doReload_();
  // Still here: the hand-off failed.
  manage();
  if (services_) services_->Start();
  log::Warnf("reload failed, going on with this process: %s", err);
}

void supervisor::shutdown(bool stopInstances) {
  // The tables are emptied either way (an instance and its program refer to each other until the
  // instance is unsubscribed).
  std::vector<core::Signal> deaths;
  if (stopInstances && !lookedUp_) {
    // Agents an earlier daemon left running are this daemon's to stop too: a stop that comes
    // before a poll has adopted them must not leave them unsupervised. (After that every one of
    // them is an instance, or being ended already.)
    for (const auto& [p, name, host] : findUnmanaged()) {
      log::Printf("stopping %s(%d) pid %d, left by an earlier daemon", name, host, p->Pid());
      deaths.push_back(p->Kill());
    }
  }
  for (const auto& id : instanceIDs()) {
    auto inst = removeInstance(id.first, id.second);
    if (!inst) continue;
    if (stopInstances) {
      deaths.push_back(inst->Kill());
    } else {
      // The agent keeps running unsupervised, for a later supervisor to adopt; its manager ends
      // instead of starting a new one.
      inst->Unmanage();
    }
  }
  for (auto& d : deaths) {
    if (!d.nil()) d.Wait();
  }
  if (services_) services_->Stop();
}

instance::InstancePtr supervisor::addInstance(const std::string& name, std::uint64_t hostID,
                                              process::ProcessPtr proc, const std::string& runningSum) {
  auto& prg = programs_[name];
  if (!prg) prg = program::newProgram(name, hashFactory_, pcfg_);
  auto inst = instance::newInstance(name, hostID, prg, std::move(proc), icfg_);
  if (!runningSum.empty()) inst->SetRunningSum(runningSum);
  prg->AddSubscriber(inst);
  std::lock_guard<std::mutex> l(instMu_);
  instances_[{name, hostID}] = inst;
  instancePrograms_[{name, hostID}] = prg;
  return inst;
}

// Takes the instance out of the tables and returns it still alive, or null when unknown. The
// caller decides whether to kill it or let it run on.
instance::InstancePtr supervisor::removeInstance(const std::string& name, std::uint64_t hostID) {
  instance::InstancePtr inst;
  {
    std::lock_guard<std::mutex> l(instMu_);
    auto it = instances_.find({name, hostID});
    if (it == instances_.end()) return nullptr;
    inst = it->second;
    instances_.erase(it);
    instancePrograms_.erase({name, hostID});
  }
  if (auto p = programs_.find(name); p != programs_.end()) {
    p->second->RemoveSubscriber(inst);
    // The last subscriber takes the program with it; a later addInstance creates a new one.
    if (p->second->SubscriberCount() == 0) programs_.erase(p);
  }
  return inst;
}

Report supervisor::Status() {
  std::vector<std::pair<instanceID, std::pair<instance::InstancePtr, program::ProgramPtr>>> all;
  Report r;
  {
    std::lock_guard<std::mutex> l(instMu_);
    r.lastPoll = lastPoll_;
    for (const auto& [id, inst] : instances_) {
      auto p = instancePrograms_.find(id);
      all.push_back({id, {inst, p == instancePrograms_.end() ? nullptr : p->second}});
    }
  }
  // The instances and programs have locks of their own, taken outside the table's.
  for (const auto& [id, entry] : all) {
    InstanceReport ir;
    ir.agent = id.first;
    ir.host = id.second;
    ir.state = entry.first->Status();
    if (entry.second) {
      ir.version = entry.second->Version();
      ir.checksum = entry.second->Sum();
    }
    // A process running another release (adopted, not yet restarted) shows what it runs.
    if (!ir.state.sum.empty() && ir.state.sum != ir.checksum) {
      ir.checksum = ir.state.sum;
      ir.version.clear();
    }
    r.instances.push_back(std::move(ir));
  }
  return r;
}

void supervisor::recordPoll(const core::Error& err) {
  std::lock_guard<std::mutex> l(instMu_);
  lastPoll_.at = core::clock::Now();
  // A successful poll clears the error text of the one before.
  lastPoll_.error = err ? err.text() : "";
}

bool supervisor::hasInstance(const instanceID& id) {
  std::lock_guard<std::mutex> l(instMu_);
  return instances_.count(id) != 0;
}

std::vector<instanceID> supervisor::instanceIDs() {
  std::lock_guard<std::mutex> l(instMu_);
  std::vector<instanceID> ids;
  for (const auto& [id, _] : instances_) ids.push_back(id);
  return ids;
}

void supervisor::manage() {
  std::vector<instance::InstancePtr> all;
  {
    std::lock_guard<std::mutex> l(instMu_);
    // The copied pointers keep the instances alive, and Manage runs without the lock, so Status
    // and GetInstance are not held up.
    for (const auto& [_, i] : instances_) all.push_back(i);
  }
  for (auto& i : all) i->Manage();
}

void supervisor::retryManagers() {
  std::vector<instance::InstancePtr> waiting;
  {
    std::lock_guard<std::mutex> l(instMu_);
    for (const auto& [_, i] : instances_) {
      if (i->NeedsManager()) waiting.push_back(i);
    }
  }
  std::size_t still = 0;
  for (auto& i : waiting) {
    i->Manage();
    if (i->NeedsManager()) ++still;
  }
  if (still == 0) {
    retryPause_ = {};
    return;
  }
  if (retryTimer_) return;  // armed already
  retryPause_ = retryPause_ == core::Duration::zero() ? ManagerRetryFirst : std::min(retryPause_ * 2, ManagerRetryMax);
  log::Writef(log::ERROR, "%d instance(s) wait for a thread or process of their own; trying again in %s", still, retryPause_);
  retryTimer_ = core::clock::NewTimer(retryPause_);
}

void supervisor::unmanage() {
  std::vector<instance::InstancePtr> all;
  {
    std::lock_guard<std::mutex> l(instMu_);
    for (const auto& [_, i] : instances_) all.push_back(i);
  }
  for (auto& i : all) i->Unmanage();
}

std::shared_ptr<supervisor> newSupervisor(Options opts) { return std::make_shared<supervisor>(std::move(opts)); }

SupervisorPtr NewSupervisor(Options opts) { return newSupervisor(std::move(opts)); }

}  // namespace orv::supervisor
