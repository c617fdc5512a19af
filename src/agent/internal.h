// For the agent module's own files and its tests only: the pieces of the main routine (start-up,
// pid file, runtime tuning, one-shot modes, OS host registration, run phase, hand-off) and the
// state and helpers they share. What the module offers to others is in agent.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "apiclient/apiclient.h"
#include "apiclient/records.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/loop.h"
#include "minisign/minisign.h"
#include "provider/file/file.h"
#include "provider/ps/ps.h"
#include "supervisor/supervisor.h"
#include "sys/host.h"

namespace orv::agent {

// Returned by the OS host operations when the service has switched this agent off.
inline const core::Error ErrUnauthorized = core::Error::Fixed("unauthorized");

// The environment variable through which agent programs receive the runtime tuning entries, and
// the entries added at start-up (return freed memory at once; no asynchronous pre-emption).
inline constexpr const char* kRuntimeTuningVar = "ORV_RUNTIME_TUNING";
inline constexpr const char* kTuneReleaseMemory = "release_memory=eager";
inline constexpr const char* kTuneAsyncPreempt = "async_preempt=off";

// Variables a running agent sets for the new version it starts, besides kParentVar.
inline constexpr const char* kForegroundVar = "ORV_FOREGROUND";
inline constexpr const char* kLockDirVar = "ORV_LOCK_DIR";

// The default OS agents, the agent itself first.
const std::vector<std::string>& DefaultOsAgents();

// ---- start-up -----------------------------------------------------------------------------------

// The process-wide option set: defaults only until start-up has parsed the options.
std::shared_ptr<config::AppOptions> Opts();
void SetOpts(std::shared_ptr<config::AppOptions> o);

// Start-up pieces.
core::Error logInit();
core::Error writePidfile();
core::Error writeCustomPidfile(int pid);
void removePidfile();
// The pid file's path: pid-dir/AppName.pid.
std::string pidfilePath();

// Appends entries to a comma-separated list: blanks around entries trimmed, empty entries
// dropped, duplicates dropped keeping the first.
std::string mergeTuningList(const std::string& current, const std::vector<std::string>& add);
// Adds the two runtime tuning entries to the agent's own environment.
void tuneRuntime();

// Keeps the agent's own threads on one processor; processes it starts get the processor set the
// agent had before (restored in every child right after fork).
void limitToOneProcessor();

// ---- one-shot modes -----------------------------------------------------------------------------

// Deletes this machine's OS host from the service: 0 when deleted, else 1. Needs the process-wide
// option set and the API client in place.
int selfDelete(const config::AppOptions& o);

// What the self-test sends through its own loopback connection and expects back.
inline constexpr std::string_view kSelfTestPayload = "orv-keeper self-test";
static_assert(kSelfTestPayload.size() == 20);

// ---- OS host registration -----------------------------------------------------------------------

// Whether an answer says that the service has deactivated this agent.
bool deactivated(const apiclient::ApiResponsePtr& resp);

core::Result<std::optional<apiclient::Host>> lookup(const std::string& uuid);
core::Result<std::optional<apiclient::Host>> lookupOsHost(const sys::OsHostInfo& facts);
core::Result<apiclient::Host> registerOsHost(const sys::OsHostInfo& facts);
core::Error registerOsAgents(std::uint64_t hostID);
void applyAPIOptions(std::uint64_t hostID);
void reportConfig(std::uint64_t hostID);

// ---- run phase ----------------------------------------------------------------------------------

// The text of the stop event.
std::string stopEventText(bool instancesStopped, const std::optional<std::string>& reason);
void sendStopEvent(std::uint64_t hostID, bool instancesStopped, const std::optional<std::string>& reason);
// Sends the events of the supervision layer (an agent in a restart loop) through the queued
// event sender; until this is called they are only logged.
void bindEventSenders();
// The signal task: the signal pipe, watched by the event loop, which stops the supervisor.
// Destroying it ends the watch (signals that come later wait in the pipe).
class SignalTask {
 public:
  SignalTask() = default;
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  friend std::unique_ptr<SignalTask> handleSignals(supervisor::SupervisorPtr sup);
  core::loop::Id watch_ = 0;
};
// Starts the signal task: SIGTERM stops the supervisor with its agents, SIGINT and SIGQUIT
// without them, SIGHUP reloads (the supervisor hands over to a new process of its executable);
// the signals of ignoredSignals() are logged and otherwise ignored.
std::unique_ptr<SignalTask> handleSignals(supervisor::SupervisorPtr sup);
// The signals that would end the daemon by default and mean nothing to it.
std::vector<int> ignoredSignals();
// From the start of the process: SIGHUP no longer ends it; the signal task carries it out once it
// runs.
void catchReloadEarly();
// From the moment the daemon holds its lock until the signal task runs: SIGTERM ends the agents
// an earlier daemon left running (agents: the names it runs besides its own), then the daemon,
// by the signal, as it would have ended without this.
void catchStopEarly(std::vector<std::string> agents);

// ---- the service manager ------------------------------------------------------------------------

// Sends one message to the service manager when one runs the daemon (sys/notify.h); a failure is
// logged once.
void notifyManager(const std::string& state);
// STATUS= with the text on one line.
void notifyStatus(const std::string& text);
// "supervising N agents, last poll hh:mm:ss" (with " failed: why" after a failed poll).
std::string runningStatus(std::size_t instances, const supervisor::PollReport& poll);
// The supervisor's reload: hands over to a new process of the running executable, verified by its
// checksum and version. Returns only on failure, which it also reports to the manager.
core::Error reloadSelf();

// Sends WATCHDOG=1 every half interval while both the event loop (which runs the check) and the
// supervisor's main loop (its heartbeat) go round; destroying it ends the checks.
class WatchdogTask {
 public:
  static std::unique_ptr<WatchdogTask> Start(supervisor::SupervisorPtr sup, core::Duration interval);
  ~WatchdogTask();
  WatchdogTask(const WatchdogTask&) = delete;
  WatchdogTask& operator=(const WatchdogTask&) = delete;

  // The check: the main loop went round within the period, or within two periods (then it is
  // pinged, so that a live but idle loop goes round before the next check).
  static bool mainLoopAlive(supervisor::Supervisor& sup, std::chrono::steady_clock::time_point now,
                            std::chrono::steady_clock::duration period);

 private:
  struct State {
    std::mutex mu;
    bool stopped = false;
    core::loop::Id timer = 0;
    supervisor::SupervisorPtr sup;
    std::chrono::steady_clock::duration period{};
  };
  WatchdogTask() = default;
  static void schedule(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---- hand-off to a new version ------------------------------------------------------------------

// The pipes between a running agent and the new version it started, seen from the parent.
struct handoffPipes {
  provider::file::FilePtr fromChild;  // read end of child->parent
  provider::file::FilePtr toChild;    // write end of parent->child
};

// "parent:PID,sum:MD5" for this process.
std::string parentVarValue();
provider::file::FilePtr lockFromParent();
std::pair<provider::file::FilePtr, provider::file::FilePtr> streamsFromParent();
void syncWithParent();

core::Error restart(const std::string& path, const std::string& sum, const std::string& version, bool forbid,
                    bool health);
core::Error newSuper(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& sum, const std::string& version,
                     bool healthCheckOnly, bool detached);
core::Error syncWithChild(const provider::ps::ProcessPtr& child, const std::string& sum, const std::string& version,
                          const handoffPipes& pipes, bool healthCheckOnly);
// What ends the copiers of one child's output before their streams end (a process the child left
// behind may hold the pipes for ever): Stop, after which they copy only what is readable at once
// (64 KiB at most), or the deadline.
class streamBound {
 public:
  explicit streamBound(core::Duration limit);
  ~streamBound();
  streamBound(const streamBound&) = delete;
  streamBound& operator=(const streamBound&) = delete;
  void Stop();
  // Turns readable once stopped.
  int fd() const { return fds_[0]; }
  const std::chrono::steady_clock::time_point deadline;

 private:
  std::mutex mu_;
  int fds_[2] = {-1, -1};
};

// Copies a child's output pipe into the log, each line as a WARN line with the child's pid and
// the stream's name, whatever the log level. Runs in a task of its own, until the stream ends or
// bound (when given) ends it.
void writeStream(provider::file::FilePtr reader, int pid, const std::string& name,
                 std::shared_ptr<streamBound> bound = nullptr);

// The base name of a path: last element after trailing slashes are removed; "/" for slashes
// only, "." for an empty path.
std::string baseName(const std::string& path);

}  // namespace orv::agent

namespace orv::agent {
class StatusServer;
}  // namespace orv::agent

namespace orv::agent::detail {

// The status socket of this process, once it holds the lock; null before, or when it has none.
std::unique_ptr<StatusServer>& statusServer();

// The open single-instance lock file (descriptor 3 once start-up has taken or inherited it).
provider::file::FilePtr& lockFile();

// Copies the two output readers into the log at WARN with the prefixes "(stdout)" and "(stderr)",
// keeping the readers themselves open for the life of the process (a new image of the agent
// inherits their descriptors).
void copyOutputStreams(const provider::file::ReaderPtr& out, const provider::file::ReaderPtr& err);

// Gives threads and processes started from here on the processor set the agent had before it
// limited itself (before the process image is replaced).
void restoreProcessorSet();

// Writes to the start-up message stream (standard error as it was when the process started, or
// nowhere under `silent`). On the journal's stream each line gets the priority's "<N>" prefix.
void startupWrite(const std::string& text, int priority = 3);

// Registers every discovery driver and has their options added to the option set; before the
// options are parsed.
void registerDrivers();

// The drivers in use and their agents, sorted: the supervisor's other agents, and for the log the
// drivers in use and every known agent (the agent's own three first).
struct DriverLists {
  std::vector<std::string> otherAgents;
  std::vector<std::string> drivers;
  std::vector<std::string> knownAgents;
};
// Applies use-drivers (when not empty: only the listed drivers that exist stay enabled); the
// agents of the drivers then in use, sorted.
std::vector<std::string> driverAgents(const std::vector<std::string>& useDrivers);
// The same, and logs the two lists.
DriverLists setupDrivers(const std::vector<std::string>& useDrivers);

// The listing modes: every registered driver, or every known agent but this one, sorted, one a
// line on standard output.
void showAllDrivers();
void showAllAgents();

// When this process image started (the uptime the status socket reports).
core::clock::Time& startedAt();

// The keys of release-keys, read at start-up; null when the option is not set.
minisign::KeysPtr& releaseKeys();

// The run phase; returns the exit status of a normal end.
// hostName is the OS host's name in the service (the child hosts discovery finds are named after
// it), which the service may have changed from the local host name.
int runPhase(const sys::OsHostInfo& facts, std::uint64_t hostID, const std::string& hostName);

}  // namespace orv::agent::detail
