#include "discover/all/all.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discover/discover.h"
#include "discover/drivers/driver.h"
#include "discover/drivers/mongo/mongo.h"
#include "discover/drivers/mssql/mssql.h"
#include "discover/drivers/mysql/mysql.h"
#include "discover/drivers/pgsql/pgsql.h"
#include "testutil/testutil.h"

namespace orv::discover::all {

using namespace ::orv::discover::drivers;  // NOLINT: the drivers are listed by their short names
namespace {

using ::testing::HasSubstr;
using Opts = std::map<std::string, std::string>;

// One row of the table: a rule is called with the shared binding and these options, and must give
// exactly these agents in this order.
struct RuleCase {
  std::string name;
  std::function<core::Result<std::vector<Agent>>(const std::string&, const HostOptions&)> rule;
  HostOptions options;
  std::vector<Agent> want;
  // Empty means the rule must succeed; otherwise the full error text must match.
  std::string err{};
};

TEST(AgentRulesTest, EveryChoiceOfTheSQLMongoAndSQLServerRules) {
  const std::string b = "127.0.0.1:3306";
  // The mssql rules can sit in this table although RegisterAll does not register that driver,
  // since a rule is a plain function that needs no registry entry.
  const std::vector<RuleCase> cases = {
      {"mysql sniff", mysql::HostAgents, {{"query-capture", "sniff"}},
       {{"orv-mysql-metrics", {{"binding", b}}}, {"orv-mysql-query", {{"binding", b}}}}},
      {"mysql poll", mysql::HostAgents, {{"query-capture", "poll"}},
       {{"orv-mysql-metrics", {{"binding", b}, {"enable-perf-schema", "true"}}}}},
      {"mysql slow-log, local", mysql::HostAgents, {{"query-capture", "slow-log"}},
       {{"orv-mysql-metrics", {{"binding", b}, {"enable-perf-schema", "false"}, {"slow-log-source", "local"}}}}},
      {"mysql slow-log, given source", mysql::HostAgents, {{"query-capture", "slow-log"}, {"log-source", "rds"}},
       {{"orv-mysql-metrics", {{"binding", b}, {"enable-perf-schema", "false"}, {"slow-log-source", "rds"}}}}},
      {"mysql missing", mysql::HostAgents, {}, {}, "missing option query-capture"},
      {"mysql unknown", mysql::HostAgents, {{"query-capture", "xyz"}}, {}, "bad query capture 'xyz'"},
      {"pgsql sniff", pgsql::HostAgents, {{"query-capture", "sniff"}},
       {{"orv-pgsql-metrics", {{"binding", b}}}, {"orv-pgsql-query", {{"binding", b}}}}},
      {"pgsql poll", pgsql::HostAgents, {{"query-capture", "poll"}},
       {{"orv-pgsql-metrics", {{"binding", b}, {"enable-stat-stmts", "true"}}}}},
      {"pgsql slow-log", pgsql::HostAgents, {{"query-capture", "slow-log"}},
       {{"orv-pgsql-metrics", {{"binding", b}, {"enable-stat-stmts", "false"}, {"slow-log-source", "local"}}}}},
      {"pgsql top is not a choice", pgsql::HostAgents, {{"query-capture", "top"}}, {}, "bad query capture 'top'"},
      {"mongo sniff", mongo::HostAgents, {{"query-capture", "sniff"}},
       {{"orv-mongo-metrics", {{"binding", b}}}, {"orv-mongo-query", {{"binding", b}}}}},
      {"mongo top", mongo::HostAgents, {{"query-capture", "top"}},
       {{"orv-mongo-metrics", {{"binding", b}, {"enable-offhost", "top"}}}}},
      {"mongo profiler", mongo::HostAgents, {{"query-capture", "profiler"}},
       {{"orv-mongo-metrics", {{"binding", b}, {"enable-offhost", "profiler"}}}}},
      {"mongo slow-log", mongo::HostAgents, {{"query-capture", "slow-log"}},
       {{"orv-mongo-metrics", {{"binding", b}, {"enable-offhost", "slow-log"}}}}},
      {"mongo poll", mongo::HostAgents, {{"query-capture", "poll"}}, {}, "bad query capture 'poll'"},
      {"mongo missing", mongo::HostAgents, {{"log-source", "x"}}, {}, "missing option query-capture"},
      {"mssql query-cache", mssql::HostAgents, {{"query-capture", "query-cache"}},
       {{"orv-mssql-metrics", {{"binding", b}, {"enable-offhost", "query-cache"}}}}},
      {"mssql sniff", mssql::HostAgents, {{"query-capture", "sniff"}}, {}, "bad query capture 'sniff'"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a message logged by an earlier row from satisfying this
    // one.
    testutil::LogCapture logs(log::DEBUG);
    auto [agents, err] = c.rule(b, c.options);
    EXPECT_EQ(err ? err.text() : "", c.err) << c.name;
    // This is compared for failing rows too: their want is empty, so a rule that fails must not
    // return a partial agent list.
    EXPECT_EQ(agents, c.want) << c.name;
    // The rows for a missing option have no such key, and at() would throw on them. A refused
    // value such as 'xyz' must still be logged, so those rows are checked as well.
    if (c.options.count("query-capture")) {
      EXPECT_THAT(logs.Text(), HasSubstr("query capture set to " + c.options.at("query-capture"))) << c.name;
    }
  }
  // The option's own list of choices has to agree with the rule: it starts at query-cache and
  // refuses sniff, as the last table row does.
  auto choice = mssql::CaptureChoice();
  EXPECT_EQ(choice.String(), "query-cache");
  EXPECT_EQ(choice.Set("sniff"), optionset::ErrNotAllowed);
}

class DriversTest : public ::testing::Test {
 protected:
  // The reset comes first because the registry may already hold drivers, and a name registered
  // twice aborts the program. For the same reason the second RegisterAll would end the test run if
  // it registered the drivers again.
  DriversTest() {
    resetForTest();
    RegisterAll();
    RegisterAll();  // a second call changes nothing
  }
  ~DriversTest() override { resetForTest(); }
};

TEST_F(DriversTest, AnotherFinderDriverUnderANameInUseEndsTheProgram) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  mysql::Register();  // the same driver again: nothing happens
  EXPECT_TRUE(HasDriver("mysql"));
  EXPECT_DEATH(RegisterFinderDriver({.name = "mysql", .product = "Other", .procNames = {"other"}, .agents = {}, .hostAgents = {}}),
               "duplicate driver definition for mysql");
}

TEST_F(DriversTest, RegisteredWithTheirAgentsAndOptions) {
  // driverAll includes hidden drivers, so the check holds whether or not a driver is hidden.
  auto names = driverNames(driverAll);
  for (const char* n : {"mysql", "pgsql", "mongo"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  optionset::Config cfg;
  cfg.Name = "orv-keeper";
  cfg.Init();
  AddConfig(cfg);
  {
    // The refused value is parsed by a separate Config, which leaves cfg fresh for the parse
    // below. Both are built from the same registry and so point at the same driver variables.
    optionset::Config bad;
    bad.Name = "orv-keeper";
    bad.Init();
    AddConfig(bad);
    auto err = bad.Parse({"--drv-mysql-query-capture=xyz"});
    EXPECT_THAT(err.text(), HasSubstr("value not allowed"));
  }
  ASSERT_FALSE(cfg.Parse({"--drv-mongo-query-capture=profiler", "--use-drv-pgsql=false"}));
  auto current = cfg.CurrentConfig();
  EXPECT_EQ(current["drv-mongo-query-capture"].Value, "profiler");
  // Still the default, so the refused xyz above did not reach the shared variable.
  EXPECT_EQ(current["drv-mysql-query-capture"].Value, "sniff");
  // Switching pgsql off in the parse above does not remove its options; the default stays
  // readable.
  EXPECT_EQ(current["drv-pgsql-daemon"].Value, "postgres,postmaster,pgbouncer,edb-postgres,edb-postmaster");
  std::string usage = cfg.UsageText(false);
  EXPECT_THAT(usage, HasSubstr("Default to 'sniff', 'top', 'profiler' or 'slow-log' to capture MongoDB queries"));
  EXPECT_THAT(usage, HasSubstr("Enable pgsql driver for automatic discovery"));
  // UsageText(false) leaves hidden options out and UsageText(true) lists them, so the same name is
  // checked both ways.
  EXPECT_THAT(usage, ::testing::Not(HasSubstr("drv-mysql-daemon"))) << "the finder's options are hidden";
  EXPECT_THAT(cfg.UsageText(true), HasSubstr("drv-mysql-daemon"));
}

}  // namespace
}  // namespace orv::discover::all
