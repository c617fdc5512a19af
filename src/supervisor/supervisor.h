// The supervisor: keeps the agent instances on this host equal to what the service's API asks
// for. It owns the instance table (agent name, host ID) and one program per agent name, polls the
// agent list on the shared ticker, and runs each poll as one chain of steps (read the list,
// reconcile instances, retrieve/install/commit program updates), strictly one chain at a time.
//
//   auto sup = supervisor::NewSupervisor(opts);
//   if (auto err = sup->Start()) { ... }
//   auto [stopInstances, reason] = sup->Wait();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/error.h"
#include "minisign/minisign.h"
#include "service/service.h"
#include "supervisor/instance/instance.h"

namespace orv::supervisor {

inline const core::Error ErrUnknownInstance = core::Error::Fixed("unknown instance");

// Called with (host ID, agent name) when the service has commands pending for that instance.
using CommandFunc = std::function<void(std::uint64_t, const std::string&)>;
// Called just before and just after each agent-list request.
using ListHookFunc = std::function<void()>;
// Hands over to another executable of the supervisor: (path, checksum, version, forbid restarts,
// health check) -> error. On success the running process is replaced and it does not return.
using RestartFunc = std::function<core::Error(const std::string&, const std::string&, const std::string&, bool, bool)>;

// Why the supervisor stopped: a text in practice; empty when no reason was given.
using StopReason = std::string;

struct PollReport {
  core::clock::Time at{};  // when the last agent-list poll ended; zero before the first
  std::string error;       // why it failed; empty when it succeeded
};

struct Options {
  std::uint64_t HostID = 0;
  std::vector<std::string> OsAgents;
  std::vector<std::string> OtherAgents;
  std::string Checksum = "sha256";  // "md5" or "sha256"
  std::shared_ptr<config::SupervisorConfig> Config;
  // The keys every program installed must be signed by; null: checksums alone.
  minisign::KeysPtr ReleaseKeys;
  CommandFunc OnCommand;     // absent: no-op
  ListHookFunc BeforeList;   // absent: no call
  ListHookFunc AfterList;    // absent: no call
  RestartFunc Restart;
  // Hands over to a new process of the running executable (a reload); returns only when that
  // failed. Absent: a reload request fails with "no reload function".
  std::function<core::Error()> Reload;
  // Called on the main loop's thread when a poll's chain has ended, with the number of instances
  // and the poll's outcome. Absent: no call.
  std::function<void(std::size_t, const PollReport&)> OnPoll;
  std::shared_ptr<service::Collection> Services;
};

// What an operator sees of the supervisor.
struct InstanceReport {
  std::string agent;
  std::uint64_t host = 0;
  std::string version, checksum;  // the release the agent's program is set to; empty before one is
  instance::State state;
};
struct Report {
  PollReport lastPoll;
  std::vector<InstanceReport> instances;  // by agent name, then host
};

class Supervisor {
 public:
  // The last poll and every instance with its state.
  virtual Report Status() = 0;
  virtual ~Supervisor() = default;
  // The instance, or ErrUnknownInstance.
  virtual core::Result<std::shared_ptr<instance::InstanceSafe>> GetInstance(std::uint64_t hostID,
                                                                           const std::string& agentName) = 0;
  // The managed instance of agentName whose running process is pid; null when there is none.
  virtual std::shared_ptr<instance::InstanceSafe> InstanceByPid(const std::string& agentName, int pid) {
    (void)agentName;
    (void)pid;
    return nullptr;
  }
  virtual std::uint64_t HostID() const = 0;
  // Whether the name is the supervisor's own program name or one of the OS agents.
  virtual bool IsOsAgent(const std::string& name) const = 0;
  // Whether the name is one of the agent programs this supervisor runs: its own program name,
  // the OS agents and the other agents it was given.
  virtual bool IsKnownAgent(const std::string& name) const = 0;
  // Starts the services and the main loop; success when already running.
  virtual core::Error Start() = 0;
  // Starts the services, calls started, and runs the main loop on the calling thread until it
  // stops. The default starts and waits.
  virtual core::Error Run(const std::function<void()>& started) {
    if (auto err = Start()) return err;
    if (started) started();
    Wait();
    return {};
  }
  // Asks the main loop to stop, with or without the instances. Never blocks; ignored when not
  // running or already stopping.
  virtual void Stop(bool stopInstances, StopReason reason) = 0;
  // Waits until stopped; (what Stop was given) or (false, nullopt) when there is none. Returns at
  // once before the first Start.
  virtual std::pair<bool, std::optional<StopReason>> Wait() = 0;
  // Asks the main loop to hand over to a new process of its own executable once no poll is
  // running: services stopped and agents released for the new process to adopt, then the Reload
  // function; when that returns (it failed) the agents and services are taken back. Never blocks;
  // a request while one is pending counts once.
  virtual void Reload() {}
  // When the main loop last went round (monotonic clock); the epoch before it first did.
  virtual std::chrono::steady_clock::time_point Heartbeat() const { return {}; }
  // Wakes the main loop once, so that a live loop renews its heartbeat. Never blocks.
  virtual void Ping() {}
};

using SupervisorPtr = std::shared_ptr<Supervisor>;

// An agent process running from the install directory as one of the supervisor's agents, with
// the host id of its --host-id= argument.
struct RunningAgent {
  process::ProcessPtr proc;
  std::string name;
  std::uint64_t host = 0;
};
// Every such process, adopted by a supervisor or not (processes without a host id are skipped).
std::vector<RunningAgent> FindRunningAgents(const std::string& installDir, const std::vector<std::string>& agents);

// Builds a supervisor (not started). An unknown checksum algorithm is a programming error that
// ends the program with "application error: unknown checksum type".
SupervisorPtr NewSupervisor(Options opts);

}  // namespace orv::supervisor
