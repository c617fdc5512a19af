/*
 * Registers eight discovery drivers through one function, so a program fills the registry with a
 * single call.
 */
#include "discover/all/all.h"

#include "discover/drivers/es/es.h"
#include "discover/drivers/manual/manual.h"
#include "discover/drivers/mongo/mongo.h"
#include "discover/drivers/mysql/mysql.h"
#include "discover/drivers/pgsql/pgsql.h"
#include "discover/drivers/rds/rds.h"
#include "discover/drivers/redis/redis.h"
#include "discover/drivers/vitess/vitess.h"

namespace orv::discover::all {

using namespace ::orv::discover::drivers;  // NOLINT: the drivers are listed by their short names

// The order of the calls does not decide the order of a discovery round, because the registry
// keeps its drivers sorted by name.
void RegisterAll() {
  mysql::Register();
  pgsql::Register();
  mongo::Register();
  es::Register();
  redis::Register();
  vitess::Register();
  manual::Register();
  rds::Register();
}

}  // namespace orv::discover::all
