#include "discover/drivers/redis/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>
#include <stdexcept>

#include "checksum/checksum.h"
#include "optionset/optionset.h"
#include "provider/ps/ps.h"
#include "redisclient/testserver.h"
#include "testutil/testutil.h"

namespace orv::discover::drivers::redis {
namespace {

using redisclient::testing::ScriptServer;
using ::testing::UnorderedElementsAre;

TEST(RedisDriver, HostAgents) {
  const std::string b = "127.0.0.1:6379";
  struct Case {
    std::map<std::string, std::string> options;
    std::vector<Agent> want;
    std::string err;
  };
  // A missing option and an unknown value are different errors, and neither yields any agents, not
  // even the metrics agent that both valid choices share.
  const Case cases[] = {
      {{{"query-capture", "sniff"}},
       {{"orv-redis-metrics", {{"binding", b}}}, {"orv-redis-query", {{"binding", b}}}},
       ""},
      {{{"query-capture", "poll"}}, {{"orv-redis-metrics", {{"binding", b}}}}, ""},
      {{}, {}, "missing option query-capture"},
      {{{"query-capture", "xyz"}}, {}, "bad query capture 'xyz'"},
  };
  for (const auto& tc : cases) {
    auto [agents, err] = HostAgents(b, tc.options);
    EXPECT_EQ(agents, tc.want);
    EXPECT_EQ(err ? err.text() : "", tc.err);
  }
}

// Checks that need no Redis: addresses that cannot be reached or that do not speak like Redis.
TEST(RedisDriver, ValidatorRejectsWhatIsNotRedis) {
  // Ports with nothing listening, so that dialling them on loopback is refused at once.
  const int dead = testutil::FreePort(), dead2 = testutil::FreePort();
  const std::string deadAddr = "127.0.0.1:" + std::to_string(dead);
  const std::string dead2Addr = "127.0.0.1:" + std::to_string(dead2);
  const std::string refused = "connect: connection refused";
  ScriptServer garbage({{"HTTP/1.1 400 Bad Request\r\n"}});
  // Each inner list is the script of one connection: the PING succeeds on the first, and the ECHO
  // gets an error on the second.
  ScriptServer loading({{"+PONG\r\n"}, {"-LOADING Redis is loading the dataset in memory\r\n"}});

  struct Case {
    std::string bindings;
    std::string err;
  };
  // Port 0 fails while the address is parsed, before any dialling. The garbage server accepts the
  // connection but fails the PING. The loading server's error is not "unknown command", so it
  // neither accepts nor rejects, and the end of the list is reached without a stored error.
  const Case cases[] = {
      {deadAddr, "can't connect to {" + deadAddr + "}: dial tcp " + deadAddr + ": " + refused},
      // The last address's failure is the one reported.
      {deadAddr + "," + dead2Addr, "can't connect to {" + dead2Addr + "}: dial tcp " + dead2Addr + ": " + refused},
      {"10.1.2.3:0", "can't connect to {10.1.2.3:0}: cannot parse host:port from {10.1.2.3:0}"},
      {garbage.Addr(), "can't connect to {" + garbage.Addr() +
                           "}: respio: unexpected response line (possible server error or unsupported concurrent read "
                           "by application)"},
      // Connected, but the ECHO answer decides nothing: no connection error to report.
      {loading.Addr(), "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    auto [out, err] = validateBindings("redis-server", tc.bindings);
    EXPECT_EQ(err.text(), tc.err) << tc.bindings;
    EXPECT_EQ(out, "");
  }
}

// An unexpected fault inside the PING exchange is reported as an error, not passed on.
TEST(RedisDriver, FaultDuringConnectBecomesAnError) {
  // Replaces the dialling function with one that throws, so the exception arises while connect is
  // getting its connection.
  auto restore = redisclient::dialNet.Swap(
      [](const core::Signal*, std::string_view, std::string_view, core::Duration,
         core::Duration) -> core::Result<xnet::ConnPtr> { throw std::runtime_error("broken"); });
  auto [pool, err] = connect("127.0.0.1:6379");
  EXPECT_EQ(pool, nullptr);
  // PING was never sent, so there is no earlier error to show; the exception's own text is not
  // included.
  EXPECT_EQ(err.text(), "panic prev=<nil>");
  EXPECT_EQ(validateBindings("redis-server", "127.0.0.1:6379").second.text(),
            "can't connect to {127.0.0.1:6379}: panic prev=<nil>");
}

// Each check closes what it opened: the scripted server sees both of its connections closed.
TEST(RedisDriver, ValidatorClosesItsConnections) {
  ScriptServer srv({{"+PONG\r\n"}, {"$4\r\nblah\r\n"}});
  auto [out, err] = validateBindings("redis-server", srv.Addr());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(out, srv.Addr());
  // Two connections, one for the PING and one for the ECHO, and both have to be closed by the
  // check.
  EXPECT_TRUE(srv.WaitClientClosed(2));
  auto cmds = srv.Commands();
  ASSERT_EQ(cmds.size(), 2u);
  // The exact bytes in Redis wire format: an array of one string of length 4, and below an array
  // of two.
  EXPECT_EQ(cmds[0], "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(cmds[1], "*2\r\n$4\r\nECHO\r\n$4\r\nblah\r\n");
}

// A redis-server, one with a password and a Sentinel watching the first, on free loopback ports,
// shared by the tests below and stopped by pid at the end.
struct Peer {
  // Owns the running process; assigning an empty Peer lets go of it.
  std::unique_ptr<testutil::Process> proc;
  // Stays 0 when the start failed, so addr() then gives an address that cannot be connected to.
  int port = 0;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

class RedisServers : public ::testing::Test {
 protected:
  // Starts program with args (which name the port) and waits until the port accepts.
  static Peer start(const std::string& program, const std::string& package, int port, std::vector<std::string> args) {
    std::string bin = testutil::FindBinary(program);
    // A missing program fails the test rather than skipping it.
    if (bin.empty()) {
      ADD_FAILURE() << program << " is not installed (Debian package " << package << ", scripts/install-deps.sh)";
      return {};
    }
    // Process::Start takes the program path as the first argument.
    args.insert(args.begin(), bin);
    // The port in the log's name keeps the output of the servers apart.
    auto [proc, err] = testutil::Process::Start(args, dir->Path() + "/" + std::to_string(port) + ".log");
    if (err) {
      ADD_FAILURE() << err.text();
      return {};
    }
    if (!testutil::WaitForPort(port, std::chrono::seconds(10))) {
      ADD_FAILURE() << program << " did not start listening: " << proc->Output();
    }
    // Returned even if the port never opened, so that teardown still owns the process.
    return {std::move(proc), port};
  }

  static Peer startServer(std::vector<std::string> extra) {
    const int port = testutil::FreePort();
    // An empty --save and --appendonly no turn off both forms of persistence, so the two servers
    // can share one directory.
    std::vector<std::string> args = {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                                     "",       "--appendonly",       "no",     "--dir",     dir->Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return start("redis-server", "redis-server", port, args);
  }

  static void SetUpTestSuite() {
    // Comes first, because start() writes its logs there.
    dir = std::make_unique<testutil::TempDir>();
    plain = startServer({});
    secret = startServer({"--requirepass", "secret"});
    // The Sentinel rewrites its configuration file, so it gets one of its own.
    const int port = testutil::FreePort();
    const std::string conf = dir->Path() + "/sentinel.conf";
    // Contains the port of the plain server, which therefore has to be started earlier. The final
    // 1 is the quorum: this single Sentinel is enough.
    std::ofstream(conf) << "port " << port << "\nbind 127.0.0.1\ndir " << dir->Path()
                        << "\nsentinel monitor m 127.0.0.1 " << plain.port << " 1\n";
    sentinel = start("redis-sentinel", "redis-sentinel", port, {conf});
  }

  static void TearDownTestSuite() {
    // Stops the watcher before the server it watches; the directory goes last because the
    // processes use it.
    sentinel = {};
    secret = {};
    plain = {};
    dir.reset();
  }

  // Static, so that one set of processes serves every test of the suite.
  static inline std::unique_ptr<testutil::TempDir> dir;
  static inline Peer plain, secret, sentinel;
};

TEST_F(RedisServers, DataServersAreAccepted) {
  const std::string wildcard = "0.0.0.0:" + std::to_string(plain.port);
  const std::string dead = "127.0.0.1:" + std::to_string(testutil::FreePort());
  // A container's label is not part of any address.
  const std::string labelled = "HN=0123456789ab@(" + dead + "," + plain.addr() + ")";
  for (const std::string& b : {plain.addr(), wildcard, dead + "," + plain.addr(), secret.addr(), labelled}) {
    auto [out, err] = validateBindings("redis-server", b);
    EXPECT_FALSE(err) << b << ": " << err.text();
    EXPECT_EQ(out, b);
  }

  auto [pool, err] = connect(plain.addr());
  ASSERT_FALSE(err) << err.text();
  auto c = pool->Get();
  EXPECT_EQ(c->Do("ECHO", "x").first, redisclient::Reply::Bulk("x"));
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(pool->Close());

  auto [none, authErr] = connect(secret.addr());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(authErr, ErrAuthRequired);
}

TEST_F(RedisServers, SentinelIsRejected) {
  // The first address that decides wins, even with a data server behind it.
  for (const std::string& b : {sentinel.addr(), sentinel.addr() + "," + plain.addr()}) {
    auto [out, err] = validateBindings("redis-sentinel", b);
    EXPECT_EQ(err.text(), "sentinel mode") << b;
    EXPECT_EQ(out, "");
  }
}

// ---- registration and a discovery round -----------------------------------------------------------

class fakeHandle : public HostHandle {
 public:
  explicit fakeHandle(Host h) : host(std::move(h)) {}
  std::uint64_t ID() const override { return 7; }
  // Hands back the options the driver sent, so its "sniff" decides which agents are set up.
  core::Result<std::map<std::string, std::string>> Options() override { return {host.Options, {}}; }
  core::Error SetCredentials(const std::map<std::string, std::string>&) override { return {}; }
  core::Error SetupAgent(const Agent& a) override {
    agents.push_back(a);
    return {};
  }
  std::string String() const override { return host.UUID; }
  Host host;
  std::vector<Agent> agents;
};

class fakeRegistrar : public Registrar {
 public:
  std::vector<std::string> IgnoredBindings() override { return {}; }
  std::int64_t MaxAvailableSlots() override { return -1; }
  // Becomes the prefix of the hashed UUID, as in "1234/" plus the bindings checked below.
  std::uint64_t OsHostID() override { return 1234; }
  // Appears in the expected description, "Redis on db1 listening on ...".
  std::string OsHostName() override { return "db1"; }
  core::Result<HostHandlePtr> RegisterHost(const Host& host) override {
    hosts.push_back(std::make_shared<fakeHandle>(host));
    return {hosts.back(), {}};
  }
  // Keeps the concrete type, so that the test can read the host and agents behind each handle.
  std::vector<std::shared_ptr<fakeHandle>> hosts;
};

TEST_F(RedisServers, RegisteredDriverFindsTheDataServer) {
  // The registry is global, so whatever other tests left in it is dropped before registering.
  resetForTest();
  auto ifaces = listInterfaces.Swap([] {
    return core::Result<std::vector<Interface>>{{{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}}}, {}};
  });
  Register();
  Register();  // a second call changes nothing (a second registration would end the program)

  EXPECT_THAT(driverNames(driverUsed), UnorderedElementsAre("redis"));
  EXPECT_THAT(agentNames(driverAll), UnorderedElementsAre("orv-redis-metrics", "orv-redis-query"));
  optionset::Config cfg;
  cfg.Name = "prog";
  cfg.Init();
  AddConfig(cfg);
  // The option value should reach the process search as two names; the check on asked confirms it.
  ASSERT_FALSE(cfg.Parse({"--drv-redis-daemon=redis-server,redis-check-rdb"}));
  auto current = cfg.CurrentConfig();
  EXPECT_EQ(current["use-drv-redis"].Value, "true");
  EXPECT_EQ(current["drv-redis-use-ipv6"].Value, "true");
  EXPECT_EQ(cfg.UsageText(false).find("drv-redis-daemon"), std::string::npos) << "finder options are hidden";

  // Two redis-server processes: the data server and the Sentinel.
  std::vector<std::string> asked;
  // Both processes carry the name redis-server, so a search by name returns the Sentinel as well.
  auto procs = provider::ps::findProcsByName.Swap([&](int, const std::vector<std::string>& names) {
    asked = names;
    return core::Result<std::vector<provider::ps::ProcessPtr>>{
        {provider::ps::NewProcess(100, 1, "redis-server", {"redis-server"}),
         provider::ps::NewProcess(200, 1, "redis-server", {"redis-server", "*:26379 [sentinel]"})},
        {}};
  });
  // Maps the invented pids to the addresses of the running servers, so validation talks to real
  // processes.
  auto binds = provider::ps::processBindings.Swap(
      [&](int pid, int, const std::string&, bool) { return pid == 100 ? plain.addr() : sentinel.addr(); });
  auto reg = std::make_shared<fakeRegistrar>();
  InstallRegistrar(reg);
  discover::Discover();

  EXPECT_EQ(asked, (std::vector<std::string>{"redis-server", "redis-check-rdb"}));
  // Only the data server may remain; the Sentinel must have been dropped on the way.
  ASSERT_EQ(reg->hosts.size(), 1u);
  const Host& h = reg->hosts[0]->host;
  EXPECT_EQ(h.UUID, checksum::MD5Hex("1234/" + plain.addr()));
  EXPECT_EQ(h.Type, "redis");
  EXPECT_EQ(h.Description, "Redis on db1 listening on " + plain.addr());
  EXPECT_EQ(h.Options, (std::map<std::string, std::string>{{"query-capture", "sniff"}}));
  EXPECT_EQ(reg->hosts[0]->agents, (std::vector<Agent>{{"orv-redis-metrics", {{"binding", plain.addr()}}},
                                                       {"orv-redis-query", {{"binding", plain.addr()}}}}));
  // Leaves no driver or registrar behind for tests that run later in the same program.
  resetForTest();
}

}  // namespace
}  // namespace orv::discover::drivers::redis
