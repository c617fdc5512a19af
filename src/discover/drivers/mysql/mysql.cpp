/*
 * Supplies the MySQL agent rule, which the process finder gets through Register and the RDS driver
 * calls directly for its MySQL, Aurora and MariaDB engines.
 */
#include "discover/drivers/mysql/mysql.h"

#include "discover/drivers/driver.h"

namespace orv::discover::drivers::mysql {

core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const HostOptions& options) {
  // The choice is resolved inside SQLRule; only the two agent names and the perf-schema option
  // name are specific to MySQL.
  return SQLRule(binding, options, "orv-mysql-metrics", "orv-mysql-query", "enable-perf-schema");
}

void Register() {
  RegisterFinderDriver({.name = "mysql",
                        .product = "MySQL",
                        .procNames = {"mysqld", "mariadbd"},
                        .agents = {"orv-mysql-metrics", "orv-mysql-query"},
                        .hostAgents = HostAgents,
                        .captureChoices = {{"sniff", 1}, {"poll", 2}, {"slow-log", 3}},
                        .captureDefault = "sniff",
                        .captureUsage = "Default to 'sniff', 'poll' or 'slow-log' to capture MySQL queries"});
}

}  // namespace orv::discover::drivers::mysql
