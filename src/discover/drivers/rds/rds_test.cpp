#include "discover/drivers/rds/rds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "aws/aws.h"
#include "aws/testutil/moto.h"
#include "checksum/checksum.h"
#include "core/format.h"
#include "core/strings.h"
#include "discover/discover.h"
#include "testutil/registrar.h"
#include "testutil/testutil.h"

namespace orv::discover::drivers::rds {
namespace {

using aws::testutil::FakeEnv;
using aws::testutil::MotoServer;
using ::testing::HasSubstr;
using ::testing::Not;
using Opts = std::map<std::string, std::string>;

// Tests answer for this path themselves, so results do not change with whether the machine running
// them has such a file.
const char* const kRootCreds = "/root/.aws/credentials";

std::string uuidOf(const std::string& bindings) { return checksum::MD5Hex("1234/" + bindings); }

// Whether a line at this level holds text.
bool logged(const ::orv::testutil::LogCapture& logs, const std::string& level, const std::string& text) {
  // Level and text must occur in the same entry. An entry is one log message and may span several
  // lines, so the text looked for may contain newlines.
  for (const auto& l : logs.Lines()) {
    if (l.find("[" + level + "]") != std::string::npos && l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The AWS settings of a test: the RDS endpoint on loopback, keys that the stand-ins do not check,
// no home directory and no instance metadata.
std::map<std::string, std::string> awsEnv(const std::string& rdsURL) {
  // The failure test matches the "HOME is /nonexistent but ..." text word for word, so a change of
  // HOME here has to be made there too.
  return {{"AWS_REGION", "us-east-1"},
          {"AWS_ENDPOINT_URL_RDS", rdsURL},
          {"AWS_ACCESS_KEY_ID", "AKIDRDSTEST"},
          {"AWS_SECRET_ACCESS_KEY", "not-checked"},
          {"HOME", "/nonexistent"},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

// The value of one field of a form body.
std::string formValue(const std::string& body, const std::string& key) {
  // Comparing with key + "=" at the start of an item keeps a key from matching a longer one that
  // begins alike. A missing field and an empty one both give "", which is how a first request
  // without a Marker gets the empty marker. Nothing is percent-decoded, so scripted markers stay
  // plain, like "m2" or "i100".
  for (const auto& item : core::Split(body, "&")) {
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
  }
  return "";
}

// ---- scripted answers ----

struct xinst {
  // The defaults below describe an instance that the driver keeps, so a test case names only the
  // fields it varies.
  std::string id;
  std::string engine = "mysql";
  std::string version = "8.0.35";
  std::string status = "available";
  std::string address = "10.0.0.1";
  int port = 3306;  // DbInstancePort
  int endpointPort = 3306;
  bool multiAZ = false;
  // Empty leaves the DBClusterIdentifier element out, which makes this an instance outside any
  // cluster.
  std::string cluster = "";
  // False leaves out the whole Endpoint element, address and port together.
  bool endpoint = true;
};

// One cluster of a scripted page. Its endpoint is a bare host name with the port in a sibling
// element, whereas an instance nests both in Endpoint.
struct xcluster {
  std::string id;
  std::string engine = "aurora-postgresql";
  std::string version = "15.4";
  std::string status = "available";
  std::string endpoint = "c.cluster-1.example";
  int port = 5432;
  bool multiAZ = false;
};

// Builds one DescribeDBInstances answer. An empty marker leaves the Marker element out, which
// tells the client that this is the last page. Values go in unescaped, so they must not contain
// XML special characters.
std::string instancesPage(const std::vector<xinst>& list, const std::string& marker) {
  std::string x = "<DescribeDBInstancesResponse><DescribeDBInstancesResult>";
  if (!marker.empty()) x += "<Marker>" + marker + "</Marker>";
  x += "<DBInstances>";
  for (const auto& i : list) {
    // The instance port and the endpoint port are written separately so that a case can make them
    // disagree.
    x += core::Sprintf(
        "<DBInstance><DBInstanceIdentifier>%s</DBInstanceIdentifier><Engine>%s</Engine><EngineVersion>%s"
        "</EngineVersion><DBInstanceStatus>%s</DBInstanceStatus><MultiAZ>%t</MultiAZ><DbInstancePort>%d"
        "</DbInstancePort>",
        i.id, i.engine, i.version, i.status, i.multiAZ, i.port);
    if (i.endpoint) {
      x += core::Sprintf("<Endpoint><Address>%s</Address><Port>%d</Port></Endpoint>", i.address, i.endpointPort);
    }
    if (!i.cluster.empty()) x += "<DBClusterIdentifier>" + i.cluster + "</DBClusterIdentifier>";
    x += "</DBInstance>";
  }
  return x + "</DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>";
}

// The cluster counterpart of instancesPage, with the same marker rule and the same lack of
// escaping.
std::string clustersPage(const std::vector<xcluster>& list, const std::string& marker) {
  std::string x = "<DescribeDBClustersResponse><DescribeDBClustersResult>";
  if (!marker.empty()) x += "<Marker>" + marker + "</Marker>";
  x += "<DBClusters>";
  for (const auto& c : list) {
    x += core::Sprintf(
        "<DBCluster><DBClusterIdentifier>%s</DBClusterIdentifier><Engine>%s</Engine><EngineVersion>%s"
        "</EngineVersion><Status>%s</Status><MultiAZ>%t</MultiAZ><Endpoint>%s</Endpoint><Port>%d</Port></DBCluster>",
        c.id, c.engine, c.version, c.status, c.multiAZ, c.endpoint, c.port);
  }
  return x + "</DBClusters></DescribeDBClustersResult></DescribeDBClustersResponse>";
}

// A stand-in RDS endpoint: each action and marker has a scripted answer; anything else is refused.
class scriptedRDS {
 public:
  scriptedRDS() {
    // The handler runs on the server's side while the test may still be calling Set, hence the
    // lock around the lookup.
    srv_.Handle([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      // A first request looks up "DescribeDBInstances|" and a follow-up "DescribeDBInstances|m2".
      // The bar keeps action and marker apart.
      auto it = pages_.find(formValue(req.body, "Action") + "|" + formValue(req.body, "Marker"));
      if (it == pages_.end()) {
        // The client reports this as "api error AccessDenied: not allowed". Leaving a page
        // unscripted is therefore the way to make a listing fail.
        res.status = 400;
        res.set_content("<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message></Error>"
                        "</ErrorResponse>",
                        "text/xml");
        return;
      }
      res.set_content(it->second, "text/xml");
    });
  }
  // Scripts the answer for one action and marker; a second call with the same pair replaces the
  // first answer.
  void Set(const std::string& action, const std::string& marker, std::string xml) {
    std::lock_guard<std::mutex> l(mu_);
    pages_[action + "|" + marker] = std::move(xml);
  }
  // "Action|Marker" of each request so far.
  std::vector<std::string> Asked() const {
    // Requests are listed in order of arrival, the refused ones included, so a test can also prove
    // that something was not asked for.
    std::vector<std::string> out;
    for (const auto& r : srv_.Requests()) out.push_back(formValue(r.body, "Action") + "|" + formValue(r.body, "Marker"));
    return out;
  }
  std::string URL() const { return srv_.URL(); }

 private:
  ::orv::testutil::TestServer srv_;
  // Guards pages_ only; the record of requests belongs to srv_.
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
};

// A fresh registry holding only this driver, switched on, with a recording registrar.
class RdsDriverTest : public ::testing::Test {
 protected:
  RdsDriverTest() { fresh(); }
  ~RdsDriverTest() override { resetForTest(); }

  // Puts the driver back to its initial state. Tests call it between cases because a driver that
  // has switched itself off stays off, and the first-failure flag stays set, until the registry is
  // reset. Without an argument a new, empty recording registrar is installed.
  void fresh(std::shared_ptr<::orv::testutil::RecordingRegistrar> r = nullptr) {
    resetForTest();
    Register();
    Register();  // a second call changes nothing
    // The driver is hidden and so not in use by default; without this a round would not run it.
    SetEnabled("awsrds", true);
    reg = r ? r : std::make_shared<::orv::testutil::RecordingRegistrar>();
    InstallRegistrar(reg);
  }

  // The registrar of the latest fresh() call, so its entries start empty each time.
  std::shared_ptr<::orv::testutil::RecordingRegistrar> reg;
  // Root's credentials file of this machine plays no part.
  core::Var<std::function<bool(const std::string&)>>::Override noRootFile =
      fileExists.Swap([](const std::string& p) { return p != kRootCreds && std::filesystem::exists(p); });
  // The code under test can change this setting, as the last test shows, so each test starts from
  // an empty one.
  core::Var<std::string>::Override credsSetting = aws::SharedCredentialsFile.Swap("");
  // A single loopback interface makes the rounds independent of the machine's network. These
  // overrides are member initialisers, so they are in place before the constructor body calls
  // fresh().
  core::Var<std::function<core::Result<std::vector<Interface>>()>>::Override ifaces = listInterfaces.Swap([] {
    return core::Result<std::vector<Interface>>{{{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}}}, {}};
  });
};

TEST_F(RdsDriverTest, RegisteredHiddenWithTheMetricsAgents) {
  EXPECT_THAT(driverNames(driverAll), ::testing::UnorderedElementsAre("awsrds"));
  EXPECT_THAT(agentNames(driverAll), ::testing::UnorderedElementsAre("orv-mysql-metrics", "orv-pgsql-metrics"));
  // Switching off removes the driver from the used set only; the fixture had switched it on.
  SetEnabled("awsrds", false);
  EXPECT_TRUE(driverNames(driverUsed).empty()) << "hidden: in use only when switched on";
}

// Instances and clusters made in moto_server, listed and registered with their agents.
TEST_F(RdsDriverTest, EnginesStatesAndClustersAgainstMoto) {
  if (!MotoServer::Available()) GTEST_SKIP() << MotoServer::SkipText();
  MotoServer moto;
  ASSERT_EQ(moto.Start(), "");
  // Must come before LoadDefaultConfig, which takes region, keys and endpoint from the
  // environment.
  FakeEnv env{awsEnv(moto.URL())};
  auto [cfg, cerr] = aws::LoadDefaultConfig();
  ASSERT_FALSE(cerr);
  // A general query client for creating the test data. The listing client that the driver relies
  // on is made separately below and gets its own check.
  aws::Client rds(cfg, "RDS", "rds", moto.URL());
  // A failed setup call is reported with its action and the test goes on, so later mismatches
  // should be read together with it.
  auto call = [&](const std::string& action, std::vector<std::pair<std::string, std::string>> params) {
    auto [body, err] = rds.CallQuery(action, "2014-10-31", params);
    EXPECT_FALSE(err) << action << ": " << err.text();
  };
  auto instance = [&](const std::string& id, const std::string& engine, const std::string& version,
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> p = {
        {"DBInstanceIdentifier", id}, {"Engine", engine},          {"EngineVersion", version},
        {"DBInstanceClass", "db.t3.micro"}, {"AllocatedStorage", "20"}, {"MasterUsername", "admin"},
        {"MasterUserPassword", "secret-pass-1"}};
    p.insert(p.end(), extra.begin(), extra.end());
    call("CreateDBInstance", p);
  };
  instance("my1", "mysql", "8.0.35");
  instance("pg1", "postgres", "15.4", {{"MultiAZ", "true"}});
  // An engine the driver does not support. It and the stopped instance below are listed by the
  // service but must not be registered.
  instance("ora1", "oracle-ee", "19.0.0.0", {{"LicenseModel", "bring-your-own-license"}});
  instance("stopped1", "mysql", "8.0.35");
  call("StopDBInstance", {{"DBInstanceIdentifier", "stopped1"}});
  call("CreateDBCluster", {{"DBClusterIdentifier", "aur1"},
                           {"Engine", "aurora-postgresql"},
                           {"EngineVersion", "15.4"},
                           {"MasterUsername", "admin"},
                           {"MasterUserPassword", "secret-pass-1"}});
  // Membership in aur1 is what later makes the round ask for clusters at all.
  instance("aur1-a", "aurora-postgresql", "15.4", {{"DBClusterIdentifier", "aur1"}});

  // The client's paging: two instances a page, every page reached through its marker.
  auto client = aws::NewRDSClient(cfg);
  std::map<std::string, aws::DBInstance> byID;
  int pages = 0;
  // Five instances at two a page come as 2, 2 and 1. The counter goes up only when another page
  // follows, so it is 2 at the break and the number of pages is pages + 1 = 3.
  for (std::string marker;; pages++) {
    // Stops the test if markers never run out, instead of looping forever.
    ASSERT_LT(pages, 10);
    auto [page, err] = client->DescribeDBInstances({.Marker = marker, .MaxRecords = 2});
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(page);
    EXPECT_LE(page->DBInstances.size(), 2u);
    for (const auto& d : page->DBInstances) byID[d.DBInstanceIdentifier] = d;
    if (page->Marker.empty()) break;
    marker = page->Marker;
  }
  EXPECT_EQ(pages + 1, 3);
  ASSERT_EQ(byID.size(), 5u);
  EXPECT_EQ(byID["stopped1"].DBInstanceStatus, "stopped");
  EXPECT_EQ(byID["aur1-a"].DBClusterIdentifier, "aur1");
  EXPECT_TRUE(byID["pg1"].MultiAZ);
  auto [clusters, clerr] = client->DescribeDBClusters({});
  ASSERT_FALSE(clerr) << clerr.text();
  ASSERT_TRUE(clusters);
  ASSERT_EQ(clusters->DBClusters.size(), 1u);
  const aws::DBCluster aur1 = clusters->DBClusters[0];

  std::vector<std::string> actions;
  // The capture reads the real function before Swap installs the spy, so the spy forwards to it
  // and does not call itself. It is installed after the listings above so that only the round's
  // own requests are recorded.
  auto spy = aws::doHTTP.Swap([&, real = aws::doHTTP.Get()](const aws::HTTPRequest& r) {
    actions.push_back(formValue(r.Body, "Action"));
    return real(r);
  });
  ::orv::testutil::LogCapture logs(log::DEBUG);
  discover::Discover();

  // bindingsOf dereferences the optional Endpoint, so its presence is settled first.
  for (const char* id : {"my1", "pg1", "aur1-a"}) ASSERT_TRUE(byID[id].Endpoint.has_value()) << id;
  auto bindingsOf = [&](const std::string& id) {
    return byID[id].Endpoint->Address + ":" + std::to_string(byID[id].Endpoint->Port);
  };
  struct want {
    std::string name, bindings, type, product;
    discover::Agent agent;
  };
  const std::string my1 = bindingsOf("my1"), pg1 = bindingsOf("pg1"), aurA = bindingsOf("aur1-a");
  // The cluster is registered under its own endpoint, as a host separate from its member aur1-a.
  const std::string aurC = aur1.Endpoint + ":5432";
  // The order matters, since entries are compared by index: instances first, in the order they
  // were created, then the cluster. ora1 and stopped1 are absent on purpose.
  const std::vector<want> wanted = {
      {"my1", my1, "mysql", "MySQL 8.0.35", {"orv-mysql-metrics", {{"binding", my1}, {"enable-perf-schema", "true"}}}},
      {"pg1", pg1, "pgsql", "PostgreSQL 15.4 MultiAZ",
       {"orv-pgsql-metrics", {{"binding", pg1}, {"enable-stat-stmts", "true"}}}},
      {"aur1-a", aurA, "pgsql", "Aurora PostgreSQL 15.4",
       {"orv-pgsql-metrics", {{"binding", aurA}, {"enable-stat-stmts", "true"}}}},
      {"aur1", aurC, "pgsql", "Aurora PostgreSQL 15.4 cluster",
       {"orv-pgsql-metrics", {{"binding", aurC}, {"enable-stat-stmts", "true"}}}},
  };
  auto entries = reg->Entries();
  // An assertion that ends the test, because the loop below indexes entries by the length of
  // wanted.
  ASSERT_EQ(entries.size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); i++) {
    const auto& w = wanted[i];
    const auto& h = entries[i].host;
    EXPECT_EQ(h.Name, w.name);
    EXPECT_EQ(h.UUID, uuidOf(w.bindings)) << w.name;
    EXPECT_EQ(h.Type, w.type) << w.name;
    EXPECT_EQ(h.Description, w.product + " on " + w.name + " listening on " + w.bindings);
    EXPECT_EQ(h.Options, (Opts{{"query-capture", "poll"}})) << w.name;
    EXPECT_FALSE(h.Orphan) << w.name;
    EXPECT_EQ(entries[i].agents, std::vector<discover::Agent>{w.agent}) << w.name;
    EXPECT_THAT(logs.Text(), HasSubstr(core::Sprintf("%s scheduled for registration as '%s' with uuid %s", w.product,
                                                     w.name, h.UUID)));
  }
  EXPECT_THAT(logs.Text(), HasSubstr("AWS RDS MySQL 8.0.35 bound to " + my1));
  EXPECT_THAT(logs.Text(), HasSubstr("unsupported engine: \"oracle-ee\" version \"19.0.0.0\""));
  EXPECT_THAT(logs.Text(), HasSubstr("1 agent(s) registered for MySQL 8.0.35 host my1/" + uuidOf(my1)));
  // The five instances fit in one page of the driver's listing, so each action is sent once.
  EXPECT_EQ(actions, (std::vector<std::string>{"DescribeDBInstances", "DescribeDBClusters"}));

  // The next round finds the same hosts, already known.
  discover::Discover();
  // Known hosts are not registered a second time, so the count stays at four.
  EXPECT_EQ(reg->Entries().size(), wanted.size());
  // my1 was registered first, and 1000 is the id it was given.
  EXPECT_THAT(logs.Text(), HasSubstr(core::Sprintf("uuid %s is already known with id 1000", uuidOf(my1))));
}

// Which instances a page keeps, and how paging ends.
TEST_F(RdsDriverTest, PagesAreFollowedToTheLastMarker) {
  scriptedRDS rds;
  FakeEnv env{awsEnv(rds.URL())};
  struct keepCase {
    xinst in;
    std::string name, bindings, product;  // empty bindings: skipped
  };
  const std::vector<keepCase> cases = {
      {{.id = "my1"}, "my1", "10.0.0.1:3306", "MySQL 8.0.35"},
      {{.id = " maria ", .engine = "mariadb", .version = " 10.6.14 ", .address = " 10.0.0.2 "},
       "maria", "10.0.0.2:3306", "MariaDB MySQL 10.6.14"},
      {{.id = "aur", .engine = "aurora", .version = "", .address = "10.0.0.3"}, "aur", "10.0.0.3:3306", "Aurora MySQL"},
      // An instance port out of range gives way to the endpoint's.
      {{.id = "pg", .engine = "postgres", .version = "16.1", .address = "10.0.0.4", .port = 0, .endpointPort = 5432,
        .multiAZ = true},
       "pg", "10.0.0.4:5432", "PostgreSQL 16.1 MultiAZ"},
      {{.id = "apg", .engine = "aurora-postgresql", .version = "15.4", .address = "fd00::5", .port = 5432},
       "apg", "[fd00::5]:5432", "Aurora PostgreSQL 15.4"},
      {{.id = "noendpoint", .endpoint = false}, "", "", ""},
      {{.id = "badport", .port = 65535, .endpointPort = 65535}, "", "", ""},
      {{.id = "   "}, "", "", ""},
      {{.id = "noaddress", .address = " "}, "", "", ""},
      {{.id = "stopped", .status = "stopped"}, "", "", ""},
      {{.id = "creating", .status = "creating"}, "", "", ""},
      {{.id = "ora", .engine = "oracle-ee"}, "", "", ""},
      {{.id = "upper", .engine = "MySQL"}, "", "", ""},
  };
  std::vector<xinst> page1;
  for (const auto& c : cases) page1.push_back(c.in);
  rds.Set("DescribeDBInstances", "", instancesPage(page1, "m2"));
  rds.Set("DescribeDBInstances", "m2",
          instancesPage({{.id = "off", .status = "stopped"}, {.id = "ms", .engine = "sqlserver-ee"}}, "m3"));
  // A page that keeps nothing does not end the listing; a marker that comes back does.
  rds.Set("DescribeDBInstances", "m3", instancesPage({{.id = "late", .address = "10.0.0.9"}}, "m2"));
  ::orv::testutil::LogCapture logs(log::DEBUG);
  discover::Discover();

  EXPECT_EQ(rds.Asked(),
            (std::vector<std::string>{"DescribeDBInstances|", "DescribeDBInstances|m2", "DescribeDBInstances|m3"}))
      << "no clusters are asked for when no instance belongs to one";
  auto entries = reg->Entries();
  std::size_t i = 0;
  for (const auto& c : cases) {
    if (c.bindings.empty()) continue;
    ASSERT_LT(i, entries.size()) << c.name;
    const auto& h = entries[i++].host;
    EXPECT_EQ(h.Name, c.name);
    EXPECT_EQ(h.UUID, uuidOf(c.bindings)) << c.name;
    EXPECT_EQ(h.Description, c.product + " on " + c.name + " listening on " + c.bindings);
  }
  ASSERT_EQ(entries.size(), i + 1);
  EXPECT_EQ(entries[i].host.Name, "late") << "found on the page after one that kept nothing";
  EXPECT_THAT(logs.Text(), HasSubstr("unsupported engine: \"sqlserver-ee\" version \"8.0.35\""));
}

TEST_F(RdsDriverTest, MoreThanAThousandDisablesTheDriver) {
  // The numbers of instances and clusters to script, and the hosts and warning they should lead
  // to; an empty warning means that the driver stays on.
  struct limitCase {
    int instances, clusters;
    std::size_t wantHosts;
    std::string warning;
  };
  // The limit is inclusive: 1000 instances are all registered, while 1001 lead to none. Too many
  // clusters also discard the one instance already found, unlike a failed cluster listing, which
  // keeps it.
  const std::vector<limitCase> cases = {
      {1000, 0, 1000, ""},
      {1001, 0, 0, "found 1000+ RDS instances, disabling driver"},
      {1, 1001, 0, "found 1000+ RDS clusters, disabling driver"},
  };
  for (const auto& c : cases) {
    const std::string name = core::Sprintf("%d instances, %d clusters", c.instances, c.clusters);
    // A case may leave the driver disabled, so the next one needs a new start.
    fresh();
    scriptedRDS rds;
    FakeEnv env{awsEnv(rds.URL())};
    // Pages of 100, each but the last with a marker.
    for (int from = 0; from < c.instances; from += 100) {
      std::vector<xinst> page;
      for (int n = from; n < std::min(from + 100, c.instances); n++) {
        page.push_back({.id = core::Sprintf("db%d", n),
                        .address = core::Sprintf("10.1.%d.%d", n / 256, n % 256),
                        .cluster = c.clusters ? "big" : ""});
      }
      rds.Set("DescribeDBInstances", from ? core::Sprintf("i%d", from) : "",
              instancesPage(page, from + 100 < c.instances ? core::Sprintf("i%d", from + 100) : ""));
    }
    // With no clusters the loop stores no page, so a cluster request would be refused.
    for (int from = 0; from < c.clusters; from += 100) {
      std::vector<xcluster> page;
      for (int n = from; n < std::min(from + 100, c.clusters); n++) {
        page.push_back({.id = core::Sprintf("c%d", n), .endpoint = core::Sprintf("c%d.example", n)});
      }
      rds.Set("DescribeDBClusters", from ? core::Sprintf("c%d", from) : "",
              clustersPage(page, from + 100 < c.clusters ? core::Sprintf("c%d", from + 100) : ""));
    }
    ::orv::testutil::LogCapture logs(log::INFO);
    discover::Discover();
    EXPECT_EQ(reg->Entries().size(), c.wantHosts) << name;
    if (c.warning.empty()) {
      // Exactly 1000 must not trigger the warning.
      EXPECT_THAT(logs.Text(), Not(HasSubstr("disabling driver"))) << name;
      continue;
    }
    EXPECT_TRUE(logged(logs, "WARN", c.warning)) << name << "\n" << logs.Text();
    // Disabled for good: the next round asks nothing.
    const auto asked = rds.Asked().size();
    discover::Discover();
    EXPECT_EQ(rds.Asked().size(), asked) << name;
    EXPECT_TRUE(reg->Entries().empty()) << name;
  }
}

// The lines of a capture that contain text.
std::vector<std::string> linesWith(const ::orv::testutil::LogCapture& logs, const std::string& text) {
  // Entries come back whole, so one that spans several lines keeps its later lines even if only
  // the first contains the text.
  std::vector<std::string> out;
  for (const auto& l : logs.Lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST_F(RdsDriverTest, FailuresAreLoggedInFullTheFirstTimeOnly) {
  const std::string noCreds =
      "no AWS credentials found: none in the environment, no web identity token, none for profile default in the "
      "shared credentials or config file";
  {
    // No credentials anywhere: the first failure carries the summary, later ones are brief.
    ::orv::testutil::TempDir home;
    const std::string summary = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; HOME is " + home.Path() + " but " +
                                home.Path() + "/.aws/credentials does not exist";
    // Nothing is meant to listen at this endpoint. The failure expected below arises while
    // credentials are retrieved.
    FakeEnv env{{{"AWS_REGION", "us-east-1"},
                 {"AWS_ENDPOINT_URL_RDS", core::Sprintf("http://127.0.0.1:%d", ::orv::testutil::FreePort())},
                 {"HOME", home.Path()},
                 {"AWS_EC2_METADATA_DISABLED", "true"}}};
    ::orv::testutil::LogCapture logs(log::DEBUG);
    // Two rounds without a reset in between: the first sets the flag that makes the second brief.
    discover::Discover();
    discover::Discover();
    auto lines = linesWith(logs, "AWS RDS instance discovery failed: ");
    ASSERT_EQ(lines.size(), 2u) << logs.Text();
    const std::string failure =
        "AWS RDS instance discovery failed: operation error RDS: DescribeDBInstances, failed to retrieve credentials: " +
        noCreds;
    EXPECT_THAT(lines[0], HasSubstr("[INFO]"));
    // ends_with rather than a substring match, since the second entry must be shown to carry no
    // summary after the failure.
    EXPECT_TRUE(lines[0].ends_with(failure + "\n" + summary + "\n")) << lines[0];
    EXPECT_THAT(lines[1], HasSubstr("[DEBUG]"));
    EXPECT_TRUE(lines[1].ends_with(failure + "\n")) << lines[1];
  }
  {
    // The flag is shared: a failed cluster listing is the first failure here; the instances found
    // are registered all the same.
    fresh();
    scriptedRDS rds;
    FakeEnv env{awsEnv(rds.URL())};
    // The instance names a cluster, so clusters are asked for, and as no cluster page is scripted
    // that request is refused.
    rds.Set("DescribeDBInstances", "", instancesPage({{.id = "a1", .cluster = "c1"}}, ""));
    ::orv::testutil::LogCapture logs(log::DEBUG);
    discover::Discover();
    discover::Discover();
    auto lines = linesWith(logs, "discovery failed: ");
    ASSERT_EQ(lines.size(), 2u) << logs.Text();
    // RequestID is empty because the scripted refusal does not carry one.
    const std::string failure =
        "AWS RDS cluster discovery failed: operation error RDS: DescribeDBClusters, https response error StatusCode: "
        "400, RequestID: , api error AccessDenied: not allowed";
    EXPECT_THAT(lines[0], HasSubstr("[INFO]"));
    EXPECT_TRUE(lines[0].ends_with(failure +
                                   "\nAWS_*_KEY set; HOME is /nonexistent but /nonexistent/.aws/credentials does not "
                                   "exist\n"))
        << lines[0];
    EXPECT_THAT(lines[1], HasSubstr("[DEBUG]"));
    EXPECT_TRUE(lines[1].ends_with(failure + "\n")) << lines[1];
    // The instance is registered in the first round and already known in the second, hence one
    // entry after two rounds.
    EXPECT_EQ(reg->Entries().size(), 1u);
  }
  {
    // A client that cannot be set up switches the driver off.
    fresh();
    // Naming a profile that does not exist makes loading the configuration fail, before any
    // listing.
    FakeEnv env{{{"AWS_PROFILE", "nosuch"}, {"HOME", "/nonexistent"}}};
    ::orv::testutil::LogCapture logs(log::DEBUG);
    discover::Discover();
    discover::Discover();
    auto lines = linesWith(logs, "AWS RDS");
    // Two rounds but a single entry: the second round does not try the setup again.
    ASSERT_EQ(lines.size(), 1u) << logs.Text();
    EXPECT_TRUE(logged(logs, "WARN",
                       "AWS RDS setup failed: failed to get shared config profile, nosuch\n"
                       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; HOME is /nonexistent but "
                       "/nonexistent/.aws/credentials does not exist\n"))
        << lines[0];
  }
}

// The service refuses one host; another's stored options ask for "sniff", whose query agent this
// driver did not declare.
class refusingRegistrar : public ::orv::testutil::RecordingRegistrar {
 public:
  // A refused host never reaches the base class, so it leaves no entry. For the others a changed
  // copy is stored, and the driver then picks agents by the stored options, not by the "poll" it
  // sent.
  core::Result<HostHandlePtr> RegisterHost(const Host& host) override {
    if (host.Name == "refused") return {nullptr, core::Error::New("service unavailable")};
    Host stored = host;
    stored.Options = {{"query-capture", "sniff"}};
    return RecordingRegistrar::RegisterHost(stored);
  }
};

TEST_F(RdsDriverTest, RefusedHostsAndUndeclaredAgents) {
  // Replaces the registrar that the fixture's constructor has installed.
  fresh(std::make_shared<refusingRegistrar>());
  scriptedRDS rds;
  FakeEnv env{awsEnv(rds.URL())};
  rds.Set("DescribeDBInstances", "",
          instancesPage({{.id = "refused", .address = "10.0.0.9"}, {.id = "sniffed", .address = "10.0.0.8"}}, ""));
  ::orv::testutil::LogCapture logs(log::DEBUG);
  discover::Discover();
  const std::string refused = uuidOf("10.0.0.9:3306"), sniffed = uuidOf("10.0.0.8:3306");
  // The warning names the product and bindings, so a refused host can be traced without its name.
  EXPECT_TRUE(
      logged(logs, "WARN", "unable to register uuid " + refused + " (MySQL 8.0.35 10.0.0.9:3306): service unavailable"));
  EXPECT_THAT(logs.Text(), HasSubstr("driver awsrds tried to register undefined agent orv-mysql-query"));
  EXPECT_TRUE(logged(logs, "WARN", "agent not defined"));
  // One undeclared agent does not undo the rest: the metrics agent is set up and the other is
  // counted as failed.
  EXPECT_THAT(logs.Text(), HasSubstr("1 agent(s) registered for MySQL 8.0.35 host sniffed/" + sniffed + " (1 failed)"));
  auto entries = reg->Entries();
  ASSERT_EQ(entries.size(), 1u);
  // With "sniff" the metrics agent gets only its binding; enable-perf-schema appears in the moto
  // test, where the option is "poll".
  EXPECT_EQ(entries[0].agents, (std::vector<discover::Agent>{{"orv-mysql-metrics", {{"binding", "10.0.0.8:3306"}}}}));
}

TEST(RdsExamineEnvVars, SummaryOfCredentialSources) {
  ::orv::testutil::TempDir bare, withCreds;
  std::filesystem::create_directories(withCreds.Path() + "/.aws");
  const std::string credsFile = withCreds.Path() + "/.aws/credentials";
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // case looks for it.
  std::ofstream(credsFile) << "[default]\n";
  const std::string noKey = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  struct summaryCase {
    std::map<std::string, std::string> env;
    // What fileExists answers for the root credentials path; other paths are looked up on disk.
    bool rootFile;
    std::string want;
  };
  // A file named by AWS_SHARED_CREDENTIALS_FILE is reported ahead of HOME, even if missing, and
  // then the root file is not tried either. USERPROFILE serves when HOME is unset, and the root
  // file when no variable gives a place. A token file counts only together with a role, and is not
  // mentioned when a shared file is in use. The values of the keys do not appear in the summary.
  const std::vector<summaryCase> cases = {
      {{{"HOME", "/home/x"}}, false, noKey + "; HOME is /home/x but /home/x/.aws/credentials does not exist"},
      {{{"AWS_ACCESS_KEY", "AKIDX"}, {"AWS_SECRET_KEY", "hidden-secret"}, {"HOME", withCreds.Path()}}, false,
       "AWS_*_KEY set; using HOME for " + credsFile},
      {{{"AWS_ACCESS_KEY_ID", "AKIDX"}, {"AWS_SHARED_CREDENTIALS_FILE", bare.Path() + "/none"}, {"HOME", "/h"}}, true,
       "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; AWS_SHARED_CREDENTIALS_FILE " + bare.Path() +
           "/none does not exist"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", credsFile}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "r"}}, false,
       noKey + "; using AWS_SHARED_CREDENTIALS_FILE = " + credsFile},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:r"}, {"USERPROFILE", bare.Path()}}, false,
       noKey + "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; USERPROFILE is " + bare.Path() + " but " + bare.Path() +
           "/.aws/credentials does not exist"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"USERPROFILE", withCreds.Path()}}, false,
       noKey + "; using USERPROFILE for " + credsFile},
      {{}, false, noKey + "; creds file not found"},
      {{{"AWS_SECRET_ACCESS_KEY", "hidden-secret"}}, true,
       noKey + "; forced AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so that a path forced in one does not carry over to the next.
    auto setting = aws::SharedCredentialsFile.Swap("");
    auto exists = fileExists.Swap([&](const std::string& p) {
      return p == kRootCreds ? c.rootFile : std::filesystem::exists(p);
    });
    FakeEnv env{c.env};
    EXPECT_EQ(ExamineEnvVars(), c.want);
    // Checks the side effect: the setting changes only in the case whose summary says it was
    // forced.
    EXPECT_EQ(aws::SharedCredentialsFile.Get(), c.want.ends_with(kRootCreds) ? kRootCreds : "") << c.want;
  }
}

}  // namespace
}  // namespace orv::discover::drivers::rds
