// sampling reset|enable: sends signal 50 (reset) or 51 (enable) to a metrics agent's process.
#include "core/format.h"
#include "service/command/command.h"
#include "service/command/internal.h"

namespace orv::service::command {
namespace {

// A metrics agent other than the supervisor: orv-*-metrics, not an OS one.
bool isMetricsAgent(const std::string& agent) {
  static const std::string prefix = "orv-", suffix = "-metrics";
  // The length test comes first for two reasons. It keeps agent.size() - suffix.size() from
  // wrapping on a short name such as "orv-", and it stops prefix and suffix from sharing a hyphen:
  // "orv-metrics" has 11 characters, fewer than 4 + 8, and is refused.
  return agent.size() >= prefix.size() + suffix.size() && agent.compare(0, prefix.size(), prefix) == 0 &&
         agent.compare(agent.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         agent.find("-os-") == std::string::npos && agent != "orv-keeper";
}

}  // namespace

core::Error Sampling(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     Supervisor& sup, config::CommandConfig&) {
  const std::string prefix = core::Sprintf("%s [%s %d] %v:", "sampling", agent, host, args);
  auto fail = [&](const std::string& msg) { return core::Error::New(prefix + " " + msg); };
  if (args.size() != 1) return fail("invalid arg count");
  provider::ps::Signal sig = 0;
  if (args[0] == "reset") {
    sig = 50;
  } else if (args[0] == "enable") {
    sig = 51;
  } else {
    return fail("invalid action");
  }
  if (!isMetricsAgent(agent)) return fail("invalid agent");
  // By now the arguments and the agent name have passed, so a malformed command ends before an
  // instance is looked up. An error from here already starts with prefix; passing it through fail
  // would print the prefix twice.
  auto [target, err] = instanceProcess(prefix, host, agent, sup);
  if (err) return err;
  if (auto kerr = target.inst->Signal(target.pid, sig)) return fail(core::Sprintf("signal failed: %v", kerr));
  return {};
}

}  // namespace orv::service::command
