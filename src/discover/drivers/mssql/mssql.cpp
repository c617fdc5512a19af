/*
 * Offers a single query-capture choice and maps it to one metrics agent; CaptureChoice and
 * HostAgents must agree on its spelling.
 */
#include "discover/drivers/mssql/mssql.h"

namespace orv::discover::drivers::mssql {

optionset::StringChoose CaptureChoice() { return optionset::StringChoose({{"query-cache", 1}}, "query-cache"); }

core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const HostOptions& options) {
  auto [choice, err] = QueryCapture(options);
  if (err) return {{}, err};
  if (choice == "query-cache") {
    return {{{"orv-mssql-metrics", {{"binding", binding}, {"enable-offhost", "query-cache"}}}}, {}};
  }
  // A choice other than "query-cache" gives an empty list and an error.
  return {{}, BadQueryCapture(choice)};
}

}  // namespace orv::discover::drivers::mssql
