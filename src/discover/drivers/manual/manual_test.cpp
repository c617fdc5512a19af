#include "discover/drivers/manual/manual.h"

#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checksum/checksum.h"
#include "discover/all/all.h"
#include "testutil/registrar.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::discover::drivers::manual {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Map = std::map<std::string, std::string>;

struct URICase {
  std::string uri;
  bool named = false;  // parsed with parseNameURI
  std::string err{};
  std::string hostType{};
  std::string product{};
  std::string bindings{};
  Map credentials{};
  std::string name{};
  std::string capture{};
  Map extra{};
};

TEST(ManualURI, SchemasAddressesCredentialsAndParameters) {
  auto lookup = xnet::LookupHost.Swap([](const std::string& host) -> core::Result<std::vector<std::string>> {
    if (host == "db.test") return {{"10.1.1.2", "10.1.1.1"}, {}};
    return {{}, core::Errorf("lookup %s: no such host", host)};
  });
  const std::string malformed = "malformed DSN, make sure that parts are urlencoded";
  const std::vector<URICase> cases = {
      {"mysql://monitor@10.0.0.5:3306/app", false, "", "mysql", "MySQL", "10.0.0.5:3306",
       {{"host", "10.0.0.5"}, {"port", "3306"}, {"user", "monitor"}, {"db", "app"}}},
      {"mysql://monitor:s3cret@10.0.0.5:3306/", false, "", "mysql", "MySQL", "10.0.0.5:3306",
       {{"host", "10.0.0.5"}, {"port", "3306"}, {"user", "monitor"}, {"pass", "s3cret"}}},
      // Reserved characters of a password, percent-encoded.
      {"MYSQL://mon%40itor:p%40ss%3Aw%2Fd@10.0.0.5:3306/a%2Fb", false, "", "mysql", "MySQL", "10.0.0.5:3306",
       {{"host", "10.0.0.5"}, {"port", "3306"}, {"user", "mon@itor"}, {"pass", "p@ss:w/d"}, {"db", "a/b"}}},
      // The user information ends at its last "@".
      {"redis://:p@ss@10.0.0.9:6379", false, "", "redis", "Redis", "10.0.0.9:6379",
       {{"host", "10.0.0.9"}, {"port", "6379"}, {"user", ""}, {"pass", "p@ss"}}},
      {"db1=postgresql://[::1]:5432", true, "", "pgsql", "PostgreSQL", "[::1]:5432",
       {{"host", "::1"}, {"port", "5432"}}, "db1"},
      {"postgres://[0:0::0:1]:5432", false, "", "pgsql", "PostgreSQL", "[::1]:5432",
       {{"host", "::1"}, {"port", "5432"}}},
      {"postgres://[FE80:0::1%25eth0]:5432", false, "", "pgsql", "PostgreSQL", "[fe80::1%eth0]:5432",
       {{"host", "fe80::1%eth0"}, {"port", "5432"}}},
      // Service names through the system's services database.
      {"postgres://pg.local:postgresql", false, "", "pgsql", "PostgreSQL", "pg.local:5432",
       {{"host", "pg.local"}, {"port", "5432"}}},
      {"mysql://h.local:mysql", false, "", "mysql", "MySQL", "h.local:3306", {{"host", "h.local"}, {"port", "3306"}}},
      {"MongoDB+SRV://10.0.0.7:27017", false, "", "mongo", "MongoDB", "10.0.0.7:27017",
       {{"host", "10.0.0.7"}, {"port", "27017"}, {"protocolType", "srv"}}},
      {"mongodb://10.0.0.7:27017?tlsCAFile=/ca.pem&TLSCertificateKeyFile=/k.pem", false, "", "mongo", "MongoDB",
       "10.0.0.7:27017",
       {{"host", "10.0.0.7"}, {"port", "27017"}, {"sslCA", "/ca.pem"}, {"sslKey", "/k.pem"}, {"sslEnabled", "true"}}},
      {"mongo://10.0.0.7:27017?query-capture=profiler", false, "", "mongo", "MongoDB", "10.0.0.7:27017",
       {{"host", "10.0.0.7"}, {"port", "27017"}}, "", "profiler"},
      {"mysql://10.0.0.5:3306?sslmode=disable", false, "", "mysql", "MySQL", "10.0.0.5:3306",
       {{"host", "10.0.0.5"}, {"port", "3306"}, {"sslMode", "disable"}, {"sslEnabled", "true"}}},
      // An explicit sslEnabled value wins over the one implied by the other TLS parameters.
      {"mysql://10.0.0.5:3306?tls=skip-verify&sslcert=/c.pem&sslkey=/k.pem&SSLCA=/ca.pem", false, "", "mysql", "MySQL",
       "10.0.0.5:3306",
       {{"host", "10.0.0.5"}, {"port", "3306"}, {"sslCert", "/c.pem"}, {"sslKey", "/k.pem"}, {"sslCA", "/ca.pem"},
        {"sslEnabled", "skip-verify"}}},
      {"mysql://10.0.0.5:3306?SSL=false&sslca=/ca.pem", false, "", "mysql", "MySQL", "10.0.0.5:3306",
       {{"host", "10.0.0.5"}, {"port", "3306"}, {"sslCA", "/ca.pem"}, {"sslEnabled", "false"}}},
      {"mssql://sa@10.0.0.9:1433?sslEnabled=false&arn=a&arn=b", false, "", "mssql", "MsSQLServer", "10.0.0.9:1433",
       {{"host", "10.0.0.9"}, {"port", "1433"}, {"user", "sa"}, {"sslEnabled", "false"}, {"arn", "a,b"}}},
      // Repeated bindings are joined, then normalised, resolved and sorted.
      {"es://10.0.0.5:9200?bindings=10.0.0.6:9200&bindings=10.0.0.5:9200", false, "", "es", "Elasticsearch",
       "10.0.0.5:9200,10.0.0.6:9200", {{"host", "10.0.0.5"}, {"port", "9200"}}},
      {"redis://10.0.0.9:6379?bindings=db.test:6379", false, "", "redis", "Redis", "10.1.1.1:6379,10.1.1.2:6379",
       {{"host", "10.0.0.9"}, {"port", "6379"}}},
      {"vitess://10.0.0.5:15991?binding-http=http://10.0.0.5:15000&query-capture=query-log", false, "", "vitess",
       "Vitess", "10.0.0.5:15991", {{"host", "10.0.0.5"}, {"port", "15991"}}, "", "query-log",
       {{"binding-http", "http://10.0.0.5:15000"}}},
      {"vitess://10.0.0.5:15991?binding-http=", false, "", "vitess", "Vitess", "10.0.0.5:15991",
       {{"host", "10.0.0.5"}, {"port", "15991"}}},
      {"docdb://10.0.0.8:27017", false, "", "docdb", "DocumentDB", "10.0.0.8:27017",
       {{"host", "10.0.0.8"}, {"port", "27017"}}},

      {"mysql://10.0.0.5:3306?query-capture=fast", false, "invalid manual capture-method: \"fast\""},
      {"mysql://10.0.0.5:3306?Foo=1", false, "unsupported manual parameter: \"Foo\""},
      {"redis://10.0.0.9:6379?bindings=nowhere.test:1&bindings=10.0.0.9:6379", false,
       "invalid manual bindings: \"nowhere.test:1,10.0.0.9:6379\""},
      {"mysql://10.0.0.5", false, "unable to read host/port: address 10.0.0.5: missing port in address"},
      {"mysql://:3306", false, "empty host or port"},
      {"mysql://10.0.0.5:", false, "empty host or port"},
      {"mysql://10.0.0.5:99999", false, "invalid port number: 99999"},
      {"mysql://10.0.0.5:-1", false, "invalid port number: -1"},
      {"mysql://10.0.0.5:no-such-service", false, "bad port: no-such-service"},
      {"oracle://10.0.0.5:1521", false, "unsupported schema: 'oracle'"},
      {"10.0.0.5:3306", false, malformed},
      {"mysql:10.0.0.5:3306", false, malformed},
      {"mysql://[::1:3306", false, malformed},
      {"mysql://10.0.0.5:3306/%zz", false, malformed},
      {"mysql://10.0.0.5:3306?ssl=%zz", false, malformed},
      {"mysql://a b:3306", false, malformed},
      {"postgres://[fe80::1%eth0]:5432", false, malformed},
      // A "/" or "?" written raw in a password would cut the authority short.
      {"mysql://u:pa/ss@10.0.0.5:3306", false, malformed},
      {"mysql://u:1234?abc@10.0.0.5:3306", false, malformed},
      {"=mysql://10.0.0.5:3306", true, "no name found"},
      {"db2=oracle://10.0.0.5:1521", true, "no name found"},
      {"mysql://10.0.0.5:3306", true, "no name found"},
      // The "=" of a password that did not parse does not make a name.
      {"mysql://u:a=redis://10.0.0.9:6379", true, "no name found"},
  };
  for (const auto& c : cases) {
    auto [h, err] = c.named ? parseNameURI(c.uri) : parseURI(c.uri);
    if (!c.err.empty()) {
      EXPECT_EQ(err.text(), c.err) << c.uri;
      continue;
    }
    ASSERT_FALSE(err) << c.uri << ": " << err.text();
    EXPECT_EQ(h.hostType, c.hostType) << c.uri;
    EXPECT_EQ(h.product, c.product) << c.uri;
    EXPECT_EQ(h.bindings, c.bindings) << c.uri;
    EXPECT_EQ(h.credentials, c.credentials) << c.uri;
    EXPECT_EQ(h.name, c.name) << c.uri;
    EXPECT_EQ(h.captureMethod, c.capture) << c.uri;
    EXPECT_EQ(h.extraArgs, c.extra) << c.uri;
    EXPECT_TRUE(h.agents) << c.uri;
  }

  // A DocumentDB server gets its control agent whatever its options say.
  auto [doc, derr] = parseURI("docdb://10.0.0.8:27017");
  ASSERT_FALSE(derr);
  for (const Map& opts : {Map{}, Map{{"query-capture", "sniff"}}}) {
    auto [agents, aerr] = doc.agents(doc.bindings, opts);
    EXPECT_FALSE(aerr);
    EXPECT_EQ(agents, (std::vector<Agent>{{"orv-docdb-control", {}}}));
  }
}

// The driver registered with a recording registrar and its options parsed from a command line.
class ManualDriverTest : public ::testing::Test {
 protected:
  ManualDriverTest() {
    resetForTest();
    Register();
    Register();  // a second call changes nothing
    cfg.Name = "orv-keeper";
    cfg.Init();
    AddConfig(cfg);
  }
  ~ManualDriverTest() override { resetForTest(); }

  void start(const std::vector<std::string>& args) {
    ASSERT_FALSE(cfg.Parse(args));
    InstallRegistrar(reg);
  }

  // One round; the log lines it wrote at debug level and above.
  std::string round() {
    testutil::LogCapture logs(log::DEBUG);
    discover::Discover();
    return logs.Text();
  }

  const testutil::RecordingRegistrar::Entry* find(const std::string& bindings) {
    return reg->Find(checksum::MD5Hex("1234/" + bindings));
  }

  core::Var<std::function<core::Result<std::vector<Interface>>()>>::Override ifaces = listInterfaces.Swap(
      [] { return core::Result<std::vector<Interface>>{{{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}}}, {}}; });
  optionset::Config cfg;
  std::shared_ptr<testutil::RecordingRegistrar> reg = std::make_shared<testutil::RecordingRegistrar>();
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

TEST_F(ManualDriverTest, RegistersEveryServerInEveryRound) {
  EXPECT_THAT(driverNames(driverUsed), ::testing::ElementsAre("manual"));
  start({"--drv-manual-host-uri="
         "mysql://10.0.0.5:3306?query-capture=sniff,"
         "pg1=postgres://10.0.0.6:5432?query-capture=slow-log,"
         "oracle://10.0.0.7:1521,"
         "docdb://10.0.0.8:27017,"
         "vitess://10.0.0.9:15991?binding-http=http://10.0.0.9:15000&query-capture=query-log,"
         "mysql://monitor:s3cret@10.0.0.5:3306/app",
         "--drv-manual-log-source=aws"});
  std::string first = round();

  const auto* my = find("10.0.0.5:3306");
  ASSERT_NE(my, nullptr);
  EXPECT_EQ(my->host.Name, "db1");
  EXPECT_EQ(my->host.Type, "mysql");
  EXPECT_EQ(my->host.Description, "MySQL on db1 listening on 10.0.0.5:3306");
  EXPECT_EQ(my->host.Options, (Map{{"query-capture", "sniff"}}));
  EXPECT_FALSE(my->host.Orphan);
  EXPECT_THAT(first, HasSubstr(core::Sprintf(
                         "MySQL scheduled for registration as \"db1\" with uuid %s using method \"sniff\"", my->host.UUID)));
  // The same server named again with the default capture: the stored "sniff" wins and is warned
  // about, and the credentials of the later URI are set.
  EXPECT_THAT(first, HasSubstr(core::Sprintf(
                         "uuid %s is already known with id 1000 but a different query-capture: \"sniff\" instead of "
                         "\"poll\"",
                         my->host.UUID)));
  EXPECT_EQ(my->credentials,
            (Map{{"host", "10.0.0.5"}, {"port", "3306"}, {"user", "monitor"}, {"pass", "s3cret"}, {"db", "app"}}));
  EXPECT_EQ(my->agents, (std::vector<Agent>{{"orv-mysql-metrics", {{"binding", "10.0.0.5:3306"}}},
                                            {"orv-mysql-query", {{"binding", "10.0.0.5:3306"}}}}));

  const auto* pg = find("10.0.0.6:5432");
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->host.Name, "pg1");
  EXPECT_EQ(pg->host.Type, "pgsql");
  EXPECT_EQ(pg->host.Description, "PostgreSQL on pg1 listening on 10.0.0.6:5432");
  EXPECT_EQ(pg->host.Options, (Map{{"query-capture", "slow-log"}, {"log-source", "aws"}}));
  EXPECT_EQ(pg->credentials, (Map{{"host", "10.0.0.6"}, {"port", "5432"}}));
  EXPECT_EQ(pg->agents, (std::vector<Agent>{{"orv-pgsql-metrics",
                                              {{"binding", "10.0.0.6:5432"},
                                               {"enable-stat-stmts", "false"},
                                               {"slow-log-source", "aws"}}}}));

  const auto* doc = find("10.0.0.8:27017");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->host.Type, "docdb");
  EXPECT_EQ(doc->agents, (std::vector<Agent>{{"orv-docdb-control", {}}}));

  const auto* vt = find("10.0.0.9:15991");
  ASSERT_NE(vt, nullptr);
  EXPECT_EQ(vt->host.Options, (Map{{"query-capture", "query-log"}, {"binding-http", "http://10.0.0.9:15000"}}));
  EXPECT_EQ(vt->agents, (std::vector<Agent>{{"orv-vitess-metrics",
                                              {{"binding", "10.0.0.9:15991"},
                                               {"binding-http", "http://10.0.0.9:15000"},
                                               {"enable-offhost", "query-log"}}}}));
  EXPECT_EQ(reg->Entries().size(), 4u);
  EXPECT_EQ(count(first, "unsupported schema: 'oracle'"), 1u);

  // Every round registers the same servers again, with their credentials, and warns the same
  // errors.
  std::string second = round();
  EXPECT_EQ(reg->Entries().size(), 4u);
  EXPECT_EQ(count(second, "credentials set for host"), 5u);
  EXPECT_EQ(count(second, "unsupported schema: 'oracle'"), 1u);
  EXPECT_THAT(second, HasSubstr("manual request for DocumentDB bound to 10.0.0.8:27017"));
  EXPECT_THAT(second, HasSubstr(core::Sprintf("uuid %s is already known with id 1002", doc->host.UUID)));
  EXPECT_EQ(doc->agents.size(), 1u);
}

// The URIs are read in the first round only; a later value of the option is not picked up.
TEST_F(ManualDriverTest, ReadsTheURIsOnce) {
  start({});
  round();
  cfg.SetMultiple({{"drv-manual-host-uri", "redis://10.0.0.10:6379"}});
  ASSERT_TRUE(cfg.IsSet("drv-manual-host-uri"));
  round();
  EXPECT_TRUE(reg->Entries().empty());
}

// With the default capture, a MySQL server gets the polling rule; an agent rule that fails leaves
// the host registered without agents.
TEST_F(ManualDriverTest, DefaultCaptureAndFailingRule) {
  start({"--drv-manual-host-uri=mysql://10.0.0.5:3306,mongo://10.0.0.7:27017"});
  std::string logs = round();
  const auto* my = find("10.0.0.5:3306");
  ASSERT_NE(my, nullptr);
  EXPECT_EQ(my->agents,
            (std::vector<Agent>{{"orv-mysql-metrics", {{"binding", "10.0.0.5:3306"}, {"enable-perf-schema", "true"}}}}));
  const auto* mongo = find("10.0.0.7:27017");
  ASSERT_NE(mongo, nullptr);
  EXPECT_TRUE(mongo->agents.empty());
  EXPECT_THAT(logs, HasSubstr("unable to get agent set: bad query capture 'poll'"));
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("agent(s) registered for MongoDB host"))) << "no agents: nothing set up";
}

// No password of a URI reaches a log line at any level, an error, the usage text or the report of
// the current options, whatever the URI's fault; the handle still receives it.
TEST_F(ManualDriverTest, PasswordsStayOutOfLogsUsageAndReports) {
  start({"--drv-manual-host-uri="
         "mysql://monitor:Pw0rdAlpha@10.0.0.5:3306/app,"
         "named=postgres://u:p%40ssBravo%3Aw%2Fd@10.0.0.6:5432,"
         "mysql://u:PwCharlie@10.0.0.7:3306?nope=1,"
         "mysql://u:PwDelta@10.0.0.8,"
         "oracle://u:PwEcho@10.0.0.9:1521,"
         "mysql://u:7771/FoxtrotTail@10.0.0.10:3306,"
         "mysql://u:7772?GolfTail@10.0.0.11:3306,"
         "mysql://u:7773,HotelTail@10.0.0.12:3306,"
         "mysql://u:Pw India:x@10.0.0.13:3306"});
  std::string logs = round() + round();

  const auto* my = find("10.0.0.5:3306");
  ASSERT_NE(my, nullptr);
  EXPECT_EQ(my->credentials.at("pass"), "Pw0rdAlpha");
  const auto* pg = find("10.0.0.6:5432");
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->credentials.at("pass"), "p@ssBravo:w/d");
  EXPECT_EQ(reg->Entries().size(), 2u) << "no host from a URI cut short in its password";
  EXPECT_THAT(logs, HasSubstr("unsupported manual parameter: \"nope\""));
  EXPECT_THAT(logs, HasSubstr("unsupported schema: 'oracle'"));
  EXPECT_THAT(logs, HasSubstr("malformed DSN, make sure that parts are urlencoded"));

  std::string usage = cfg.UsageText(true) + cfg.UsageJSONText(true, false);
  EXPECT_THAT(usage, HasSubstr("drv-manual-host-uri"));
  auto current = cfg.CurrentConfig();
  EXPECT_EQ(current["drv-manual-host-uri"].Value, "<sensitive>");
  std::string report;
  for (const auto& [name, opt] : current) report += name + "=" + opt.Value + "\n";

  for (const char* secret : {"Pw0rdAlpha", "ssBravo", "p%40ss", "PwCharlie", "PwDelta", "PwEcho", "7771",
                             "FoxtrotTail", "7772", "GolfTail", "7773", "HotelTail", "India"}) {
    EXPECT_THAT(logs, Not(HasSubstr(secret)));
    EXPECT_THAT(usage, Not(HasSubstr(secret)));
    EXPECT_THAT(report, Not(HasSubstr(secret)));
  }
}

TEST(ManualRegistration, AmongAllDriversWithItsOptions) {
  resetForTest();
  all::RegisterAll();
  EXPECT_TRUE(HasDriver("manual"));
  resetForTest();

  Register();
  optionset::Config cfg;
  cfg.Name = "orv-keeper";
  cfg.Init();
  AddConfig(cfg);
  std::string usage = cfg.UsageText(false);
  EXPECT_THAT(usage, HasSubstr("Host URIs: [<hname>=]<schema>://[<user>[:<password>]@]<host>:<port>[/<db>]"));
  EXPECT_THAT(usage, Not(HasSubstr("drv-manual-query-capture")));
  EXPECT_THAT(cfg.UsageText(true), HasSubstr("Slow log source can be 'local' or 'aws'"));
  auto current = cfg.CurrentConfig();
  EXPECT_EQ(current["drv-manual-query-capture"].Value, "poll");
  EXPECT_EQ(current["drv-manual-log-source"].Value, "local");
  EXPECT_EQ(current["use-drv-manual"].Value, "true");
  EXPECT_THAT(cfg.Parse({"--drv-manual-log-source=gcp"}).text(), HasSubstr("value not allowed"));
  resetForTest();
}

}  // namespace
}  // namespace orv::discover::drivers::manual
