// The supervisor's implementation, shared by supervisor.cpp (life cycle and main loop),
// apiconfig.cpp (reading and applying the agent list) and update.cpp (the update controller).
// Not for use outside src/supervisor/.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apiclient/records.h"
#include "checksum/checksum.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/polytick/polytick.h"
#include "core/provider.h"
#include "core/thread.h"
#include "core/ts/ts.h"
#include "supervisor/instance/instance.h"
#include "supervisor/process/process.h"
#include "supervisor/program/program.h"
#include "supervisor/supervisor.h"

namespace orv::supervisor {

// The longest poll interval the service may impose through "expires".
inline constexpr core::Duration MaxPollHold = std::chrono::hours(1);
// The longest pause before a release of the supervisor whose hand-off failed is tried again.
inline constexpr core::Duration MaxHandoffBackoff = std::chrono::hours(1);
// The most instances one agent list may create; the rest are refused (with a warning and an event).
inline constexpr std::size_t MaxInstances = 1024;
// Pauses before starting again the managers that found no thread: doubling from the first to the
// last.
inline constexpr core::Duration ManagerRetryFirst = std::chrono::seconds(1);
inline constexpr core::Duration ManagerRetryMax = std::chrono::seconds(60);

// (agent name, host ID): the key of an instance.
using instanceID = std::pair<std::string, std::uint64_t>;

// ---- config tasks ------------------------------------------------------------------------------

class configTask;
using configTaskPtr = std::shared_ptr<configTask>;
// Where the next task of a chain arrives; a nil queue ends the chain.
using taskQueue = core::Chan<configTaskPtr>;

class configTask {
 public:
  virtual ~configTask() = default;
  // Runs the step; the next task arrives on the returned queue (nil: the chain ends).
  virtual taskQueue Run() = 0;
};

// A task made from a function; one without a function ends the chain.
class configFn : public configTask {
 public:
  explicit configFn(std::function<taskQueue()> fn = nullptr) : fn_(std::move(fn)) {}
  taskQueue Run() override { return fn_ ? fn_() : taskQueue(); }
  bool empty() const { return !fn_; }

 private:
  std::function<taskQueue()> fn_;
};

// A queue already holding one task.
taskQueue deliver(configTaskPtr t);

// ---- the evaluated answer ----------------------------------------------------------------------

struct configSpec {
  std::set<instanceID> instances;
  std::map<std::string, program::Spec> programs;
  std::optional<program::Spec> super;
};

struct apiConfig {
  configSpec config;
  std::vector<instanceID> restarts;
  std::vector<instanceID> commands;
  bool restartSuper = false;
  bool commandSuper = false;
  bool runningSuper = false;
  bool partial = false;
};

// The outcome of checking the supervisor's own release. Text: message, then ": " and the cause
// (only the cause when the message is empty).
class superConfigError : public core::ErrorRep {
 public:
  superConfigError(std::string message, core::Error err, bool updateReq)
      : updateReq(updateReq), message_(std::move(message)), err_(std::move(err)) {}
  std::string Message() const override {
    if (!err_) return message_;
    if (message_.empty()) return err_.text();
    return message_ + ": " + err_.text();
  }
  const core::Error* Cause() const override { return err_ ? &err_ : nullptr; }
  const bool updateReq;

 private:
  std::string message_;
  core::Error err_;
};

// The LastSeen of the supervisor's record from the previous poll (0 before the first).
inline std::atomic<core::ts::Ts> LastLastSeen{0};

// Loads the supervisor's record (name is the supervisor's program name) into c.
core::Error loadSupervisor(apiConfig& c, const apiclient::Agent& a);
// Loads an agent record into c.
core::Error loadInstance(apiConfig& c, const apiclient::Agent& a);

// ---- the update controller ---------------------------------------------------------------------

class supervisor;

class updateController : public program::UpdateController, public std::enable_shared_from_this<updateController> {
 public:
  // Waits until the processes being terminated are gone, or until abort closes. Called before
  // anything is installed, so an executable is never replaced under a process still dying.
  using StartFunc = std::function<void(core::Signal abort)>;
  using CompleteFunc = std::function<void(const std::vector<instanceID>&)>;

  updateController(std::map<std::string, program::ProgramPtr> programs, std::map<std::string, program::Spec> specs,
                   StartFunc start, CompleteFunc complete);
  ~updateController() override;
  updateController(const updateController&) = delete;
  updateController& operator=(const updateController&) = delete;

  bool Commit(core::Error err) override;
  bool Install(core::Error err) override;
  void UpdateRequired(bool required) override;

  // The steps. retrieve runs in a task of its own; install and finalize in the main loop.
  configTaskPtr retrieve();
  taskQueue install();
  taskQueue finalize();

  // Ends an unfinished update without installing: no program installs, a waiting retrieve
  // returns. Then waits for the program tasks.
  void abort();

 private:
  void joinTasks();

  const std::map<std::string, program::ProgramPtr> programs_;
  const std::map<std::string, program::Spec> specs_;
  const StartFunc start_;
  const CompleteFunc complete_;

  std::atomic<int> mismatchCount_{0};
  core::Chan<bool> checkGroup_;  // one entry per answered UpdateRequired
  std::vector<core::Chan<std::vector<program::SubscriberPtr>>> releaseChs_;
  core::Chan<core::Error> retrieveResultsCh_;
  core::Chan<core::Error> installResultsCh_;
  core::Signal installCh_ = core::Signal::New();
  std::atomic<bool> okToInstall_{false};
  core::Signal commitCh_ = core::Signal::New();
  std::atomic<bool> okToCommit_{false};
  core::Signal aborted_ = core::Signal::New();

  std::mutex tasksMu_;
  std::vector<core::Thread> tasks_;
};

// ---- the supervisor ----------------------------------------------------------------------------

// The shared ticker the main loop polls on. Tests may use a faster base period.
inline core::Var<std::function<std::shared_ptr<core::polytick::Ticker>()>> newPollTicker{
    [] { return core::polytick::New(std::chrono::seconds(1), core::Duration::zero()); }};

class supervisor : public Supervisor, public std::enable_shared_from_this<supervisor> {
 public:
  explicit supervisor(Options opts);
  ~supervisor() override;
  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;

  core::Result<std::shared_ptr<instance::InstanceSafe>> GetInstance(std::uint64_t hostID,
                                                                   const std::string& agentName) override;
  std::shared_ptr<instance::InstanceSafe> InstanceByPid(const std::string& agentName, int pid) override;
  std::uint64_t HostID() const override { return hostID_; }
  bool IsOsAgent(const std::string& name) const override { return osAgents_.count(name) != 0; }
  bool IsKnownAgent(const std::string& name) const override {
    return IsOsAgent(name) || std::find(agents_.begin(), agents_.end(), name) != agents_.end();
  }
  core::Error Start() override;
  core::Error Run(const std::function<void()>& started) override;
  void Stop(bool stopInstances, StopReason reason) override;
  std::pair<bool, std::optional<StopReason>> Wait() override;
  Report Status() override;
  void Reload() override { reloadCh_.TrySend(true); }
  std::chrono::steady_clock::time_point Heartbeat() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heartbeat_.load()));
  }
  void Ping() override { pingCh_.TrySend(true); }

  // ---- used by the configuration steps (main loop thread unless noted)
  // runningSum: the checksum of what an adopted process runs.
  instance::InstancePtr addInstance(const std::string& name, std::uint64_t hostID, process::ProcessPtr proc,
                                    const std::string& runningSum = "");
  instance::InstancePtr removeInstance(const std::string& name, std::uint64_t hostID);
  void manage();
  void unmanage();
  bool hasInstance(const instanceID& id);
  std::vector<instanceID> instanceIDs();

  // Notes the end of an agent-list poll for Status.
  void recordPoll(const core::Error& err);
  // In its own task: reads the agent list and evaluates it.
  configTaskPtr readAPIConfig();
  // The poll-interval hold for the "expires" seconds of an answer: 0 (no hold) for 0 or less,
  // at most MaxPollHold (cutting it is logged once).
  core::Duration pollHold(std::int64_t expires);
  // Evaluates the records of an answer; nullopt ends the chain.
  std::optional<apiConfig> evaluate(const std::vector<apiclient::Agent>& agents);
  // Keeps at most MaxInstances of the answer's instances (those running already first, then in
  // the order of the list), with a warning and, when the number left out changes, an event.
  void limitInstances(apiConfig& c, const std::vector<instanceID>& order);
  taskQueue checkConfig(const apiConfig& c);
  // Adopts the agents found running; those running another release than their program's are
  // added to restarts. The death signals of the processes it terminates.
  std::vector<core::Signal> lookupUnmanaged(std::set<instanceID>& restarts);
  // The agent processes running from the install directory with a host id that no instance
  // holds: left by an earlier daemon and not adopted (yet).
  std::vector<RunningAgent> findUnmanaged();
  core::Error checkSuperConfig(const program::Spec& s, bool restart);

  // Runs fn in a chain task owned by the main loop (on the calling thread when no thread can be
  // had).
  void spawn(std::function<void()> fn);
  // Starts the managers that could not be started (out of threads), and arms retryTimer_ with a
  // growing pause while any is still missing. Main loop thread.
  void retryManagers();

 private:
  void mainLoop(core::Signal done);
  // Start's work; the main loop on a thread of its own with spawn, else none.
  core::Error start(bool spawn);
  void shutdown(bool stopInstances);
  // Hands over to a new process of the running executable; returns when that failed.
  void reload();
  void joinTasks();

  const std::uint64_t hostID_;
  std::vector<std::string> agents_;
  std::set<std::string> osAgents_;
  const std::shared_ptr<config::SupervisorConfig> cfg_;
  const program::ConfigPtr pcfg_;
  const instance::ConfigPtr icfg_;
  CommandFunc doCommand_;
  RestartFunc doRestart_;
  std::function<core::Error()> doReload_;
  std::function<void(std::size_t, const PollReport&)> onPoll_;
  ListHookFunc beforeList_, afterList_;
  const std::shared_ptr<service::Collection> services_;
  std::shared_ptr<checksum::HashFactory> hashFactory_;

  // Set by Start, read by the main loop and its steps.
  process::ProcessPtr proc_;
  program::ProgramPtr prg_;

  // Owned by the main loop; instMu_ guards instances_ for GetInstance.
  std::mutex instMu_;
  std::map<instanceID, instance::InstancePtr> instances_;
  std::map<instanceID, program::ProgramPtr> instancePrograms_;  // for Status, beside instances_
  PollReport lastPoll_;                                         // guarded by instMu_ too
  std::map<std::string, program::ProgramPtr> programs_;
  std::shared_ptr<updateController> ctl_;  // the update of the running chain
  std::mutex tasksMu_;
  std::vector<core::Thread> tasks_;
  std::shared_ptr<core::clock::Timer> retryTimer_;  // armed while a manager waits to start
  core::Duration retryPause_{};                     // the pause of the next retry
  std::size_t instancesLeftOut_ = 0;                // of the last answer over MaxInstances

  std::atomic<bool> holdCutLogged_{false};
  // Whether a poll of this run has looked for the agents left running (adopting or ending each).
  std::atomic<bool> lookedUp_{false};

  // The supervisor's own release whose hand-off failed, tried again only after a pause that
  // doubles with each failure, from one poll interval up to an hour (main loop only). A release
  // with another checksum is tried at once.
  struct failedHandoff {
    std::string sum;
    int failures = 0;
    core::Duration retryAt{};  // on the monotonic clock
  };
  std::optional<failedHandoff> failedSuper_;

  std::mutex statusMux_;  // guards the fields below
  bool running_ = false;
  bool stopping_ = false;
  std::optional<std::pair<StopReason, bool>> stopInfo_;
  core::Chan<bool> stopCh_{1};
  core::Chan<bool> reloadCh_{1};
  core::Chan<bool> pingCh_{1};
  std::atomic<std::chrono::steady_clock::rep> heartbeat_{0};
  core::Signal doneCh_;
  core::Thread loop_;
};

// The implementation behind NewSupervisor.
std::shared_ptr<supervisor> newSupervisor(Options opts);

}  // namespace orv::supervisor
