// The SQL Server agent rule, used for hosts named by the user or found in the cloud; no process
// driver exists for it.
#pragma once

#include <string>
#include <vector>

#include "discover/drivers/rules.h"
#include "optionset/optionset.h"

namespace orv::discover::drivers::mssql {

// The rule's one query-capture choice, "query-cache", as an option value.
optionset::StringChoose CaptureChoice();
// "query-cache" gives orv-mssql-metrics with off-host query capture.
core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const HostOptions& options);

}  // namespace orv::discover::drivers::mssql
