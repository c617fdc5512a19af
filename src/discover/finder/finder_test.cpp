#include "discover/finder/finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checksum/checksum.h"
#include "provider/ps/ps.h"
#include "testutil/testutil.h"

namespace orv::discover::finder {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace ps = provider::ps;

// Collects the agents it is given and refuses one by name, so a test can see that one failed agent
// does not keep the others from being set up.
class handle : public HostHandle {
 public:
  explicit handle(std::uint64_t id) : id_(id) {}
  std::uint64_t ID() const override { return id_; }
  core::Result<std::map<std::string, std::string>> Options() override { return {options, {}}; }
  core::Error SetCredentials(const std::map<std::string, std::string>&) override { return {}; }
  core::Error SetupAgent(const Agent& a) override {
    if (a.Name == "refused") return core::Error::New("agent not defined");
    agents.push_back(a);
    return {};
  }
  std::string String() const override { return "host " + std::to_string(id_); }
  std::map<std::string, std::string> options;
  std::vector<Agent> agents;

 private:
  std::uint64_t id_;
};

// Records the hosts; gives each a handle; "known" UUIDs come back as already registered.
class registrar : public DriverRegistrar {
 public:
  std::string DriverName() override { return "mysql"; }
  std::vector<std::string> IgnoredBindings() override { return ignored; }
  // A negative limit is reported as -1, meaning no limit. Otherwise the count shrinks with each
  // recorded host: limit 1 with one host gives 0, which ends the round.
  std::int64_t MaxAvailableSlots() override { return limit < 0 ? -1 : limit - static_cast<std::int64_t>(hosts.size()); }
  std::uint64_t OsHostID() override { return 1234; }
  std::string OsHostName() override { return "db1"; }
  core::Result<HostHandlePtr> RegisterHost(const Host& h) override {
    // Recorded even when the UUID is known, so hosts counts calls and not distinct servers. As the
    // push comes first, the ids start at 101.
    hosts.push_back(h);
    auto hh = std::make_shared<handle>(100 + hosts.size());
    // The handle gives back the host's options, which is how "query-capture" can reach the agent
    // set.
    hh->options = h.Options;
    handles.push_back(hh);
    // A known UUID returns a handle and an error together, the pair that the finder treats as
    // success.
    return {hh, known.count(h.UUID) ? ErrAlreadyRegistered : core::Error{}};
  }
  std::vector<std::string> ignored;
  std::int64_t limit = -1;
  std::set<std::string> known;
  std::vector<Host> hosts;
  std::vector<std::shared_ptr<handle>> handles;
};

// One row of the made-up process table. Empty args stand for a command line that holds just the
// executable path.
struct proc {
  int pid, ppid;
  std::string exe;
  std::string bindings;
  std::vector<std::string> args{};
};

// Holds the process table and the overrides that read it. The overrides capture this, so they must
// not outlive the fixture.
class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg = std::make_shared<registrar>();
    // Stands in for the search by name: it filters the table as the real lookup would by base
    // name, and fails the test if another mode is asked for.
    guards.push_back(std::make_shared<decltype(ps::findProcsByName)::Override>(
        ps::findProcsByName.Swap([this](int mode, const std::vector<std::string>& names) {
          EXPECT_EQ(mode, 1) << "base-name mode";
          std::vector<ps::ProcessPtr> out;
          for (const auto& p : procs) {
            // For a path without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole
            // text is taken.
            std::string base = p.exe.substr(p.exe.rfind('/') + 1);
            if (std::find(names.begin(), names.end(), base) != names.end()) {
              out.push_back(ps::NewProcess(p.pid, p.ppid, p.exe, p.args.empty() ? std::vector<std::string>{p.exe} : p.args));
            }
          }
          return core::Result<std::vector<ps::ProcessPtr>>{out, {}};
        })));
    guards.push_back(std::make_shared<decltype(ps::findProcess)::Override>(ps::findProcess.Swap([this](int pid) {
      // Counted before the search, so failed lookups count too.
      lookups++;
      for (const auto& p : procs) {
        if (p.pid == pid) return core::Result<ps::ProcessPtr>{ps::NewProcess(p.pid, p.ppid, p.exe, {p.exe}), {}};
      }
      return core::Result<ps::ProcessPtr>{nullptr, core::Error::New("no such process")};
    })));
    // Takes the place of reading the listening addresses. The mode and sort flags are ignored, so
    // the text comes back just as the table has it.
    guards.push_back(std::make_shared<decltype(ps::processBindings)::Override>(
        ps::processBindings.Swap([this](int pid, int, const std::string&, bool) {
          for (const auto& p : procs) {
            if (p.pid == pid) return p.bindings;
          }
          return std::string();
        })));
  }

  FinderPtr finder(Validators v = {}) {
    auto f = New("MySQL", {"mysqld", "mariadbd"}, std::move(v));
    f->SetRegistrar(reg);
    return f;
  }

  // Fails without "query-capture", which shows whether the host options arrived. Otherwise it
  // gives one agent that the handle takes and one that it refuses.
  static core::Result<std::vector<Agent>> agents(int, const std::string& b, const std::map<std::string, std::string>& o) {
    if (!o.count("query-capture")) return {{}, core::Error::New("missing option query-capture")};
    return {{{"orv-mysql-metrics", {{"binding", b}}}, {"refused", {}}}, {}};
  }

  std::vector<proc> procs;
  std::shared_ptr<registrar> reg;
  int lookups = 0;
  // Declared last so that it is destroyed first: the overrides go away while the fields their
  // lambdas use still exist. The void pointers let guards of different types share one vector.
  std::vector<std::shared_ptr<void>> guards;
};

// Pids 10 and 11 become hosts. Pid 12 listens nowhere, and pid 13 has a name that was not asked
// for.
TEST_F(FinderTest, RegistersEachServerWithItsUUIDAndAgents) {
  procs = {{10, 1, "/usr/sbin/mysqld", "0.0.0.0:3306,[::]:3306"},
           {11, 1, "/usr/sbin/mariadbd", "127.0.0.1:3307"},
           {12, 1, "/usr/sbin/mysqld", ""},
           {13, 1, "/bin/bash", "127.0.0.1:1"}};
  testutil::LogCapture logs(log::DEBUG);
  finder()->Discover(agents, {{"query-capture", "sniff"}});
  ASSERT_EQ(reg->hosts.size(), 2u);
  const Host h = reg->hosts[0];
  EXPECT_EQ(h.UUID, checksum::MD5Hex("1234/0.0.0.0:3306,[::]:3306"));
  EXPECT_EQ(h.UUID.size(), 32u);
  EXPECT_EQ(h.Name, "db1");
  EXPECT_EQ(h.Type, "mysql");
  EXPECT_EQ(h.Description, "MySQL on db1 listening on 0.0.0.0:3306,[::]:3306");
  EXPECT_EQ(h.Options.at("query-capture"), "sniff");
  EXPECT_FALSE(h.Orphan);
  EXPECT_NE(reg->hosts[1].UUID, h.UUID) << "another port, another host";
  EXPECT_THAT(reg->handles[0]->agents, ElementsAre(Agent{"orv-mysql-metrics", {{"binding", "0.0.0.0:3306,[::]:3306"}}}));
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("looking for new MySQL servers"));
  EXPECT_THAT(text, HasSubstr("no bindings found for mysqld, pid 12"));
  EXPECT_THAT(text, HasSubstr("found mysqld, pid 10 bound to 0.0.0.0:3306,[::]:3306"));
  EXPECT_THAT(text, HasSubstr("mysqld [MySQL], pid 10 scheduled for registration with uuid " + h.UUID +
                              " @ 0.0.0.0:3306,[::]:3306"));
  // The agent set returns two agents: one is recorded, and the one named "refused" makes up the
  // failed count.
  EXPECT_THAT(text, HasSubstr("1 agent(s) registered for MySQL host host 101 (1 failed)"));

  // The same server in a later round: the same UUID, already known, agents declared again.
  reg->known.insert(h.UUID);
  finder()->Discover(agents, {{"query-capture", "sniff"}});
  ASSERT_EQ(reg->hosts.size(), 4u);
  EXPECT_EQ(reg->hosts[2].UUID, h.UUID);
  // The second round adds entries three and four, so the repeated server gets id 100 + 3 = 103.
  EXPECT_THAT(logs.Text(), HasSubstr("uuid " + h.UUID + " (mysqld 10) is already known with id 103"));
  EXPECT_EQ(reg->handles[2]->agents.size(), 1u);
}

TEST_F(FinderTest, ChecksDropProcessesBeforeRegistration) {
  procs = {{20, 1, "/usr/lib/postgresql/15/bin/postgres", "127.0.0.1:5432"},
           {21, 20, "/usr/lib/postgresql/15/bin/postgres", "127.0.0.1:5432"},
           {22, 20, "/usr/lib/postgresql/15/bin/postgres", "127.0.0.1:5432"},
           {23, 99, "/usr/sbin/mysqld", "127.0.0.1:3306"},  // parent gone: kept
           {24, 1, "/usr/sbin/mysqld", "127.0.0.1:3310"},
           {25, 1, "/usr/sbin/mysqld", "10.0.0.1:3311", {"mysqld", "--bad"}},
           {26, 1, "/usr/sbin/mysqld", "HN=0123456789ab@(172.17.0.2:3306,172.17.0.2:33060)"}};
  auto f = New("PostgreSQL", {"postgres", "mysqld"},
               {.ppname = [](const std::string& parent) { return parent != "postgres"; },
                .cmdline = [](const std::vector<std::string>& args) { return args.size() < 2; },
                .bindings = [](const std::string&, const std::string& b) -> core::Result<std::string> {
                  if (b == "127.0.0.1:3310") return {"", core::Error::New("not a server")};
                  if (b == "127.0.0.1:3306") return {"127.0.0.1:3306,extra", {}};
                  return {b, {}};
                }});
  f->SetRegistrar(reg);
  reg->ignored = {"127.0.0.1:5432", "172.17.0.2:33060"};
  testutil::LogCapture logs(log::DEBUG);
  f->Discover(agents, {{"query-capture", "poll"}});
  ASSERT_EQ(reg->hosts.size(), 1u);
  EXPECT_EQ(reg->hosts[0].UUID, checksum::MD5Hex("1234/127.0.0.1:3306,extra")) << "the UUID of the checked bindings";
  EXPECT_EQ(lookups, 3) << "parents (1, 20, 99) are looked up once each";
  std::string text = logs.Text();
  EXPECT_THAT(text, Not(HasSubstr("pid 21"))) << "workers are dropped before anything else";
  EXPECT_THAT(text, HasSubstr("postgres, pid 20 listening on ignored binding 127.0.0.1:5432"));
  EXPECT_THAT(text, HasSubstr("mysqld, pid 26 listening on ignored binding 172.17.0.2:33060")) << "inside a label";
  EXPECT_THAT(text, HasSubstr("found mysqld, pid 23 bound to 127.0.0.1:3306 -> 127.0.0.1:3306,extra: <nil>"));
  EXPECT_THAT(text, HasSubstr("found mysqld, pid 24 bound to 127.0.0.1:3310 < rejected: not a server"));
  EXPECT_THAT(text, HasSubstr("cmdline rejected for mysqld [PostgreSQL], pid 25"));
}

// The first server uses the only slot even though its agent set fails, because the host is
// registered before the agents are asked for. The check before pid 31 then sees 1 - 1 = 0 and
// stops.
TEST_F(FinderTest, SlotLimitAndAgentSetFailures) {
  procs = {{30, 1, "/usr/sbin/mysqld", "127.0.0.1:3306"}, {31, 1, "/usr/sbin/mysqld", "127.0.0.1:3307"}};
  reg->limit = 1;
  testutil::LogCapture logs(log::DEBUG);
  finder()->Discover(agents, {});  // no query-capture: the agent set fails
  ASSERT_EQ(reg->hosts.size(), 1u);
  EXPECT_TRUE(reg->handles[0]->agents.empty()) << "registered, no agents";
  EXPECT_THAT(logs.Text(), HasSubstr("unable to get agent set: missing option query-capture"));
  EXPECT_THAT(logs.Text(), HasSubstr("no slots available; aborting MySQL discovery"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("pid 31")));
}

// Sets a value through the pointers from Options and checks that the same finder then acts on it.
TEST_F(FinderTest, OptionsAreHiddenAndBound) {
  auto f = finder();
  auto opts = f->Options();
  ASSERT_EQ(opts.size(), 4u);
  for (const auto& [name, spec] : opts) EXPECT_TRUE(spec.Hidden) << name;
  EXPECT_EQ(opts.at("daemon").Usage, "Comma-separated list of daemons to recognize as MySQL");
  EXPECT_EQ(opts.at("sort-binds").Usage, "Sort the IPv4/IPv6 bindings for MySQL");
  // A lone comma leaves no names and is refused, while the trailing commas on the next line are
  // dropped and leave one name.
  EXPECT_EQ(optionset::SetValue(opts.at("daemon").VarPtr, ","), optionset::ErrEmptyList);
  EXPECT_FALSE(optionset::SetValue(opts.at("daemon").VarPtr, "mysqld-debug,,"));
  // This name is not among the fixture's defaults, so the process can be found only if the new
  // list replaced them.
  procs = {{40, 1, "/usr/sbin/mysqld-debug", "127.0.0.1:3306"}};
  f->Discover(agents, {{"query-capture", "sniff"}});
  EXPECT_EQ(reg->hosts.size(), 1u) << "the daemon option changes the names looked for";
}

// Covers the wildcard forms, ordinary addresses that must come through unchanged, the restored
// IPv6 brackets, and input that is refused with its own text in the message.
TEST(ConnectableTest, Table) {
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"0.0.0.0:3306", "127.0.0.1:3306", ""},  {"0:3306", "127.0.0.1:3306", ""},
      {"[::]:6379", "[::1]:6379", ""},         {"10.1.2.3:5432", "10.1.2.3:5432", ""},
      {"[fe80::1]:27017", "[fe80::1]:27017", ""},
      {"10.1.2.3:0", "", "cannot parse host:port from {10.1.2.3:0}"},
      {"10.1.2.3:65535", "", "cannot parse host:port from {10.1.2.3:65535}"},
      {":3306", "", "cannot parse host:port from {:3306}"},
      {"nonsense", "", "cannot parse host:port from {nonsense}"},
  };
  for (const auto& c : cases) {
    auto [out, err] = GetConnectableHostAndPort(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(err ? err.text() : "", c.err) << c.in;
  }
}

}  // namespace
}  // namespace orv::discover::finder
