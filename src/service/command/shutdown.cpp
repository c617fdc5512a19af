// shutdown [STOP-INSTANCES]: stops the supervising agent, by default together with its instances.
#include "core/format.h"
#include "service/command/command.h"

namespace orv::service::command {
namespace {

constexpr const char* kShutdown = "shutdown";

// Matches whole strings in the listed spellings: "tRUE", "yes" and an empty string give nullopt,
// which the caller must keep apart from false.
std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

core::Error Shutdown(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     Supervisor& sup, config::CommandConfig& cfg) {
  if (args.size() > 1) return core::Errorf("invalid number of arguments for %s", kShutdown);
  // Both parts must match: the supervisor's name with another host's id is refused too, and so is
  // another agent on this host.
  if (agent != cfg.AppName() || host != sup.HostID())
    return core::Errorf("%s valid only for the supervisor", kShutdown);
  // Without an argument the instances stop too; "0" or "false" turns that off, while an unreadable
  // argument returns an error before Stop is called.
  bool stopInstances = true;
  if (!args.empty()) {
    auto v = parseBool(args[0]);
    if (!v) return core::Errorf("wrong argument for %s: %s", kShutdown, args[0]);
    stopInstances = *v;
  }
  sup.Stop(stopInstances, "requested from API");
  return {};
}

}  // namespace orv::service::command
