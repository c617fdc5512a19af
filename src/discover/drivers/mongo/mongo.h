// The MongoDB driver: mongod and mongos servers found by process name.
#pragma once

#include <string>
#include <vector>

#include "discover/drivers/rules.h"

namespace orv::discover::drivers::mongo {

// Registers the driver (first call only).
void Register();
// The agents for a server from its bindings text and host options.
core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const HostOptions& options);

}  // namespace orv::discover::drivers::mongo
