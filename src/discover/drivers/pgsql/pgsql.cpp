/*
 * Supplies the PostgreSQL agent rule and registers it with a process filter. The RDS driver takes
 * HostAgents as a plain function pointer, so its signature must stay the same as the other rules'.
 */
#include "discover/drivers/pgsql/pgsql.h"

#include "discover/drivers/driver.h"

namespace orv::discover::drivers::pgsql {

core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const HostOptions& options) {
  return SQLRule(binding, options, "orv-pgsql-metrics", "orv-pgsql-query", "enable-stat-stmts");
}

void Register() {
  // The ppname check is an exact comparison on the parent's name: "systemd" gives true, "postgres"
  // gives false.
  RegisterFinderDriver({.name = "pgsql",
                        .product = "PostgreSQL",
                        .procNames = {"postgres", "postmaster", "pgbouncer", "edb-postgres", "edb-postmaster"},
                        // The server's workers are children of the process named "postgres".
                        .validators = {.ppname = [](const std::string& parent) { return parent != "postgres"; }},
                        .agents = {"orv-pgsql-metrics", "orv-pgsql-query"},
                        .hostAgents = HostAgents,
                        .captureChoices = {{"sniff", 1}, {"poll", 2}, {"slow-log", 3}},
                        .captureDefault = "sniff",
                        .captureUsage = "Default to 'sniff' or 'poll' or 'slow-log' to capture PostgreSQL queries"});
}

}  // namespace orv::discover::drivers::pgsql
