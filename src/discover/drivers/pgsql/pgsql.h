// The PostgreSQL driver: servers (and pgbouncer) found by process name; worker processes, children
// of a "postgres" process, are left out.
#pragma once

#include <string>
#include <vector>

#include "discover/drivers/rules.h"

namespace orv::discover::drivers::pgsql {

// Registers the driver (first call only).
void Register();
// The agents for a server from its bindings text and host options.
core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const HostOptions& options);

}  // namespace orv::discover::drivers::pgsql
