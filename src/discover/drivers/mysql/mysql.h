// The MySQL/MariaDB driver: servers found by process name, with metrics and query agents.
#pragma once

#include <string>
#include <vector>

#include "discover/drivers/rules.h"

namespace orv::discover::drivers::mysql {

// Registers the driver (first call only).
void Register();
// The agents for a server from its bindings text and host options.
core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const HostOptions& options);

}  // namespace orv::discover::drivers::mysql
