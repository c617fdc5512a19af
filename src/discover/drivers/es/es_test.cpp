/*
 * Checks the agent rule, the two validators and the registration of the driver. The first three
 * tests call the functions directly, mostly over tables of cases; the last one works on the
 * process-wide registry and so empties it at both ends.
 */
#include "discover/drivers/es/es.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optionset/optionset.h"
#include "testutil/testutil.h"

namespace orv::discover::drivers::es {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// An empty err in a case means success. On failure the agent list must be empty as well, which is
// why the error cases want {}.
TEST(EsHostAgents, ChoicesAndErrors) {
  const std::string b = "127.0.0.1:9200";
  struct Case {
    std::map<std::string, std::string> options;
    std::vector<Agent> want;
    std::string err;
  } cases[] = {
      {{{"query-capture", "sniff"}}, {{"orv-es-metrics", {{"binding", b}}}, {"orv-es-query", {{"binding", b}}}}, ""},
      {{{"query-capture", "poll"}}, {{"orv-es-metrics", {{"binding", b}}}}, ""},
      {{}, {}, "missing option query-capture"},
      {{{"query-capture", "xyz"}}, {}, "bad query capture 'xyz'"},
  };
  for (const auto& c : cases) {
    auto [agents, err] = HostAgents(b, c.options);
    EXPECT_EQ(agents, c.want);
    EXPECT_EQ(err ? err.text() : "", c.err);
  }
}

TEST(EsValidators, CommandLine) {
  EXPECT_TRUE(validateCmdline({"/usr/bin/java", "-Xms1g", "-cp", "/es/lib/*", "org.elasticsearch.bootstrap.Elasticsearch", "-d"}));
  EXPECT_FALSE(validateCmdline({"/usr/bin/java", "-jar", "kafka.jar"}));
  // Arguments are joined with blanks: a class name split over two arguments does not match.
  EXPECT_FALSE(validateCmdline({"java", "org.elasticsearch.bootstrap", "Elasticsearch"}));
  // No arguments join to an empty line, which cannot contain the class name.
  EXPECT_FALSE(validateCmdline({}));
}

// Addresses on 9300 and 9500 drop out, and a container label survives around what is left. With no
// 9200 address the label decides the error: the namespace text with a label, the general text
// without.
TEST(EsValidators, BindingsKeepTheOneRestAddress) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"0.0.0.0:9200,0.0.0.0:9300", "0.0.0.0:9200", ""},
      {"[::]:9300,[::]:9200,[::]:9500", "[::]:9200", ""},
      {"HN=0123456789ab@(172.17.0.2:9200,172.17.0.2:9300)", "HN=0123456789ab@(172.17.0.2:9200)", ""},
      {"0.0.0.0:9200,[::]:9200", "", "multiple REST ports"},
      {"0.0.0.0:9300,127.0.0.1:9201", "", "REST validation failed"},
      {"not an address", "", "REST validation failed"},
      {"HN=0123456789ab@(0.0.0.0:9300)", "", "non-std port in a namespace"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the probe line of one case is not counted for the next.
    testutil::LogCapture logs;
    auto [got, err] = validateBindings("java", c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(err ? err.text() : "", c.err) << c.in;
    bool probeLine = logs.Text().find("validatorBindings: can't probe non-std port in a namespace") != std::string::npos;
    // The debug line belongs to the namespace refusal alone.
    EXPECT_EQ(probeLine, c.err == "non-std port in a namespace") << c.in;
  }
}

TEST(EsRegister, HiddenDriverWithItsAgentsAndFinderOptions) {
  resetForTest();
  Register();
  Register();  // a second call must not register the name twice (that ends the program)
  EXPECT_THAT(driverNames(driverAll), Contains("es"));
  EXPECT_THAT(driverNames(driverUsed), Not(Contains("es")));
  EXPECT_THAT(agentNames(driverAll), IsSupersetOf({"orv-es-metrics", "orv-es-query"}));

  optionset::Config cfg;
  cfg.Name = "prog";
  cfg.Init();
  AddConfig(cfg);
  EXPECT_THAT(cfg.UsageText(false), Not(HasSubstr("drv-es-")));
  EXPECT_THAT(cfg.UsageText(true), HasSubstr("Comma-separated list of daemons to recognize as Elasticsearch"));
  EXPECT_EQ(cfg.CurrentConfig()["drv-es-daemon"].Value, "java");
  // The spec gives no capture choices, so the finder's own options are the only ones.
  EXPECT_FALSE(cfg.CurrentConfig().count("drv-es-query-capture"));
  resetForTest();
}

}  // namespace
}  // namespace orv::discover::drivers::es
