// stacktrace: asks an agent to dump its stack traces (SIGABRT), gives it a few seconds to do so,
// then kills it. Both signals go through the handle the instance manager owns, which alone reaps
// the agent and treats its end like any other exit.
#include <csignal>

#include "core/clock.h"
#include "core/format.h"
#include "service/command/command.h"
#include "service/command/internal.h"

namespace orv::service::command {
namespace {
// How long the agent has to dump its stacks before it is killed.
constexpr core::Duration kDumpWait = std::chrono::seconds(3);
}  // namespace

core::Error Stacktrace(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                       Supervisor& sup, config::CommandConfig&) {
  const std::string prefix = core::Sprintf("%s [%s %d]:", "stacktrace", agent, host);
  auto fail = [&](const std::string& msg) { return core::Error::New(prefix + " " + msg); };
  if (!args.empty()) return fail(core::Sprintf("invalid args %v", args));
  if (agent.compare(0, 4, "orv-") != 0 || agent == "orv-keeper") return fail("invalid agent");
  auto [target, err] = instanceProcess(prefix, host, agent, sup);
  if (err) return err;
  core::Error result;
  if (auto kerr = target.inst->Signal(target.pid, SIGABRT)) {
    result = fail(core::Sprintf("SIGABRT failed: %v", kerr));
  } else {
    core::clock::Sleep(kDumpWait);
  }
  // Through the same instance: if the agent ended meanwhile and was replaced, the new one is
  // left alone.
  killInstance(*target.inst, target.pid);
  return result;
}

}  // namespace orv::service::command
