// Discovery against real database servers started on free loopback ports: each server runs from
// the Debian package's binaries with its own data directory, and is stopped by pid.
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "../../tools/localservice/service.h"
#include "apiclient/records.h"
#include "ctl.h"
#include "checksum/checksum.h"
#include "core/format.h"
#include "discover/discover.h"
#include "discover/all/all.h"
#include "provider/ps/ps.h"
#include "sys/ps/ps.h"
#include "testutil/registrar.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv {
namespace {

using ::testing::HasSubstr;
using testutil::RecordingRegistrar;

// The first match of a glob pattern, or "".
std::string globFirst(const std::string& pattern) {
  // glob sorts its matches, so the last index picks the highest path in string order: with
  // versions 15 and 17 installed, the 17 directory is returned.
  glob_t g{};
  std::string out;
  // No match makes glob return non-zero, which leaves out empty; callers test for that. The zeroed
  // g keeps globfree valid in that case too.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) out = g.gl_pathv[g.gl_pathc - 1];
  ::globfree(&g);
  return out;
}

// Servers that refuse to run as root run as this user, which the test creates when it is root.
constexpr const char* kServerUser = "orvpgtest";

struct runAs {
  // Empty when the test is not root, so concat(prefix, argv) leaves the command as it is.
  std::vector<std::string> prefix;  // setpriv ... when root
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
};

runAs serverUser() {
  runAs r;
  // Without root the current ids are returned, and the chown calls in the tests then hand files to
  // the user who already owns them.
  if (::geteuid() != 0) return r;
  if (!::getpwnam(kServerUser)) {
    std::string cmd = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + kServerUser;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void. The account is not removed afterwards, so a later run finds it and skips
    // this step.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "creating the user " << kServerUser;
  }
  const passwd* pw = ::getpwnam(kServerUser);
  if (!pw) return r;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  // setpriv switches ids and then execs the server in the same process, so the pid of the started
  // process is the server's own. The log checks on servers[0]->Pid() rely on this.
  r.prefix = {testutil::FindBinary("setpriv"), "--reuid=" + std::to_string(r.uid), "--regid=" + std::to_string(r.gid),
              "--clear-groups"};
  return r;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DiscoverServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    discover::resetForTest();
    discover::all::RegisterAll();
    reg = std::make_shared<RecordingRegistrar>();
    discover::InstallRegistrar(reg);
    // A directory other users may enter: servers running as another user keep their data here.
    char tmpl[] = "/tmp/orv-dbXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
  }
  void TearDown() override {
    servers.clear();
    discover::resetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Only the named driver takes part in the round.
  void only(const std::string& driver) {
    discover::DisableAll();
    discover::SetEnabled(driver, true);
  }

  void round() {
    // Supplies the bindings of real processes for this round; the guard has to stay in scope until
    // Discover returns.
    auto guard = provider::ps::processBindings.Swap(sys::ps::GetProcessBindingsText);
    discover::Discover();
  }

  // Starts a server and waits until it accepts on its port.
  bool start(const std::vector<std::string>& argv, int port, const std::string& name) {
    auto [p, err] = testutil::Process::Start(argv, dir + "/" + name + ".log");
    EXPECT_FALSE(err) << name << ": " << err.text();
    if (err) return false;
    // Stored before the wait, so a server that never opens its port is still owned by the fixture
    // and cleaned up. Tests index this vector by start order.
    servers.push_back(std::move(p));
    bool up = testutil::WaitForPort(port, std::chrono::seconds(30));
    EXPECT_TRUE(up) << name << " did not listen: " << servers.back()->Output();
    return up;
  }

  // A MariaDB server (as root when the test is root); its port, or 0.
  int startMariaDB() {
    std::string mariadbd = testutil::FindBinary("mariadbd"), install = testutil::FindBinary("mariadb-install-db");
    EXPECT_FALSE(mariadbd.empty() || install.empty()) << "mariadbd is not installed (package mariadb-server, "
                                                         "scripts/install-deps.sh)";
    if (mariadbd.empty() || install.empty()) return 0;
    std::string data = dir + "/mariadb", tmp = dir + "/mariadb-tmp";
    std::vector<std::string> user;
    if (::geteuid() == 0) user = {"--user=root"};
    // Its temporary tables go to a directory of this test's own, not the shared /tmp, where
    // another server or test may clean up under it.
    std::filesystem::create_directories(tmp);
    std::string cmd = core::Sprintf("%s --no-defaults --datadir=%s --tmpdir=%s --auth-root-authentication-method=normal "
                                    "--skip-test-db %s > %s/install.log 2>&1",
                                    install, data, tmp, user.empty() ? "" : user[0], dir);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << testutil::ReadFile(dir + "/install.log");
    int port = testutil::FreePort();
    bool up = start(concat({mariadbd, "--no-defaults", "--datadir=" + data, "--port=" + std::to_string(port),
                            "--bind-address=127.0.0.1", "--socket=" + data + "/sock", "--pid-file=" + data + "/pid", "--tmpdir=" + tmp,
                            "--skip-log-bin", "--innodb-buffer-pool-size=8M", "--skip-name-resolve"},
                           user),
                    port, "mariadbd");
    return up ? port : 0;
  }

  // A PostgreSQL server (as the test's server user when the test is root); its port, or 0.
  int startPostgres() {
    std::string bin = globFirst("/usr/lib/postgresql/*/bin");
    EXPECT_FALSE(bin.empty()) << "PostgreSQL is not installed (package postgresql, scripts/install-deps.sh)";
    if (bin.empty()) return 0;
    auto as = serverUser();
    std::string data = dir + "/pg";
    EXPECT_EQ(::mkdir(data.c_str(), 0700), 0);
    EXPECT_EQ(::chown(data.c_str(), as.uid, as.gid), 0);
    auto initdb = concat(as.prefix, {bin + "/initdb", "-D", data + "/data", "-A", "trust", "-U", "postgres", "--no-sync"});
    std::string cmd;
    for (const auto& a : initdb) cmd += "'" + a + "' ";
    if (std::system((cmd + "> " + dir + "/initdb.log 2>&1").c_str()) != 0) {
      ADD_FAILURE() << testutil::ReadFile(dir + "/initdb.log");
      return 0;
    }
    int port = testutil::FreePort();
    bool up = start(concat(as.prefix, {bin + "/postgres", "-D", data + "/data", "-p", std::to_string(port), "-c",
                                       "listen_addresses=127.0.0.1", "-k", data}),
                    port, "postgres");
    if (!up) return 0;
    // The port opens while the server is still starting up, before it runs its workers. Its
    // pid file's status line says "ready" once it accepts connections with its workers running.
    bool ready = testutil::Eventually(
        [&] {
          std::ifstream pidFile(data + "/data/postmaster.pid");
          for (std::string line; std::getline(pidFile, line);) {
            if (line.find("ready") == 0) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ready) << "postgres did not become ready: " << servers.back()->Output();
    return ready ? port : 0;
  }

  static std::string uuid(const std::string& bindings) { return checksum::MD5Hex("1234/" + bindings); }

  std::shared_ptr<RecordingRegistrar> reg;
  std::string dir;
  std::vector<std::unique_ptr<testutil::Process>> servers;
};

TEST_F(DiscoverServersTest, MariaDBFoundByProcessName) {
  int port = startMariaDB();
  ASSERT_NE(port, 0);
  only("mysql");
  testutil::LogCapture logs(log::DEBUG);
  round();
  const std::string b = "127.0.0.1:" + std::to_string(port);
  auto* e = reg->Find(uuid(b));
  ASSERT_NE(e, nullptr) << logs.Text();
  EXPECT_EQ(e->host.Type, "mysql");
  EXPECT_EQ(e->host.Description, "MySQL on db1 listening on " + b);
  EXPECT_EQ(e->agents, (std::vector<discover::Agent>{{"orv-mysql-metrics", {{"binding", b}}},
                                                     {"orv-mysql-query", {{"binding", b}}}}));
  EXPECT_THAT(logs.Text(), HasSubstr("mariadbd [MySQL], pid " + std::to_string(servers[0]->Pid()) +
                                     " scheduled for registration with uuid " + uuid(b) + " @ " + b));
}

TEST_F(DiscoverServersTest, PostgreSQLWithoutItsWorkersAndPgbouncer) {
  std::string pgbouncer = testutil::FindBinary("pgbouncer");
  ASSERT_FALSE(pgbouncer.empty()) << "pgbouncer is not installed (package pgbouncer, scripts/install-deps.sh)";
  int port = startPostgres();
  ASSERT_NE(port, 0);
  auto as = serverUser();
  std::string data = dir + "/pg";
  int bport = testutil::FreePort();
  std::ofstream(data + "/pgbouncer.ini") << "[databases]\n* = host=127.0.0.1 port=" << port
                                         << "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << bport
                                         << "\nauth_type = any\nunix_socket_dir =\nlogfile = " << data
                                         << "/pgbouncer.log\n";
  ASSERT_EQ(::chown((data + "/pgbouncer.ini").c_str(), as.uid, as.gid), 0);
  ASSERT_TRUE(start(concat(as.prefix, {pgbouncer, data + "/pgbouncer.ini"}), bport, "pgbouncer"));

  only("pgsql");
  testutil::LogCapture logs(log::DEBUG);
  round();
  const std::string b = "127.0.0.1:" + std::to_string(port), bb = "127.0.0.1:" + std::to_string(bport);
  auto* e = reg->Find(uuid(b));
  ASSERT_NE(e, nullptr) << logs.Text();
  EXPECT_EQ(e->host.Description, "PostgreSQL on db1 listening on " + b);
  EXPECT_EQ(e->agents.size(), 2u);
  auto* eb = reg->Find(uuid(bb));
  ASSERT_NE(eb, nullptr) << logs.Text();
  EXPECT_EQ(eb->host.Description, "PostgreSQL on db1 listening on " + bb);
  // The server's workers never reach the bindings lookup: only the postmaster is named.
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("found postgres, pid " + std::to_string(servers[0]->Pid()) + " bound to " + b));
  const std::string postmaster = std::to_string(servers[0]->Pid());
  std::ifstream kids("/proc/" + postmaster + "/task/" + postmaster + "/children");
  int workers = 0;
  for (std::string pid; kids >> pid; workers++) {
    EXPECT_EQ(text.find("pid " + pid + " "), std::string::npos) << "worker " << pid << ": " << text;
    EXPECT_EQ(text.find("pid " + pid + "\n"), std::string::npos) << "worker " << pid;
  }
  EXPECT_GT(workers, 0) << "the server runs its workers";

  // With a limit of one host, the next round declares the first server and skips the other.
  reg = std::make_shared<RecordingRegistrar>();
  reg->limit = 1;
  discover::resetForTest();
  discover::all::RegisterAll();
  discover::InstallRegistrar(reg);
  only("pgsql");
  testutil::LogCapture limited(log::DEBUG);
  round();
  EXPECT_EQ(reg->Entries().size(), 1u);
  EXPECT_THAT(limited.Text(), HasSubstr("no slots available; aborting PostgreSQL discovery"));
}

// ---- the daemon as an ordinary user, against the local service ------------------------------------

// The first host batch a daemon sends: uuid -> (type, binding of its first agent).
using batchView = std::map<std::string, std::pair<std::string, std::string>>;

// Runs build/orv-keeper in the foreground against the local service until its first round has
// registered its batch, then stops it; the batch it sent, as the service received it.
batchView daemonBatch(const localservice::Service& svc, const std::string& home, const runAs& as,
                      const std::vector<std::string>& extra, std::string* requestBody) {
  for (auto d : {"", "/bin", "/lock", "/run", "/log", "/download"}) {
    std::string path = home + d;
    EXPECT_EQ(::mkdir(path.c_str(), d == std::string("/download") || *d == 0 ? 0700 : 0755), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), as.uid, as.gid), 0);
  }
  ::chmod(home.c_str(), 0755);
  std::filesystem::copy_file(std::string(ORV_BUILD_DIR) + "/orv-keeper", home + "/bin/orv-keeper");
  EXPECT_EQ(::chown((home + "/bin/orv-keeper").c_str(), as.uid, as.gid), 0);
  testutil::WriteFile(home + "/keeper.conf", "{}\n", 0644);
  auto argv = concat(as.prefix, {home + "/bin/orv-keeper", "--foreground", "--log-type=stderr", "--log-level=6",
                                 "--api-uri=" + svc.BaseURL() + "/api", "--cdn-uri=" + svc.BaseURL() + "/dl/",
                                 "--config-file=" + home + "/keeper.conf", "--lock-dir=" + home + "/lock",
                                 "--pid-dir=" + home + "/run", "--log-dir=" + home + "/log",
                                 "--agent-install-dir=" + home + "/bin", "--download-dir=" + home + "/download",
                                 "--host-discovery-interval=1h", "--use-drivers=mysql,pgsql,redis"});
  argv = concat(argv, extra);
  argv.insert(argv.begin(), {"/usr/bin/env", "ORV_API_TOKEN=e2e-token"});
  auto [keeper, err] = testutil::Process::Start(argv, home + "/keeper.out");
  EXPECT_FALSE(err) << err.text();
  if (err) return {};
  bool done = testutil::Eventually(
      [&] { return keeper->Output().find("registration successful for ") != std::string::npos; },
      std::chrono::seconds(40));
  EXPECT_TRUE(done) << keeper->Output();
  keeper.reset();  // stopped by pid

  auto [j, jerr] = testutil::CtlGet(svc.BaseURL(), "/_ctl/requests?method=PUT&path=/api/v2/hosts", "e2e-token");
  EXPECT_FALSE(jerr) << jerr.text();
  if (jerr) return {};
  const auto& list = j.is_object() && j.contains("data") ? j["data"] : j;
  EXPECT_TRUE(list.is_array() && !list.empty()) << j.dump();
  if (!list.is_array() || list.empty()) return {};
  const auto& last = list[list.size() - 1]["json"];
  if (requestBody) *requestBody = last.dump();
  batchView out;
  if (!last.contains("data") || !last["data"].is_array()) return out;
  for (const auto& e : last["data"]) {
    std::string binding = e["agents"].empty() ? "" : e["agents"][0]["config"].value("binding", "");
    out[e["host"].value("uuid", "")] = {e["host"].value("type", ""), binding};
  }
  return out;
}

// Root's redis-server (which sets its process title), mariadbd and another user's postgres are
// found by a daemon that runs as nobody with the helper, with the same UUIDs and bindings as a
// root daemon gives them.
TEST_F(DiscoverServersTest, OrdinaryUserWithTheHelperFindsWhatRootFinds) {
  if (::geteuid() != 0) GTEST_SKIP() << "servers of root and a switch to nobody need root; run the suite as root";
  std::string redis = testutil::FindBinary("redis-server"), setcap = testutil::FindBinary("setcap");
  ASSERT_FALSE(redis.empty()) << "redis-server is not installed (package redis-server, scripts/install-deps.sh)";
  ASSERT_FALSE(setcap.empty()) << "setcap not found: install the libcap2-bin package";
  int rport = testutil::FreePort();
  ASSERT_TRUE(start({redis, "--port", std::to_string(rport), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                     "--dir", dir},
                    rport, "redis"));
  int mport = startMariaDB(), pport = startPostgres();
  ASSERT_NE(mport, 0);
  ASSERT_NE(pport, 0);

  localservice::Options o;
  o.token = o.ctlToken = "e2e-token";
  o.tokenSource = localservice::Options::TokenSource::Option;
  localservice::Service svc(o);
  ASSERT_FALSE(svc.Start());
  ASSERT_FALSE(xnet::NetSetup("", false, false));

  runAs root;
  std::string rootBody, userBody;
  auto asRoot = daemonBatch(svc, dir + "/root", root, {}, &rootBody);

  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  runAs nobody{{testutil::FindBinary("setpriv"), core::Sprintf("--reuid=%d", pw->pw_uid),
                core::Sprintf("--regid=%d", pw->pw_gid), "--clear-groups"},
               pw->pw_uid,
               pw->pw_gid};
  const std::string home = dir + "/nobody", helper = dir + "/nobody-helper/orv-proc";
  ASSERT_EQ(::mkdir((dir + "/nobody-helper").c_str(), 0755), 0);
  std::filesystem::copy_file(std::string(ORV_BUILD_DIR) + "/orv-proc", helper);
  ASSERT_EQ(::chown(helper.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(::chmod(helper.c_str(), 0500), 0);
  ASSERT_EQ(std::system((setcap + " cap_dac_read_search,cap_sys_ptrace+ep " + helper).c_str()), 0);
  auto asUser = daemonBatch(svc, home, nobody, {"--process-helper=" + helper}, &userBody);
  std::cout << "root's batch: " << rootBody << "\nnobody's batch: " << userBody << "\n";

  const std::string osID = "1";
  for (auto [type, port] : {std::pair<std::string, int>{"redis", rport}, {"mysql", mport}, {"pgsql", pport}}) {
    const std::string binding = "127.0.0.1:" + std::to_string(port);
    const std::string id = checksum::MD5Hex(osID + "/" + binding);
    ASSERT_TRUE(asRoot.count(id)) << type << " " << binding << " in " << rootBody;
    EXPECT_EQ(asRoot[id], std::make_pair(type, binding));
    ASSERT_TRUE(asUser.count(id)) << type << " " << binding << " in " << userBody << "\n"
                                  << testutil::ReadFile(home + "/keeper.out");
    EXPECT_EQ(asUser[id], asRoot[id]) << type;
  }
  EXPECT_THAT(testutil::ReadFile(home + "/keeper.out"), HasSubstr("orv-proc process helper version"));
}

// MongoDB and Elasticsearch are not Debian packages: stand-ins built with the tests take their
// executable names. A JVM without the Elasticsearch main class is not a node.
TEST_F(DiscoverServersTest, MongoAndElasticsearchStandIns) {
  int mport = testutil::FreePort();
  ASSERT_TRUE(start({std::string(ORV_BUILD_DIR) + "/mongod", std::to_string(mport)}, mport, "mongod"));
  only("mongo");
  testutil::LogCapture logs(log::DEBUG);
  round();
  const std::string mb = "127.0.0.1:" + std::to_string(mport);
  auto* m = reg->Find(uuid(mb));
  ASSERT_NE(m, nullptr) << logs.Text();
  EXPECT_EQ(m->host.Description, "MongoDB on db1 listening on " + mb);
  EXPECT_EQ(m->agents.size(), 2u);

  // The node's REST port is 9200; a test machine where it is taken cannot run this part.
  if (!testutil::WaitForPort(9200, std::chrono::milliseconds(1))) {
    const std::string java = std::string(ORV_BUILD_DIR) + "/java";
    int other = testutil::FreePort();
    // This JVM listens on a port as well, so what sets it apart from the node is its command line,
    // not a lack of bindings.
    ASSERT_TRUE(start({java, "-Xms1g", "org.example.NotElasticsearch", "--listen=" + std::to_string(other)}, other,
                      "other-jvm"));
    ASSERT_TRUE(start({java, "-Xms1g", "org.elasticsearch.bootstrap.Elasticsearch", "--listen=9200", "--listen=9300"},
                      9200, "es"));
    // Adds to the enabled drivers instead of calling only(), so mongo takes part in this round
    // too, with the same registrar and log capture.
    discover::SetEnabled("es", true);
    round();
    // The node listens on 9200 and 9300, but the id is built from 9200 alone; the lookup would
    // miss if the second port were part of the binding.
    auto* e = reg->Find(uuid("127.0.0.1:9200"));
    ASSERT_NE(e, nullptr) << logs.Text();
    EXPECT_EQ(e->host.Description, "Elasticsearch on db1 listening on 127.0.0.1:9200") << "the transport port is dropped";
    EXPECT_EQ(e->host.Type, "es");
    // Start order is mongod, other-jvm, es, so size() - 2 is index 1, the JVM that must be
    // rejected.
    EXPECT_THAT(logs.Text(), HasSubstr("cmdline rejected for java [Elasticsearch], pid " +
                                       std::to_string(servers[servers.size() - 2]->Pid())));
  }
}

}  // namespace
}  // namespace orv
