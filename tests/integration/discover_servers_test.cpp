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

#include "checksum/checksum.h"
#include "core/format.h"
#include "discover/discover.h"
#include "discover/all/all.h"
#include "provider/ps/ps.h"
#include "sys/ps/ps.h"
#include "testutil/registrar.h"
#include "testutil/testutil.h"

namespace orv {
namespace {

using ::testing::HasSubstr;
using testutil::RecordingRegistrar;

// The first match of a glob pattern, or "".
std::string globFirst(const std::string& pattern) {
  glob_t g{};
  std::string out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) out = g.gl_pathv[g.gl_pathc - 1];
  ::globfree(&g);
  return out;
}

// Servers that refuse to run as root run as this user, which the test creates when it is root.
constexpr const char* kServerUser = "orvpgtest";

struct runAs {
  std::vector<std::string> prefix;  // setpriv ... when root
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
};

runAs serverUser() {
  runAs r;
  if (::geteuid() != 0) return r;
  if (!::getpwnam(kServerUser)) {
    std::string cmd = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + kServerUser;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "creating the user " << kServerUser;
  }
  const passwd* pw = ::getpwnam(kServerUser);
  if (!pw) return r;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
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
    auto guard = provider::ps::processBindings.Swap(sys::ps::GetProcessBindingsText);
    discover::Discover();
  }

  // Starts a server and waits until it accepts on its port.
  bool start(const std::vector<std::string>& argv, int port, const std::string& name) {
    auto [p, err] = testutil::Process::Start(argv, dir + "/" + name + ".log");
    EXPECT_FALSE(err) << name << ": " << err.text();
    if (err) return false;
    servers.push_back(std::move(p));
    bool up = testutil::WaitForPort(port, std::chrono::seconds(30));
    EXPECT_TRUE(up) << name << " did not listen: " << servers.back()->Output();
    return up;
  }

  static std::string uuid(const std::string& bindings) { return checksum::MD5Hex("1234/" + bindings); }

  std::shared_ptr<RecordingRegistrar> reg;
  std::string dir;
  std::vector<std::unique_ptr<testutil::Process>> servers;
};

TEST_F(DiscoverServersTest, MariaDBFoundByProcessName) {
  std::string mariadbd = testutil::FindBinary("mariadbd"), install = testutil::FindBinary("mariadb-install-db");
  ASSERT_FALSE(mariadbd.empty() || install.empty()) << "mariadbd is not installed (package mariadb-server, "
                                                       "scripts/install-deps.sh)";
  std::string data = dir + "/mariadb";
  std::vector<std::string> user;
  if (::geteuid() == 0) user = {"--user=root"};
  std::string cmd = core::Sprintf("%s --no-defaults --datadir=%s --auth-root-authentication-method=normal "
                                  "--skip-test-db %s > %s/install.log 2>&1",
                                  install, data, user.empty() ? "" : user[0], dir);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << testutil::ReadFile(dir + "/install.log");
  int port = testutil::FreePort();
  ASSERT_TRUE(start(concat({mariadbd, "--no-defaults", "--datadir=" + data, "--port=" + std::to_string(port),
                            "--bind-address=127.0.0.1", "--socket=" + data + "/sock", "--pid-file=" + data + "/pid",
                            "--skip-log-bin", "--innodb-buffer-pool-size=8M", "--skip-name-resolve"},
                           user),
                    port, "mariadbd"));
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
  std::string bin = globFirst("/usr/lib/postgresql/*/bin");
  std::string pgbouncer = testutil::FindBinary("pgbouncer");
  ASSERT_FALSE(bin.empty()) << "PostgreSQL is not installed (package postgresql, scripts/install-deps.sh)";
  ASSERT_FALSE(pgbouncer.empty()) << "pgbouncer is not installed (package pgbouncer, scripts/install-deps.sh)";
  auto as = serverUser();
  std::string data = dir + "/pg";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::chown(data.c_str(), as.uid, as.gid), 0);
  auto initdb = concat(as.prefix, {bin + "/initdb", "-D", data + "/data", "-A", "trust", "-U", "postgres", "--no-sync"});
  std::string cmd;
  for (const auto& a : initdb) cmd += "'" + a + "' ";
  ASSERT_EQ(std::system((cmd + "> " + dir + "/initdb.log 2>&1").c_str()), 0) << testutil::ReadFile(dir + "/initdb.log");
  int port = testutil::FreePort();
  ASSERT_TRUE(start(concat(as.prefix, {bin + "/postgres", "-D", data + "/data", "-p", std::to_string(port), "-c",
                                       "listen_addresses=127.0.0.1", "-k", data}),
                    port, "postgres"));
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
    ASSERT_TRUE(start({java, "-Xms1g", "org.example.NotElasticsearch", "--listen=" + std::to_string(other)}, other,
                      "other-jvm"));
    ASSERT_TRUE(start({java, "-Xms1g", "org.elasticsearch.bootstrap.Elasticsearch", "--listen=9200", "--listen=9300"},
                      9200, "es"));
    discover::SetEnabled("es", true);
    round();
    auto* e = reg->Find(uuid("127.0.0.1:9200"));
    ASSERT_NE(e, nullptr) << logs.Text();
    EXPECT_EQ(e->host.Description, "Elasticsearch on db1 listening on 127.0.0.1:9200") << "the transport port is dropped";
    EXPECT_EQ(e->host.Type, "es");
    EXPECT_THAT(logs.Text(), HasSubstr("cmdline rejected for java [Elasticsearch], pid " +
                                       std::to_string(servers[servers.size() - 2]->Pid())));
  }
}

}  // namespace
}  // namespace orv
