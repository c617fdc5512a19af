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
//   cmds->SetSupervisor(sup);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/provider.h"
#include "service/service.h"
#include "supervisor/supervisor.h"

namespace orv::service::command {

// Capacity of the notification queue.
inline constexpr std::size_t kQueueSize = 10;

class CommandService : public Service {
 public:
  // Queues a notification without waiting; dropped with a warning when the queue is full.
  virtual void Notify(std::uint64_t hostID, const std::string& agent) = 0;
  // The supervisor whose instances the commands look up; set once it exists, before Start. Held
  // weakly: the supervisor owns the service set that holds this service.
  virtual void SetSupervisor(supervisor::SupervisorPtr sup) = 0;
};

// A command: (host ID, agent name, arguments after the command's name, supervisor, options) ->
// error or nothing.
using Func = std::function<core::Error(std::uint64_t, const std::string&, const std::vector<std::string>&,
                                       supervisor::Supervisor&, config::CommandConfig&)>;

// The command table: name -> command.
const std::map<std::string, Func>& Commands();

// The five commands.
core::Error Fetchlog(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     supervisor::Supervisor& sup, config::CommandConfig& cfg);
core::Error Killproc(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     supervisor::Supervisor& sup, config::CommandConfig& cfg);
core::Error Sampling(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     supervisor::Supervisor& sup, config::CommandConfig& cfg);
core::Error Shutdown(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     supervisor::Supervisor& sup, config::CommandConfig& cfg);
core::Error Stacktrace(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                       supervisor::Supervisor& sup, config::CommandConfig& cfg);

// Builds the service (not started).
std::shared_ptr<CommandService> NewCommandSvc(std::shared_ptr<config::CommandConfig> cfg);
inline core::Var<std::function<std::shared_ptr<CommandService>(std::shared_ptr<config::CommandConfig>)>> newCommandSvc{
    NewCommandSvc};

}  // namespace orv::service::command
