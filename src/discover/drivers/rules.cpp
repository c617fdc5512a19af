/*
 * Turns a host's options into the agents to run: the query-capture choice is looked up first, a
 * missing one ends the call with an error, and a known choice selects its own agent list. SQLRule
 * logs the choice before it is checked, so a refused value also shows in the debug log. No state
 * is kept between calls.
 */
#include "discover/drivers/rules.h"

#include "core/format.h"
#include "log/log.h"

namespace orv::discover::drivers {

core::Result<std::string> QueryCaptureQuiet(const HostOptions& options) {
  auto it = options.find("query-capture");
  // Absence is the sole error here; an empty value is returned as it is and later refused by
  // SQLRule as a bad choice.
  if (it == options.end()) return {"", core::Error::New("missing option query-capture")};
  return {it->second, {}};
}

void LogQueryCapture(const std::string& choice) { log::Debugf("query capture set to %s", choice); }

core::Result<std::string> QueryCapture(const HostOptions& options) {
  auto r = QueryCaptureQuiet(options);
  if (!r.second) LogQueryCapture(r.first);
  return r;
}

core::Error BadQueryCapture(const std::string& choice) { return core::Errorf("bad query capture '%s'", choice); }

}  // namespace orv::discover::drivers

namespace orv::discover::drivers {

core::Result<std::vector<Agent>> SQLRule(const std::string& binding, const HostOptions& options,
                                         const std::string& metricsAgent, const std::string& queryAgent,
                                         const std::string& pollKey) {
  auto [choice, err] = QueryCapture(options);
  if (err) return {{}, err};
  if (choice == "sniff") {
    return {{{metricsAgent, {{"binding", binding}}}, {queryAgent, {{"binding", binding}}}}, {}};
  }
  if (choice == "poll") return {{{metricsAgent, {{"binding", binding}, {pollKey, "true"}}}}, {}};
  if (choice == "slow-log") {
    auto it = options.find("log-source");
    // An option that is present but empty is passed on as empty.
    std::string source = it == options.end() ? "local" : it->second;
    return {{{metricsAgent, {{"binding", binding}, {pollKey, "false"}, {"slow-log-source", source}}}}, {}};
  }
  return {{}, BadQueryCapture(choice)};
}

}  // namespace orv::discover::drivers
