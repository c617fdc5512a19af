// The agent's main routine: start-up (options, single-instance lock, logging, host facts, API
// reachability, daemonizing, pid file), OS host registration, the run phase with its signal task
// and stop event, and the hand-off to a new version of the agent (both the running agent's side
// and the new process's side).
//
//   int main(int argc, char** argv) {
//     try { return agent::Main(argc, argv); } catch (...) { xnet::CatchPanic(); throw; }
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apiclient/apiclient.h"
#include "apiclient/records.h"
#include "config/config.h"
#include "core/error.h"
#include "core/loop.h"
#include "core/provider.h"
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

// Variables a running agent sets for the new version it starts.
inline constexpr const char* kParentVar = "__ORV_PARENT";
inline constexpr const char* kForegroundVar = "ORV_FOREGROUND";
inline constexpr const char* kLockDirVar = "ORV_LOCK_DIR";

// The default OS agents, the agent itself first.
const std::vector<std::string>& DefaultOsAgents();

// ---- the main routine ---------------------------------------------------------------------------

// Runs the agent: start-up, registration, run phase. Returns the exit status of a normal end;
// every other end exits the process from inside.
int Main(int argc, char** argv);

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

// Checks, in order, the token's form, the host facts, loopback TCP, the network set-up, the API
// with the token (exchanging an install token for the agent's own) and the security gateway;
// returns 0 or the status naming the first failure (1, 3, 4, 7, 8, 10; 125 for a fault).
int selfTest(const config::AppOptions& o);
// Deletes this machine's OS host from the service: 0 when deleted, else 1. Needs the process-wide
// option set and the API client in place.
int selfDelete(const config::AppOptions& o);

// What the self-test sends through its own loopback connection and expects back.
inline constexpr std::string_view kSelfTestPayload = "orv-keeper self-test";
static_assert(kSelfTestPayload.size() == 20);

// Opens a listening TCP socket on "host:port" for network "tcp", "tcp4" or "tcp6" and returns its
// descriptor, which the caller closes. A host name is resolved through xnet::LookupHost.
core::Result<int> ListenTCP(const std::string& network, const std::string& address);
inline core::Var<std::function<core::Result<int>(const std::string&, const std::string&)>> listenTCP{ListenTCP};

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

// Creates the supervisor; tests and test programs replace it.
inline core::Var<std::function<supervisor::SupervisorPtr(supervisor::Options)>> newSupervisor{
    supervisor::NewSupervisor};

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
// without them.
std::unique_ptr<SignalTask> handleSignals(supervisor::SupervisorPtr sup);

// ---- hand-off to a new version ------------------------------------------------------------------

// The child's report.
struct programSpec {
  std::string Sum;        // MD5 of the executable, lower-case hex
  std::string SumSha256;  // SHA-256 of the executable, lower-case hex
  std::string Version;
};

// The pipes between a running agent and the new version it started, seen from the parent.
struct handoffPipes {
  provider::file::FilePtr fromChild;  // read end of child->parent
  provider::file::FilePtr toChild;    // write end of parent->child
};

// "parent:PID,sum:MD5" for this process.
std::string parentVarValue();
// (started, same process) from __ORV_PARENT.
std::pair<bool, bool> startedBySupervisor();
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
// Copies a child's output pipe into the log, each line as a WARN line with the child's pid and
// the stream's name, whatever the log level. Runs in a task of its own.
void writeStream(provider::file::FilePtr reader, int pid, const std::string& name);

// The base name of a path: last element after trailing slashes are removed; "/" for slashes
// only, "." for an empty path.
std::string baseName(const std::string& path);

// Ends the process at once with a status (no clean-up).
[[noreturn]] void exitNow(int status);

}  // namespace orv::agent
