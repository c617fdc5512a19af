/*
 * Turns a server's query-capture choice into its agent list and registers that rule for found
 * processes. Register hands HostAgents over as a callback, so a choice added to captureChoices
 * also needs a branch in HostAgents, or it ends in BadQueryCapture.
 */
#include "discover/drivers/mongo/mongo.h"

#include "discover/drivers/driver.h"

namespace orv::discover::drivers::mongo {

core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const HostOptions& options) {
  auto [choice, err] = QueryCapture(options);
  if (err) return {{}, err};
  if (choice == "sniff") {
    return {{{"orv-mongo-metrics", {{"binding", binding}}}, {"orv-mongo-query", {{"binding", binding}}}}, {}};
  }
  // These choices need no query agent: "top" yields orv-mongo-metrics alone, with enable-offhost
  // set to "top".
  if (choice == "top" || choice == "profiler" || choice == "slow-log") {
    return {{{"orv-mongo-metrics", {{"binding", binding}, {"enable-offhost", choice}}}}, {}};
  }
  return {{}, BadQueryCapture(choice)};
}

void Register() {
  RegisterFinderDriver(
      {.name = "mongo",
       .product = "MongoDB",
       .procNames = {"mongod", "mongos"},
       .agents = {"orv-mongo-metrics", "orv-mongo-query"},
       .hostAgents = HostAgents,
       .captureChoices = {{"sniff", 1}, {"top", 2}, {"slow-log", 3}, {"profiler", 4}},
       .captureDefault = "sniff",
       .captureUsage = "Default to 'sniff', 'top', 'profiler' or 'slow-log' to capture MongoDB queries"});
}

}  // namespace orv::discover::drivers::mongo
