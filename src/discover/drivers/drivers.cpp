/*
 * Registers the mysql, pgsql and mongo drivers in one call; other drivers need their own Register
 * call.
 */
#include "discover/drivers/drivers.h"

#include "discover/drivers/mongo/mongo.h"
#include "discover/drivers/mysql/mysql.h"
#include "discover/drivers/pgsql/pgsql.h"

namespace orv::discover::drivers {

void RegisterAll() {
  mysql::Register();
  pgsql::Register();
  mongo::Register();
}

}  // namespace orv::discover::drivers
