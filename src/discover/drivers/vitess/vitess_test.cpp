#include "discover/drivers/vitess/vitess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/format.h"
#include "optionset/optionset.h"
#include "provider/ps/ps.h"
#include "sys/ps/ps.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::discover::drivers::vitess {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using HostOpts = std::map<std::string, std::string>;

// Each row gives a binding and options and expects either agents or an error text, never both. The
// rows cover the three ways to supply the HTTP part: in the binding, in "binding-http", and in
// both at once, which is an error.
TEST(VitessHostAgents, BindingShapesAndChoices) {
  const std::string gate = "127.0.0.1:3306,http://127.0.0.1:15001";
  const Agent sniffMetrics{"orv-vitess-metrics", {{"binding", "127.0.0.1:3306"}, {"binding-http", "http://127.0.0.1:15001"}}};
  const Agent sniffQuery{"orv-mysql-query", {{"metrics-agent-name", "orv-vitess-metrics"}, {"binding", "127.0.0.1:3306"}}};
  const Agent logMetrics{"orv-vitess-metrics",
                         {{"binding", "127.0.0.1:3306"}, {"binding-http", "http://127.0.0.1:15001"}, {"enable-offhost", "query-log"}}};
  // Builds the agent expected when there is no usable MySQL address: an empty "binding" and the
  // query log switched on.
  auto metricsOnly = [](const std::string& http) {
    return Agent{"orv-vitess-metrics", {{"binding", ""}, {"enable-offhost", "query-log"}, {"binding-http", http}}};
  };
  struct Case {
    std::string binding;
    HostOpts options;
    std::vector<Agent> want;
    std::string err;
    // True when HostAgents gets past its binding checks. The unknown choice "xyz" is therefore
    // logged with a full pair before it is refused, but not logged when the MySQL part is empty.
    bool logsChoice;
  } cases[] = {
      {gate, {{"query-capture", "sniff"}}, {sniffMetrics, sniffQuery}, "", true},
      {gate, {{"query-capture", "query-log"}}, {logMetrics}, "", true},
      {"127.0.0.1:3306", {{"query-capture", "sniff"}, {"binding-http", "http://127.0.0.1:15001"}}, {sniffMetrics, sniffQuery}, "", true},
      {"127.0.0.1:3306,http://127.0.0.1:15001", {{"query-capture", "sniff"}, {"binding-http", ""}}, {sniffMetrics, sniffQuery}, "", true},
      // A tablet (no MySQL part) or a repeated address: the metrics agent alone, whatever the choice.
      {",http://127.0.0.1:15100", {{"query-capture", "sniff"}}, {metricsOnly("http://127.0.0.1:15100")}, "", false},
      {"", {{"query-capture", "xyz"}, {"binding-http", "http://h:1"}}, {metricsOnly("http://h:1")}, "", false},
      {"h:1,h:1", {{"query-capture", "sniff"}}, {metricsOnly("h:1")}, "", false},
      {"127.0.0.1:3306", {{"query-capture", "sniff"}}, {}, "bindings should be MySQL,HTTP and received '127.0.0.1:3306'", false},
      {gate, {{"query-capture", "sniff"}, {"binding-http", "http://h:1"}}, {},
       "bindings should be MySQL,HTTP and received '127.0.0.1:3306,http://127.0.0.1:15001'", false},
      {"127.0.0.1:3306", {}, {}, "missing option query-capture", false},
      {gate, {{"query-capture", "xyz"}}, {}, "bad query capture 'xyz'", true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the log line of an earlier row from satisfying this one.
    testutil::LogCapture logs;
    auto [agents, err] = HostAgents(c.binding, c.options);
    EXPECT_EQ(agents, c.want) << c.binding;
    // An empty text stands for success, so a row that expects agents also fails when an error
    // comes with them.
    EXPECT_EQ(err ? err.text() : "", c.err) << c.binding;
    EXPECT_EQ(logs.Text().find("query capture set to") != std::string::npos, c.logsChoice) << c.binding;
  }
}

// A listening socket on 127.0.0.1 and a free port.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return -1;
  }
  // The port comes back in network byte order and must be converted before it is printed into an
  // address.
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback server that writes the given pieces to every connection it accepts, with a short
// pause between them, and then closes the connection.
class greeter {
 public:
  explicit greeter(std::vector<std::string> pieces) : fd_(listenLoopback(port_)) {
    thread_ = std::jthread([this, pieces = std::move(pieces)](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop see a stop request; a plain accept would block
        // the destructor for good when no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        for (std::size_t i = 0; i < pieces.size(); i++) {
          // The pause makes it likely that the pieces reach the probe in separate reads. Sent back
          // to back, header and payload could arrive together and the second read in isMySQL would
          // go untested.
          if (i > 0) std::this_thread::sleep_for(50ms);
          // The probe may have closed its end already; without MSG_NOSIGNAL such a send would
          // raise SIGPIPE and end the test program.
          if (::send(c, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(c);
      }
    });
  }
  ~greeter() {
    // The order matters: the thread polls fd_ until it has ended, so the socket is closed only
    // after the join.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return core::Sprintf("127.0.0.1:%d", port_); }

 private:
  // Must stay declared before fd_: members are initialised in this order, and listenLoopback
  // writes the port while fd_ is being initialised. The other way round, the 0 here would
  // overwrite it.
  int port_ = 0;
  int fd_;
  std::jthread thread_;
};

// The 4-byte header (3-byte little-endian length, sequence 0) and the payload.
std::string packet(const std::string& payload) {
  // A payload of 37 bytes gets the header 25 00 00 00 in hex. The length counts the payload alone,
  // so the whole packet is 41 bytes.
  std::string h = {char(payload.size() & 0xff), char((payload.size() >> 8) & 0xff), char((payload.size() >> 16) & 0xff), 0};
  return h + payload;
}

TEST(VitessProbe, MySQLGreeting) {
  // One byte for protocol 10, 11 for the version, a terminating zero and 24 fillers make 37 bytes.
  // The protocol byte is a literal of its own because the "8" after it would be read as a further
  // hex digit.
  const std::string handshake = std::string("\x0a") + "8.0.30-test" + '\0' + std::string(24, 'x');
  const std::string full = packet(handshake);
  // The refused rows fail for different reasons: the first 20 bytes are under the minimum of 21,
  // "more" makes 45 bytes where 41 are declared, protocol 9 has the wrong fifth byte, and the
  // short greeting is 9 bytes in all.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool want;
  } cases[] = {
      {"greeting", {full}, true},
      {"header first, then the payload", {full.substr(0, 4), full.substr(4)}, true},
      {"cut short", {full.substr(0, 20)}, false},
      {"trailing bytes", {full + "more"}, false},
      {"protocol 9", {packet(std::string("\x09") + handshake.substr(1))}, false},
      {"too short to be a greeting", {packet(std::string("\x0a") + "8.0" + '\0')}, false},
      {"closed without a word", {}, false},
  };
  for (const auto& c : cases) {
    greeter g(c.pieces);
    EXPECT_EQ(isMySQL(g.Address()), c.want) << c.name;
  }

  // A listener that never answers: the probe gives up after its read time-out.
  int port = 0;
  // Nothing accepts on this socket, yet connecting succeeds because the kernel completes it from
  // the listen queue. The wait thus falls on the read.
  int fd = listenLoopback(port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(isMySQL(core::Sprintf("0.0.0.0:%d", port)));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the probe did wait and did not fail at once; it leaves 100 ms of
  // slack below the 500 ms time-out. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
  ::close(fd);

  EXPECT_FALSE(isMySQL("not an address"));
}

TEST(VitessProbe, StatusPage) {
  testutil::TestServer srv;
  const std::string addr = core::Sprintf("127.0.0.1:%d", srv.Port());
  struct Case {
    int status;
    std::string body, location;
    bool want;
    std::string logged;
  } cases[] = {
      {200, "ok", "", true, ""},
      {200, "not ok", "", true, ""},
      {200, "OK\n", "", false, core::Sprintf("isVitessHTTP received an unexpected response on \"%s\": \"OK\\n\"", addr)},
      {500, "ok", "", false, core::Sprintf("isVitessHTTP could not connect to \"%s\": HTTP 500\n", addr)},
      {302, "", "/debug/health?again", false, "HTTP redirects attempted"},
  };
  for (const auto& c : cases) {
    srv.Handle([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.location.empty()) res.set_header("Location", c.location);
      res.set_content(c.body, "text/plain");
    });
    testutil::LogCapture logs;
    const auto before = srv.Requests().size();
    auto got = isVitessHTTP(core::Sprintf("0.0.0.0:%d", srv.Port()));
    EXPECT_EQ(got, c.want ? srv.URL() : "") << c.status << " " << c.body;
    if (!c.logged.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(c.logged));
    }
    auto seen = srv.Requests();
    ASSERT_EQ(seen.size(), before + 1) << "one request, no redirect followed";
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().path, "/debug/health");
  }
  // Behind a proxy (HTTP or SOCKS5; nothing listens at either), this host's page is still read
  // directly.
  srv.Handle([](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  for (const char* scheme : {"http", "socks5"}) {
    ASSERT_FALSE(xnet::NetSetup(core::Sprintf("%s://127.0.0.1:%d", scheme, testutil::FreePort()), false, false));
    EXPECT_EQ(isVitessHTTP(addr), srv.URL()) << scheme;
  }
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  testutil::LogCapture logs;
  EXPECT_EQ(isVitessHTTP(core::Sprintf("127.0.0.1:%d", testutil::FreePort())), "") << "nothing listens there";
  EXPECT_EQ(isVitessHTTP("not an address"), "");
}

// The vtgate stand-in program, started as `name` (a copy of it when the name differs) on the
// given ports; stopped by its pid when destroyed.
struct standIn {
  standIn(const testutil::TempDir& dir, const std::string& name, int mysqlPort, int httpPort) {
    std::string bin = ORV_BUILD_DIR "/vtgate";
    // The driver selects processes by program name and treats "vttablet" differently, so the same
    // program has to run under another file name to pass for a tablet.
    if (name != "vtgate") {
      std::string copy = dir.Path() + "/" + name;
      std::filesystem::copy_file(bin, copy, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
      bin = copy;
    }
    std::vector<std::string> argv{bin};
    // A port of 0 leaves the flag out, which is how a tablet without a MySQL port is started.
    if (mysqlPort) argv.push_back(core::Sprintf("--mysql=%d", mysqlPort));
    if (httpPort) argv.push_back(core::Sprintf("--http=%d", httpPort));
    auto [p, err] = testutil::Process::Start(argv, dir.Path() + "/" + name + ".log");
    EXPECT_FALSE(err) << err.text();
    proc = std::move(p);
    // Waiting until the ports answer keeps the probes from running before the program is up, when
    // they would find nothing.
    for (int port : {mysqlPort, httpPort}) {
      if (port) {
        EXPECT_TRUE(testutil::WaitForPort(port)) << name << " is not listening on " << port;
      }
    }
  }
  std::unique_ptr<testutil::Process> proc;
};

TEST(VitessValidator, BindingsOfStandInServers) {
  testutil::TempDir dir;
  const int mysqlPort = testutil::FreePort(), httpPort = testutil::FreePort();
  standIn gate(dir, "vtgate", mysqlPort, httpPort);
  ASSERT_TRUE(gate.proc);
  const std::string m = core::Sprintf("127.0.0.1:%d", mysqlPort), h = core::Sprintf("127.0.0.1:%d", httpPort);

  struct Case {
    std::string base, bindings, want, err;
  } cases[] = {
      {"vtgate", m + "," + h, m + ",http://" + h, ""},
      {"vtgate", h + "," + m, m + ",http://" + h, ""},
      {"vttablet", h, ",http://" + h, ""},
      {"vtgate", "HN=0123456789ab@(" + m + "," + h + ")", m + ",http://" + h, ""},
      {"vttablet", m + "," + h, ",http://" + h, ""},  // a tablet's ports are never taken for MySQL
      {"vtgate", m, "", "unexpected EOF"},
      {"vtgate", h, "", "unexpected EOF"},
      {"vtgate", m + "," + m, "", "multiple MySQL bindings"},
      {"vttablet", h + "," + h, "", "multiple HTTP bindings"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture logs;
    auto [got, err] = validateBindings(c.base, c.bindings);
    EXPECT_EQ(got, c.want) << c.base << " " << c.bindings;
    EXPECT_EQ(err ? err.text() : "", c.err) << c.base << " " << c.bindings;
  }

  testutil::LogCapture logs;
  validateBindings("vtgate", m);
  EXPECT_THAT(logs.Text(), HasSubstr(core::Sprintf(
                               "Vitess validator failed validatingVttablet=false mysqlBinding=\"%s\" httpBinding=\"\"", m)));
}

// Records the hosts and agents a discovery round declares.
class recorder : public Registrar {
 public:
  // Stands for one registered host and keeps the agents set up on it in the order they arrive.
  struct handle : HostHandle {
    Host host;
    std::vector<Agent> agents;
    std::uint64_t ID() const override { return 1; }
    // Hands back the options the host was declared with, so agent rules see the values that
    // discovery put there.
    core::Result<HostOpts> Options() override { return {host.Options, {}}; }
    core::Error SetCredentials(const std::map<std::string, std::string>&) override { return {}; }
    core::Error SetupAgent(const Agent& a) override {
      agents.push_back(a);
      return {};
    }
    std::string String() const override { return host.UUID; }
  };
  std::vector<std::string> IgnoredBindings() override { return {}; }
  std::int64_t MaxAvailableSlots() override { return -1; }
  std::uint64_t OsHostID() override { return 1234; }
  std::string OsHostName() override { return "db1"; }
  core::Result<HostHandlePtr> RegisterHost(const Host& host) override {
    auto h = std::make_shared<handle>();
    h->host = host;
    // The list and the caller share the handle, so agents set up after registration are visible
    // through Find.
    hosts.push_back(h);
    return {h, {}};
  }
  // The host whose description ends with these bindings.
  std::shared_ptr<handle> Find(const std::string& bindings) const {
    for (const auto& h : hosts) {
      if (h->host.Description.ends_with("listening on " + bindings)) return h;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<handle>> hosts;
};

TEST(VitessRegister, OptionAndDiscoveryRound) {
  resetForTest();
  // A destructor does the clean-up so that it also runs when an ASSERT leaves the test early.
  // Declared first, it runs after the later locals are gone.
  struct emptyRegistryAtEnd {
    ~emptyRegistryAtEnd() { resetForTest(); }
  } atEnd;
  Register();
  Register();  // a second call must not register the name twice (that ends the program)
  EXPECT_THAT(driverNames(driverUsed), Not(Contains("vitess"))) << "hidden until enabled";
  // Each parse gets a fresh option set bound to the driver's variables.
  auto parse = [](const std::vector<std::string>& args) {
    optionset::Config cfg;
    cfg.Name = "prog";
    cfg.Init();
    AddConfig(cfg);
    return cfg.Parse(args);
  };
  // A choice the driver did not register is refused while the flags are parsed, before any
  // discovery.
  EXPECT_THAT(parse({"--drv-vitess-query-capture=xyz"}).text(), HasSubstr("value not allowed"));
  // The values set here stay in the driver's variables and steer the round below, which is why the
  // vtgate is expected with "query-log" and not with the default "sniff".
  ASSERT_FALSE(parse({"--use-drv-vitess", "--drv-vitess-query-capture=query-log"}));
  EXPECT_THAT(agentNames(driverUsed), testing::IsSupersetOf({"orv-vitess-metrics", "orv-mysql-query"}));

  testutil::TempDir dir;
  const int mysqlPort = testutil::FreePort(), httpPort = testutil::FreePort(), tabletPort = testutil::FreePort();
  standIn gate(dir, "vtgate", mysqlPort, httpPort);
  standIn tablet(dir, "vttablet", 0, tabletPort);
  auto rec = std::make_shared<recorder>();
  InstallRegistrar(rec);
  auto lookup = provider::ps::processBindings.Swap(sys::ps::GetProcessBindingsText);
  testutil::LogCapture logs;
  discover::Discover();
  // Adds the captured log to the message of any check that fails from here on.
  SCOPED_TRACE(logs.Text());

  const std::string m = core::Sprintf("127.0.0.1:%d", mysqlPort);
  const std::string h = core::Sprintf("http://127.0.0.1:%d", httpPort);
  const std::string t = core::Sprintf("http://127.0.0.1:%d", tabletPort);
  auto g = rec->Find(m + "," + h);
  ASSERT_TRUE(g) << "the vtgate stand-in was not registered";
  EXPECT_EQ(g->host.Type, "vitess");
  EXPECT_EQ(g->host.Options, (HostOpts{{"query-capture", "query-log"}}));
  EXPECT_EQ(g->agents,
            (std::vector<Agent>{{"orv-vitess-metrics", {{"binding", m}, {"binding-http", h}, {"enable-offhost", "query-log"}}}}));
  // The leading comma is the empty MySQL part of a tablet. Its agent reads the query log because
  // there is no MySQL address, not because of the flag above.
  auto tb = rec->Find("," + t);
  ASSERT_TRUE(tb) << "the vttablet stand-in was not registered";
  EXPECT_EQ(tb->agents,
            (std::vector<Agent>{{"orv-vitess-metrics", {{"binding", ""}, {"enable-offhost", "query-log"}, {"binding-http", t}}}}));
}

}  // namespace
}  // namespace orv::discover::drivers::vitess
