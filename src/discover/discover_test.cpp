/*
 * Tests the driver registry against a fake registrar and drivers that only count their runs. A
 * round is followed from Discover through the drivers, with one that throws, one hidden, one
 * disabled and a registrar that runs out of slots. Other tests use the registrar that
 * RegisterDriver hands back, the option set and the errors that end the program. The registry is
 * shared by the whole process, so the fixture empties it around each test.
 */
#include "discover/discover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <stdexcept>

#include "testutil/testutil.h"

namespace orv::discover {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A driver that counts its rounds and may fail.
class countingDriver : public Driver {
 public:
  void Discover() override {
    // Counted before the hook, so a run that throws still counts.
    runs++;
    if (onRun) onRun();
  }
  int runs = 0;
  std::function<void()> onRun;
};

// Stands for the registrar's own handle and records the agents that reach it; a name refused
// earlier leaves no trace here.
class fakeHandle : public HostHandle {
 public:
  std::uint64_t ID() const override { return 7; }
  core::Result<std::map<std::string, std::string>> Options() override { return {{}, {}}; }
  core::Error SetCredentials(const std::map<std::string, std::string>&) override { return {}; }
  core::Error SetupAgent(const Agent& a) override {
    agents.push_back(a.Name);
    return {};
  }
  std::string String() const override { return "host 7"; }
  std::vector<std::string> agents;
};

// Hands back the same handle for every host, together with ErrAlreadyRegistered when known is set,
// so a test can check that handle and error travel together.
class fakeRegistrar : public Registrar {
 public:
  std::vector<std::string> IgnoredBindings() override { return {}; }
  std::int64_t MaxAvailableSlots() override { return slots; }
  std::uint64_t OsHostID() override { return 1234; }
  std::string OsHostName() override { return "db1"; }
  core::Result<HostHandlePtr> RegisterHost(const Host& h) override {
    hosts.push_back(h);
    return {handle, known ? ErrAlreadyRegistered : core::Error{}};
  }
  std::int64_t slots = -1;
  bool known = false;
  std::shared_ptr<fakeHandle> handle = std::make_shared<fakeHandle>();
  std::vector<Host> hosts;
};

// Empties the registry before and after each test, so driver names from different tests cannot
// clash. The interface list is replaced for the fixture's lifetime, which keeps the logged
// interface text the same on every machine.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { resetForTest(); }
  ~RegistryTest() override { resetForTest(); }
  core::Var<std::function<core::Result<std::vector<Interface>>()>>::Override ifaces =
      listInterfaces.Swap([] { return core::Result<std::vector<Interface>>{{{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}}}, {}}; });
};

// Of the four drivers only a and b may run: hidden starts disabled because it is registered as
// hidden, and off is switched off. The exception from a must be contained by the round, with a
// report on stderr and a log line naming the driver.
TEST_F(RegistryTest, RoundRunsEnabledDriversAndContainsFaults) {
  auto a = std::make_shared<countingDriver>(), b = std::make_shared<countingDriver>(),
       hidden = std::make_shared<countingDriver>(), off = std::make_shared<countingDriver>();
  a->onRun = [] { throw std::runtime_error("broken invariant"); };
  RegisterDriver("a", a, {}, {}, false);
  RegisterDriver("b", b, {}, {}, false);
  RegisterDriver("hidden", hidden, {}, {}, true);
  RegisterDriver("off", off, {}, {}, false);
  SetEnabled("off", false);
  auto r = std::make_shared<fakeRegistrar>();
  InstallRegistrar(r);

  testutil::LogCapture logs(log::DEBUG);
  ::testing::internal::CaptureStderr();
  Discover();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(b->runs, 1) << "a failing driver does not end the round";
  EXPECT_EQ(hidden->runs, 0);
  EXPECT_EQ(off->runs, 0);
  EXPECT_THAT(err, HasSubstr("panic for a driver:\nbroken invariant\n"));
  // Calling back() on an empty string is undefined, so the test stops here if nothing was
  // reported.
  ASSERT_FALSE(err.empty());
  EXPECT_NE(err.back(), '\n') << "the report ends with the stack trace";
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("discovery failed for a"));
  EXPECT_THAT(text, HasSubstr("triggering host discovery round"));
  EXPECT_THAT(text, HasSubstr("starting discovery for b"));
  EXPECT_THAT(text, HasSubstr("host discovery round finished"));
  EXPECT_THAT(text, HasSubstr("network interfaces: <Iface: lo Flags: up|loopback Addrs: [127.0.0.1/8]>"));

  // The interface line is written once; the hidden driver runs once enabled.
  SetEnabled("hidden", true);
  testutil::LogCapture again(log::DEBUG);
  ::testing::internal::CaptureStderr();
  Discover();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hidden->runs, 1);
  EXPECT_THAT(again.Text(), Not(HasSubstr("network interfaces:")));
}

// With slots at 0 after one run the other driver is skipped, yet the round still logs its end.
// With -5 both run, so the total goes from 1 to 3.
TEST_F(RegistryTest, NoSlotsEndsTheRoundNegativeMeansNoLimit) {
  auto a = std::make_shared<countingDriver>(), b = std::make_shared<countingDriver>();
  auto r = std::make_shared<fakeRegistrar>();
  a->onRun = [r] { r->slots = 0; };  // the first driver uses the last slot
  // Both drivers carry the hook, since the test does not assume which one a round visits first.
  b->onRun = [r] { r->slots = 0; };
  RegisterDriver("a", a, {}, {}, false);
  RegisterDriver("b", b, {}, {}, false);
  InstallRegistrar(r);
  testutil::LogCapture logs(log::DEBUG);
  Discover();
  EXPECT_EQ(a->runs + b->runs, 1);
  EXPECT_THAT(logs.Text(), HasSubstr("no extra slots; aborting discovery"));
  EXPECT_THAT(logs.Text(), HasSubstr("host discovery round finished"));

  r->slots = -5;
  // Without this the first driver would set slots to 0 again and end the second round early.
  a->onRun = b->onRun = nullptr;
  Discover();
  EXPECT_EQ(a->runs + b->runs, 3);
}

// The registrar returned by RegisterDriver checks the agents asked of its handles: a declared one
// reaches fakeHandle, an undeclared one is answered with ErrAgentNotDefined and logged with the
// driver's name.
TEST_F(RegistryTest, HandlesRefuseAgentsTheDriverDidNotDeclare) {
  auto reg = RegisterDriver("mysql", std::make_shared<countingDriver>(), {"orv-mysql-metrics"}, {}, false);
  auto r = std::make_shared<fakeRegistrar>();
  r->known = true;
  InstallRegistrar(r);
  EXPECT_EQ(reg->DriverName(), "mysql");
  EXPECT_EQ(reg->OsHostID(), 1234u);
  EXPECT_EQ(reg->OsHostName(), "db1");
  auto [h, err] = reg->RegisterHost(Host{.UUID = "u1"});
  EXPECT_EQ(err, ErrAlreadyRegistered) << "the error comes back with the handle";
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID(), 7u);
  testutil::LogCapture logs(log::DEBUG);
  EXPECT_FALSE(h->SetupAgent({"orv-mysql-metrics", {}}));
  EXPECT_EQ(h->SetupAgent({"orv-redis-metrics", {}}), ErrAgentNotDefined);
  EXPECT_THAT(r->handle->agents, ::testing::ElementsAre("orv-mysql-metrics"));
  EXPECT_THAT(logs.Text(), HasSubstr("driver mysql tried to register undefined agent orv-redis-metrics"));

  // A driver registered after the registrar was installed gets it too.
  auto late = RegisterDriver("late", std::make_shared<countingDriver>(), {}, {}, false);
  EXPECT_EQ(late->OsHostName(), "db1");
}

// Three drivers cover the cases: mysql visible, es hidden and left off, vitess hidden but enabled
// by its option. The agent orv-mysql-query is declared by two of them and must be listed once.
TEST_F(RegistryTest, OptionsAndListings) {
  bool flag = false;
  std::string secret = "s3cret";
  RegisterDriver("mysql", std::make_shared<countingDriver>(), {"orv-mysql-metrics", "orv-mysql-query"},
                 {{"opt", {"A driver option", &flag}}, {"password", {"A password", &secret, false, true}}}, false);
  RegisterDriver("es", std::make_shared<countingDriver>(), {"orv-es-metrics"}, {}, true);
  RegisterDriver("vitess", std::make_shared<countingDriver>(), {"orv-vitess-metrics", "orv-mysql-query"}, {}, true);

  optionset::Config cfg;
  cfg.Name = "prog";
  cfg.Init();
  AddConfig(cfg);
  // Parsing writes through the pointer given at registration, so --drv-mysql-opt sets flag, and
  // the use-drv options change which drivers are enabled.
  ASSERT_FALSE(cfg.Parse({"--use-drv-mysql=false", "--drv-mysql-opt", "--use-drv-vitess"}));
  EXPECT_TRUE(flag);
  auto current = cfg.CurrentConfig();
  EXPECT_EQ(current["use-drv-mysql"].Value, "false");
  EXPECT_EQ(current["drv-mysql-password"].Value, "<sensitive>");
  EXPECT_TRUE(current["drv-mysql-password"].Sensitive);
  std::string usage = cfg.UsageText(false);
  EXPECT_THAT(usage, HasSubstr("Enable mysql driver for automatic discovery"));
  EXPECT_THAT(usage, Not(HasSubstr("use-drv-es"))) << "a hidden driver's options are hidden";
  EXPECT_THAT(cfg.UsageText(true), HasSubstr("use-drv-es"));

  // mysql is disabled but visible: still in use for the listings; es is hidden and off.
  EXPECT_THAT(driverNames(driverUsed), UnorderedElementsAre("mysql", "vitess"));
  EXPECT_THAT(driverNames(driverAll), UnorderedElementsAre("mysql", "es", "vitess"));
  EXPECT_THAT(agentNames(driverUsed), UnorderedElementsAre("orv-mysql-metrics", "orv-mysql-query", "orv-vitess-metrics"));
  EXPECT_THAT(agentNames(driverAll),
              UnorderedElementsAre("orv-mysql-metrics", "orv-mysql-query", "orv-vitess-metrics", "orv-es-metrics"));
  EXPECT_TRUE(HasDriver("es"));
  EXPECT_FALSE(HasDriver("nope"));
}

// EXPECT_DEATH runs its statement in a child process, so the failing calls leave the parent's
// registry as it was. The threadsafe style starts the test again in that child.
TEST_F(RegistryTest, ProgrammingErrorsEndTheProgram) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  RegisterDriver("mysql", std::make_shared<countingDriver>(), {}, {}, false);
  EXPECT_DEATH(RegisterDriver("mysql", std::make_shared<countingDriver>(), {}, {}, false),
               "duplicate driver definition for mysql");
  bool a = false, b = false;
  DriverOpts opts{{"x", {"x", &a}}};
  EXPECT_DEATH(opts.Add({{"x", {"x", &b}}}), "duplicate driver option: x");
  // The mysql driver registered above matters here, since a second registrar is refused while
  // drivers are registered.
  InstallRegistrar(std::make_shared<fakeRegistrar>());
  EXPECT_DEATH(InstallRegistrar(std::make_shared<fakeRegistrar>()), "registrar already set");
}

// The text starts with a blank, set flags are joined with "|" and no flags at all print as 0. The
// fixture is not used, so listInterfaces is the real one.
TEST(InterfaceTextTest, FlagsAndAddresses) {
  EXPECT_EQ(InterfaceText({"eth0", IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING, {"10.0.0.2/24", "fe80::1/64"}}),
            " <Iface: eth0 Flags: up|broadcast|multicast|running Addrs: [10.0.0.2/24 fe80::1/64]>");
  EXPECT_EQ(InterfaceText({"tun0", IFF_POINTOPOINT, {}}), " <Iface: tun0 Flags: pointtopoint Addrs: []>");
  EXPECT_EQ(InterfaceText({"x", 0, {}}), " <Iface: x Flags: 0 Addrs: []>");
  // The host's own list has at least the loopback interface with its address.
  auto [list, err] = listInterfaces.Get()();
  ASSERT_FALSE(err);
  auto lo = std::find_if(list.begin(), list.end(), [](const Interface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, list.end());
  EXPECT_THAT(lo->Addrs, ::testing::Contains("127.0.0.1/8"));
}

}  // namespace
}  // namespace orv::discover
