// What every agent rule of the database drivers shares: reading the query-capture choice of a
// host and refusing one the rule does not know.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "discover/discover.h"

namespace orv::discover::drivers {

using HostOptions = std::map<std::string, std::string>;

// The host's "query-capture" option, logged at debug level; "missing option query-capture" when
// the host has none.
core::Result<std::string> QueryCapture(const HostOptions& options);
// Reads "query-capture" without logging it (for rules that log only after checks of their own).
core::Result<std::string> QueryCaptureQuiet(const HostOptions& options);
// Logs the choice at debug level.
void LogQueryCapture(const std::string& choice);
// "bad query capture 'xyz'".
core::Error BadQueryCapture(const std::string& choice);

}  // namespace orv::discover::drivers

namespace orv::discover::drivers {

// The rule of the SQL servers: "sniff" gives the metrics and the query agent, "poll" the metrics
// agent with pollKey "true", "slow-log" the metrics agent with pollKey "false" and the slow-log
// source of the host ("log-source", "local" when absent).
core::Result<std::vector<discover::Agent>> SQLRule(const std::string& binding, const HostOptions& options,
                                                   const std::string& metricsAgent, const std::string& queryAgent,
                                                   const std::string& pollKey);

}  // namespace orv::discover::drivers
