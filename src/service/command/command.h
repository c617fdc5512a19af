// The command service: runs the commands the service queues for an agent instance on this host
// (the supervising agent included) and reports each result back.
//
// The supervisor calls Notify with (host, agent) when its agent list says that instance has
// commands pending; Notify only queues the notification (10 at most, more are dropped with a
// warning) and never blocks. One loop thread takes the notifications in order, fetches the
// instance's commands from the API, runs each and reports its result: the empty text on success,
// the error text on failure, "unknown command" for a name not in the table. A blank command line
// is logged and not reported.
//
//   auto cmds = service::command::newCommandSvc.Get()(opts);
//   set.Add(cmds);
//   opts.OnCommand = [cmds](std::uint64_t h, const std::string& a) { cmds->Notify(h, a); };
//   auto sup = supervisor::NewSupervisor(opts);
//   cmds->SetSupervisor(view);  // a command::Supervisor over sup, kept alive by the caller
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/provider.h"
#include "service/service.h"

namespace orv::service::command {

// Capacity of the notification queue.
inline constexpr std::size_t kQueueSize = 10;

// An agent instance as the commands see it.
class Instance {
 public:
  virtual ~Instance() = default;
  // The process ID of the running agent, 0 when none runs.
  virtual core::Result<int> Pid() = 0;
  // Sends sig to the running agent when it is still pid, through the handle its manager owns
  // (which alone reaps it); ESRCH when pid is no longer the agent or has ended.
  virtual core::Error Signal(int pid, int sig) = 0;
};

// What the commands ask of the supervisor; the run phase gives a view of the supervisor.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // The instance of agentName for hostID, or the supervisor's error for an unknown one.
  virtual core::Result<std::shared_ptr<Instance>> GetInstance(std::uint64_t hostID, const std::string& agentName) = 0;
  // The OS host's ID.
  virtual std::uint64_t HostID() const = 0;
  // The supervisor's own program name or one of the OS agents.
  virtual bool IsOsAgent(const std::string& name) const = 0;
  // One of the agent programs the supervisor runs.
  virtual bool IsKnownAgent(const std::string& name) const = 0;
  // The managed instance of agentName whose running process is pid; null when there is none.
  virtual std::shared_ptr<Instance> InstanceByPid(const std::string& agentName, int pid) = 0;
  // Asks the supervisor to stop, with or without the instances; never blocks.
  virtual void Stop(bool stopInstances, const std::string& reason) = 0;
};
using SupervisorPtr = std::shared_ptr<Supervisor>;

// A command the service ran, as an operator sees it.
struct CommandRecord {
  core::clock::Time at{};
  std::uint64_t host = 0;
  std::string agent;
  std::string command;  // the command's name only (its arguments are the service's)
  std::string result;   // empty when it succeeded
};
// How many of the latest commands History keeps.
inline constexpr std::size_t kHistorySize = 20;

class CommandService : public Service {
 public:
  // The latest commands run (oldest first, at most kHistorySize) and how many ran in all.
  virtual std::pair<std::vector<CommandRecord>, std::uint64_t> History() = 0;
  // Queues a notification without waiting; dropped with a warning when the queue is full.
  virtual void Notify(std::uint64_t hostID, const std::string& agent) = 0;
  // The supervisor whose instances the commands look up; set once it exists, before Start. Held
  // weakly: the caller keeps it alive while the service runs.
  virtual void SetSupervisor(SupervisorPtr sup) = 0;
};

// A command: (host ID, agent name, arguments after the command's name, supervisor, options) ->
// error or nothing.
using Func = std::function<core::Error(std::uint64_t, const std::string&, const std::vector<std::string>&,
                                       Supervisor&, config::CommandConfig&)>;

// What a command returns when it succeeded with something to say (a log upload that was cut
// short): the text becomes the command's result, as an error's text does, but it counts as a
// success.
class Notice : public core::ErrorRep {
 public:
  explicit Notice(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// The command table: name -> command.
const std::map<std::string, Func>& Commands();

// The most of a log that one fetchlog sends: the last 64 MiB.
inline core::Var<std::uint64_t> FetchlogMaxBytes{std::uint64_t{64} << 20};

// The five commands.
core::Error Fetchlog(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     Supervisor& sup, config::CommandConfig& cfg);
core::Error Killproc(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     Supervisor& sup, config::CommandConfig& cfg);
core::Error Sampling(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     Supervisor& sup, config::CommandConfig& cfg);
core::Error Shutdown(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     Supervisor& sup, config::CommandConfig& cfg);
core::Error Stacktrace(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                       Supervisor& sup, config::CommandConfig& cfg);

// Builds the service (not started).
std::shared_ptr<CommandService> NewCommandSvc(std::shared_ptr<config::CommandConfig> cfg);
inline core::Var<std::function<std::shared_ptr<CommandService>(std::shared_ptr<config::CommandConfig>)>> newCommandSvc{
    NewCommandSvc};

}  // namespace orv::service::command
