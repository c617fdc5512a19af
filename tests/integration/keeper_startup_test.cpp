// Whole-program tests of start-up, registration and the run phase: the real daemon (or the same
// main routine in the probe program) against the local service on loopback.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent/testutil/keeper.h"
#include "core/format.h"

namespace orv::agent::testutil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every case runs in the same directory against the same service, so a pid, log or lock file left
// by one case would also fail the cases after it.
TEST_F(KeeperTest, StartupFailuresExitWithTheirStatusAndTouchNothing) {
  // A regular file, so that plain/lock further down can never become a directory: no path can
  // exist below a plain file.
  std::ofstream(dir.Path() + "/plain") << "x";
  // Lock directories another user could have prepared.
  const std::string linked = dir.Path() + "/linked-lock", open = dir.Path() + "/open-lock";
  ASSERT_EQ(::mkdir((dir.Path() + "/real-lock").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir.Path() + "/real-lock").c_str(), linked.c_str()), 0);
  // The mode given to mkdir is cut down by the umask, so chmod sets the bits afterwards. The case
  // expects them back as dtrwxrwxrwx: the sticky bit does not excuse a directory that others can
  // write to.
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  const std::string badKeys = dir.Path() + "/release.keys";
  std::ofstream(badKeys) << "# release keys\nRWQ-not-a-key\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // False leaves the API token out of the arguments; the two cases that expect status 3 need
    // that.
    bool token;
    int status;
    std::string err;  // standard error, exactly (or a prefix when prefix is set)
    bool prefix = false;
  };
  // The status tells the stage that failed: 2 for options and their values, 3 for the token, 4 for
  // the proxy, 5 for the lock, 6 for the log. With --silent the missing token is no longer
  // reported on standard error but a parse error still is; the status is the same either way.
  std::vector<Case> cases = {
      {"parse error", {"--no-such-option"}, true, 2, "flag provided but not defined: -no-such-option\n"},
      {"parse error even when silent", {"--silent", "--no-such-option"}, true, 2,
       "flag provided but not defined: -no-such-option\n"},
      {"no token", {}, false, 3, "api-token flag required\n"},
      {"no token, silent", {"--silent"}, false, 3, ""},
      {"bad proxy", {"--proxy-uri=ftp://proxy.invalid"}, true, 4, "bad proxy: ", true},
      {"bad binding", {"--ignore-bindings=127.0.0.1:3306,nonsense"}, true, 2,
       "invalid binding values: [127.0.0.1:3306 nonsense]\n"},
      {"bad release key", {"--release-keys=" + badKeys}, true, 2,
       "bad release-keys: release keys " + badKeys + ": line 2: not a public key: bad base64 length\n"},
      {"missing release keys", {"--release-keys=" + dir.Path() + "/none"}, true, 2,
       "bad release-keys: release keys " + dir.Path() + "/none: error opening ", true},
      {"lock file cannot be opened", {"--lock-dir=" + dir.Path() + "/plain/lock"}, true, 5,
       "error opening lock file: ", true},
      {"lock directory is a link", {"--lock-dir=" + linked}, true, 5,
       "error opening lock file: refusing lock directory " + linked + ": it is a symbolic link\n"},
      {"lock directory open to all", {"--lock-dir=" + open}, true, 5,
       "error opening lock file: refusing lock directory " + open + ": it is writable by group or others (dtrwxrwxrwx)\n"},
      // Last: it takes the lock before it fails.
      {"unknown log type", {"--log-type=journal"}, true, 6, "illegal value for log-type: journal\n"},
  };
  for (const auto& c : cases) {
    // Run in the foreground, so the process waited for is the one that fails and its status is the
    // daemon's own.
    auto p = Proc::Start(kKeeper, Args(c.args, true, c.token), {}, dir.Path());
    auto status = p->Wait(10s);
    // Wait gives an empty optional when the time runs out; the dereference below needs a value, so
    // this has to end the test.
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(*status, c.status) << c.name << ": " << p->Stderr();
    if (c.prefix) {
      EXPECT_THAT(p->Stderr(), StartsWith(c.err)) << c.name;
    } else {
      EXPECT_EQ(p->Stderr(), c.err) << c.name;
    }
    struct stat st;
    EXPECT_NE(::stat(PidPath().c_str(), &st), 0) << c.name << ": no pid file";
    EXPECT_NE(::stat(LogPath().c_str(), &st), 0) << c.name << ": no log file";
    // The log type is rejected with the lock already taken, so a lock file may exist in that case.
    // Moved further up the table, it could make this check fail for the cases that follow.
    if (c.status != 6) {
      EXPECT_NE(::stat(LockPath().c_str(), &st), 0) << c.name << ": no lock file";
    }
  }
  struct stat st;
  // Looks in the directory the link points to. lstat also reports a dangling link, which stat
  // would miss.
  EXPECT_NE(::lstat((dir.Path() + "/real-lock/orv-keeper").c_str(), &st), 0) << "nothing created through the link";
  // All the failures above come before registration, so one look after the loop covers every case.
  EXPECT_TRUE(svc->Requests("POST", "/api/v2/hosts").empty()) << "nothing registered";
}

// The listing modes print and end with status 0 before the lock, the log or the service.
TEST_F(KeeperTest, ListingModesPrintSortedNamesAndTouchNothing) {
  // The must lists are samples of the output, so a new driver or agent does not break the test.
  // The mustNot lists catch the two listings being mixed up, and the agent naming itself.
  struct Case {
    std::string flag;
    std::vector<std::string> must;     // lines that must be listed
    std::vector<std::string> mustNot;  // lines that must not
  };
  const std::vector<Case> cases = {
      {"--all-known-drivers", {"mongo", "mysql", "pgsql"}, {"orv-keeper"}},
      {"--all-known-agents",
       {"orv-aggregator", "orv-os-metrics", "orv-mysql-metrics", "orv-mysql-query", "orv-pgsql-metrics",
        "orv-mongo-query"},
       {"orv-keeper", "mysql"}},
  };
  for (const auto& c : cases) {
    // Started without a token on purpose: a listing has to end with 0 here, not with the status 3
    // of a missing token.
    auto p = Proc::Start(kKeeper, Args({c.flag}, true, false), {}, dir.Path());
    auto status = p->Wait(10s);
    ASSERT_TRUE(status) << c.flag;
    EXPECT_EQ(*status, 0) << c.flag << ": " << p->Stderr();
    std::vector<std::string> lines;
    std::istringstream in(p->Stdout());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // is_sorted accepts equal neighbours, so duplicates need the check on the set's size that
    // follows.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << c.flag << ": " << p->Stdout();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << "each once: " << p->Stdout();
    for (const auto& m : c.must) EXPECT_NE(std::find(lines.begin(), lines.end(), m), lines.end()) << c.flag << " " << m;
    for (const auto& m : c.mustNot) EXPECT_EQ(std::find(lines.begin(), lines.end(), m), lines.end()) << c.flag << " " << m;
    struct stat st;
    EXPECT_NE(::stat(LockPath().c_str(), &st), 0) << c.flag << ": no lock file";
    EXPECT_NE(::stat(PidPath().c_str(), &st), 0) << c.flag << ": no pid file";
  }
}

TEST_F(KeeperTest, ApiReachabilityRetries) {
  // Two retries come on top of the first try, so three pings are allowed in all. The fault below
  // uses up two of them and the third, the last one allowed, gets through.
  const std::vector<std::string> retry = {"--startup-network-retries=2", "--startup-network-retry-interval=200ms"};

  // Two failed pings, then the service answers on the third try.
  svc->Fault({{"method", "HEAD"}, {"path", "/api/v2/ping"}, {"status", 503}, {"count", 2}});
  {
    auto p = StartAgent(retry);
    ASSERT_TRUE(LogHas("Reached API on try 3; false")) << Log();
    ASSERT_TRUE(CheckinsReach(1));
    // The daemons of one test share the lock and pid file, so this one must be gone before the
    // next starts, or the next would end with status 5.
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10s), 0);
  }

  // One failure more than the retries allow: three tries 200 ms apart, then status 7.
  struct Case {
    std::vector<std::string> args;
    // How many pings the service fails, and below it how many the daemon is expected to send
    // before it gives up.
    int failures;
    std::size_t tries;
  };
  for (const auto& c : std::vector<Case>{{retry, 3, 3}, {{}, 1, 1}}) {
    // Forgets the three pings of the first part and those of the previous case, so that the count
    // below covers this run alone.
    svc->Ctl("DELETE", "/requests");
    svc->Fault({{"method", "HEAD"}, {"path", "/api/v2/ping"}, {"status", 503}, {"count", c.failures}});
    auto start = std::chrono::steady_clock::now();
    auto p = StartAgent(c.args);
    auto status = p->Wait(10s);
    auto took = std::chrono::steady_clock::now() - start;
    // An empty optional is unequal to 7, so a daemon that hangs fails here as well.
    ASSERT_EQ(status, 7) << p->Stderr();
    EXPECT_EQ(RequestCount("HEAD", "/api/v2/ping", c.tries), c.tries);
    // Pauses lie between tries only: three tries have two of them, at least 400 ms, and the single
    // try without retry options has none, so the bound is 0.
    EXPECT_GE(took, (c.tries - 1) * 200ms);
    EXPECT_THAT(p->Stderr(), StartsWith("error reaching API: "));
    // One line in all, even after three failed tries.
    EXPECT_EQ(Count(p->Stderr(), "\n"), 1);
    // The log still holds the lines of earlier runs; the pid ties this one to the current process.
    EXPECT_THAT(Log(), HasSubstr("[WARN] pid[" + std::to_string(p->Pid()) + "] error reaching API: "));
  }
}

TEST_F(KeeperTest, RegistersANewOsHostAndStopsWithItsAgentsOnSigterm) {
  auto p = StartAgent({"--install-id=42"});
  // The checks below read the host, the agents, the configuration report and the start-up event
  // without waiting again. They rely on all of these reaching the service before the first
  // check-in.
  ASSERT_TRUE(CheckinsReach(1)) << Log();

  auto creates = svc->Requests("POST", "/api/v2/hosts");
  ASSERT_EQ(creates.size(), 1u);
  const Json& h = creates[0]["json"];
  EXPECT_EQ(h["uuid"], HostUUID(hostname));
  EXPECT_EQ(h["name"], hostname);
  EXPECT_EQ(h["type"], "os");
  EXPECT_EQ(h["description"], "Server " + hostname + " version " + KernelRelease());
  EXPECT_EQ(h["parent"], 0);
  EXPECT_EQ(h["os"], "linux");
  EXPECT_EQ(h["arch"], "amd64");
  // The install id is sent as a string, under options. Without the flag the key is missing
  // altogether, which DeactivationEndsStartupWhileAPlain401IsRetried checks.
  EXPECT_EQ(h["options"], Json({{"install-id", "42"}}));

  Json hosts = svc->Ctl("GET", "/hosts");
  ASSERT_EQ(hosts["data"].size(), 1u);
  const std::uint64_t id = hosts["data"][0]["id"].get<std::uint64_t>();
  EXPECT_THAT(Log(), HasSubstr("OS host not found; will register"));
  EXPECT_THAT(Log(), HasSubstr(core::Sprintf("registered OS host with id %d", id)));

  // The default agents, the agent itself first, with its version.
  auto puts = svc->Requests("PUT", core::Sprintf("/api/v2/hosts/%d/agents", id));
  // The three agents go out as one list in a single request, not one request each.
  ASSERT_EQ(puts.size(), 1u);
  const Json& agents = puts[0]["json"];
  ASSERT_EQ(agents.size(), 3u);
  std::vector<std::string> names;
  for (const auto& a : agents) {
    names.push_back(a["agent"]);
    EXPECT_EQ(a["targetHost"], id);
    EXPECT_EQ(a["version"], kVersion);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("orv-keeper", "orv-aggregator", "orv-os-metrics"));

  // The configuration report: the token marked sensitive and never sent, sources named.
  Json configs = svc->Ctl("GET", "/configs");
  ASSERT_EQ(configs["data"].size(), 1u);
  EXPECT_EQ(configs["data"][0]["host"], id);
  EXPECT_EQ(configs["data"][0]["agent"], "orv-keeper");
  const Json& elems = configs["data"][0]["config"]["Elems"];
  EXPECT_EQ(elems["api-token"]["sensitive"], true);
  EXPECT_NE(elems["api-token"]["value"], svc->Token());
  EXPECT_EQ(elems["hostname"]["value"], hostname);
  EXPECT_EQ(elems["hostname"]["source"], "cmdline");
  // An option nobody has set carries no source at all, rather than one that says default.
  EXPECT_FALSE(elems["checkin-interval"].contains("source"));
  // Searching the whole report also finds the token under any other option, which the check on its
  // own entry would miss.
  EXPECT_EQ(configs.dump().find(svc->Token()), std::string::npos);

  EXPECT_EQ(Events("Agent Startup").size(), 1u);
  EXPECT_TRUE(Events("Unsupported Kernel").empty());
  EXPECT_TRUE(Events("No Kernel Version").empty());
  EXPECT_THAT(Log(), HasSubstr("log level set to INFO"));
  EXPECT_THAT(Log(), HasSubstr("orv-keeper version " + kVersion + " starting on host " + hostname + " (forced)"));
  EXPECT_EQ(PidFromFile(PidPath()), p->Pid());
  EXPECT_TRUE(LockHeldElsewhere(LockPath()));
  // The agent keeps itself to one processor.
  EXPECT_EQ(AllowedCpus(p->Pid()).find_first_of(",-"), std::string::npos) << AllowedCpus(p->Pid());

  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(10s), 0) << Log();
  // SIGTERM is worded as a stop of the service, SIGINT in the next test as a stop of orv-keeper
  // alone; the log lines differ in the same way.
  EXPECT_THAT(Events("Agent Shutdown"),
              ::testing::ElementsAre("service " + kVersion + " stopped: signal received (terminated)"));
  EXPECT_THAT(Log(), HasSubstr("service termination requested"));
  EXPECT_THAT(Log(), HasSubstr("orv-keeper version " + kVersion + " has finished"));
  struct stat st;
  EXPECT_NE(::stat(PidPath().c_str(), &st), 0) << "pid file removed";
}

TEST_F(KeeperTest, FindsItsHostCorrectsTheOsAndStopsAloneOnSigint) {
  apiclient::Host h = OsHostRecord(hostname);
  // Differs from the daemon's own linux only in case, which is enough to make it send a
  // correction.
  h.os = "Linux";
  const std::uint64_t id = svc->CreateHost(h).value("id", std::uint64_t{0});
  ASSERT_NE(id, 0u);
  // Options from the service fill only what no local source has set.
  std::ofstream(dir.Path() + "/keeper.conf", std::ios::trunc) << R"({"register-retry-interval": "2s"})";
  // Stored before the daemon starts, since it reads them during start-up. Each option shows
  // another outcome: the first loses to the local file, the check-in interval and the log level
  // are taken over, and release-keys is refused.
  svc->Ctl("PUT", core::Sprintf("/hosts/%d/agents/orv-keeper/config", id),
           Json{{"register-retry-interval", "5s"}, {"checkin-interval", "2m"}, {"log-level", "5"},
                {"release-keys", dir.Path() + "/keys-of-the-service"}});

  auto p = StartAgent({});
  ASSERT_TRUE(CheckinsReach(1)) << Log();
  Json configs = svc->Ctl("GET", "/configs");
  ASSERT_EQ(configs["data"].size(), 1u);
  const Json& elems = configs["data"][0]["config"]["Elems"];
  EXPECT_EQ(elems["register-retry-interval"], Json({{"value", "2s"}, {"source", "cfgfile"}}));
  // Durations are reported in a normal form, so the 2m from the service comes back as 2m0s.
  EXPECT_EQ(elems["checkin-interval"], Json({{"value", "2m0s"}, {"source", "api"}}));
  EXPECT_THAT(Log(), HasSubstr("log level set to VERBOSE"));
  // Which keys releases need is this host's decision alone.
  EXPECT_EQ(elems["release-keys"].value("value", "?"), "");
  EXPECT_EQ(elems["release-keys"].value("source", ""), "");
  EXPECT_THAT(Log(), HasSubstr("ignoring release-keys from the service: only this host may set it"));

  EXPECT_TRUE(svc->Requests("POST", "/api/v2/hosts").empty());
  auto updates = svc->Requests("PUT", core::Sprintf("/api/v2/hosts/%d", id));
  ASSERT_EQ(updates.size(), 1u);
  // Only the changed field is sent, so the rest of the record stays out of the request.
  EXPECT_EQ(updates[0]["json"], Json({{"os", "linux"}}));
  EXPECT_THAT(Log(), HasSubstr(core::Sprintf("found host with id %d", id)));
  EXPECT_THAT(Log(), HasSubstr("updating OS from Linux to linux"));
  EXPECT_THAT(Log(), Not(HasSubstr("updating arch")));

  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(10s), 0) << Log();
  EXPECT_THAT(Events("Agent Shutdown"),
              ::testing::ElementsAre("orv-keeper " + kVersion + " stopped: signal received (interrupt)"));
  EXPECT_THAT(Log(), HasSubstr("supervisor termination requested"));
}

TEST_F(KeeperTest, TwoHostsWithOneUuidAreRetriedWithoutRegisteringAThird) {
  const apiclient::Host h = OsHostRecord(hostname);
  Json first = svc->CreateHost(h);
  const std::uint64_t id = first.value("id", std::uint64_t{0});
  ASSERT_NE(id, 0u);
  // A copy with the same uuid and another id. It exists only in the canned answer below, so the
  // service's own list still has one host at the end.
  Json second = first;
  second["id"] = id + 1000;
  svc->Fault({{"method", "GET"},
              {"path", "/api/v2/hosts"},
              {"status", 200},
              {"count", 2},
              {"body", apiclient::Encode(Json{{"data", Json::array({first, second})}})}});

  auto p = StartAgent({"--lookup-retry-interval=100ms"});
  ASSERT_TRUE(CheckinsReach(1)) << Log();
  EXPECT_EQ(Count(Log(), "host lookup by uuid found 2 hosts"), 2);
  EXPECT_THAT(Log(), HasSubstr(core::Sprintf("found host with id %d", id)));
  // Two canned answers and then the real one, which holds a single host and ends the lookup.
  EXPECT_EQ(RequestCount("GET", "/api/v2/hosts", 3), 3u);
  EXPECT_TRUE(svc->Requests("POST", "/api/v2/hosts").empty());
  EXPECT_EQ(svc->Ctl("GET", "/hosts")["data"].size(), 1u);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST_F(KeeperTest, DeactivationEndsStartupWhileAPlain401IsRetried) {
  // A 401 without the reason is a failure like any other.
  svc->Fault({{"method", "GET"}, {"path", "/api/v2/hosts"}, {"status", 401}, {"count", 2}});
  {
    auto p = StartAgent({"--lookup-retry-interval=100ms"});
    ASSERT_TRUE(CheckinsReach(1)) << Log();
    // One line for each of the two 401 answers. The third lookup finds no host, so the daemon
    // registers one.
    EXPECT_EQ(Count(Log(), "can't get host by uuid: "), 2);
    auto creates = svc->Requests("POST", "/api/v2/hosts");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_FALSE(creates[0]["json"].contains("options")) << "no install id, no options";
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(10s), 0);
  }

  // Deactivated: the lookup stops at the first answer and start-up ends.
  svc->Ctl("DELETE", "/requests");
  // From here on a lookup is refused with the reason that the plain 401 above lacked.
  svc->Ctl("POST", "/deactivate", Json{{"deactivated", true}});
  auto p = StartAgent({"--lookup-retry-interval=100ms"});
  ASSERT_EQ(p->Wait(10s), 1) << Log();
  // With retries 100 ms apart, a daemon that kept asking would show more than one lookup here.
  EXPECT_EQ(RequestCount("GET", "/api/v2/hosts", 1), 1u);
  EXPECT_THAT(Log(), HasSubstr("[FATAL] pid[" + std::to_string(p->Pid()) + "] OS host lookup failed: unauthorized"));
  struct stat st;
  EXPECT_NE(::stat(PidPath().c_str(), &st), 0) << "pid file removed";
}

TEST_F(KeeperTest, SecondInstanceExitsWithStatus5AndTouchesNothing) {
  auto first = StartAgent({});
  ASSERT_TRUE(CheckinsReach(1)) << Log();
  const std::string pidBefore = ::orv::testutil::ReadFile(PidPath());
  const std::string logBefore = Log();
  ASSERT_EQ(pidBefore, std::to_string(first->Pid()) + "\n");

  // Both ways of starting must behave alike: without the foreground flag too, the refusal and its
  // status come from the process the user started, not from one already in the background.
  for (bool foreground : {true, false}) {
    auto second = Proc::Start(kKeeper, Args({}, foreground), {}, dir.Path());
    ASSERT_EQ(second->Wait(10s), 5);
    EXPECT_EQ(second->Stderr(), "another instance appears to be running\n");
    // The first instance may still be logging; the second adds nothing.
    EXPECT_EQ(Log().find("pid[" + std::to_string(second->Pid()) + "]"), std::string::npos);
  }
  EXPECT_EQ(::orv::testutil::ReadFile(PidPath()), pidBefore);
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // old log is still an unchanged prefix of the new one.
  EXPECT_EQ(Log().rfind(logBefore, 0), 0u) << "the log only grew";
  EXPECT_TRUE(Running(first->Pid()));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);
}

TEST_F(KeeperTest, DaemonizesHoldingTheLockAndLogsItsOutput) {
  auto shell = StartAgent({}, false, {{"PROBE_OUTPUT", "1"}}, kProbe);
  // The user's shell gets its prompt back.
  ASSERT_EQ(shell->Wait(10s), 0) << shell->Stderr();
  // Filled in by the lambda below, which accepts the pid file only once it names a live process
  // other than the one started here.
  pid_t daemon = 0;
  ASSERT_TRUE(Eventually([&] {
    daemon = PidFromFile(PidPath());
    return daemon > 0 && daemon != shell->Pid() && Running(daemon);
  })) << Log();
  // No Proc object stands for the background process, so its pid is noted at once, before a
  // failing assertion can end the test.
  reap.push_back(daemon);

  EXPECT_TRUE(LockHeldElsewhere(LockPath()));
  ASSERT_TRUE(CheckinsReach(1)) << Log();
  // What the background process writes to its standard output and error lands in the log.
  EXPECT_TRUE(LogHas("probe stderr line")) << Log();
  EXPECT_TRUE(LogHas("probe stdout line")) << Log();
  // The start-up line and the API check come once, from the process the user started.
  EXPECT_EQ(Count(Log(), " starting on host "), 1);
  // A session of its own separates the daemon from the terminal the test was started on.
  EXPECT_NE(::getsid(daemon), ::getsid(0));

  ::kill(daemon, SIGTERM);
  EXPECT_EQ(WaitExit(daemon, 10s), 0);
  struct stat st;
  EXPECT_NE(::stat(PidPath().c_str(), &st), 0) << "pid file removed";
}

// Without a terminal the background process has nowhere to write its log: the user is told once,
// by the process they started.
TEST_F(KeeperTest, StderrLogWithoutForegroundIsAnnouncedOnce) {
  auto shell = StartAgent({"--log-type=stderr"}, false);
  ASSERT_EQ(shell->Wait(10s), 0) << shell->Stderr();
  pid_t daemon = 0;
  ASSERT_TRUE(Eventually([&] {
    daemon = PidFromFile(PidPath());
    return daemon > 0 && daemon != shell->Pid() && Running(daemon);
  }));
  reap.push_back(daemon);
  ASSERT_TRUE(CheckinsReach(1));
  EXPECT_EQ(Count(shell->Stderr(), "log-type stderr without --foreground"), 1) << shell->Stderr();
  EXPECT_THAT(shell->Stderr(), HasSubstr("--log-type=file"));
  ::kill(daemon, SIGTERM);
  EXPECT_EQ(WaitExit(daemon, 10s), 0);

  // In the foreground nothing is said.
  auto fg = StartAgent({"--log-type=stderr"});
  // Check-ins are counted over the whole test: the background daemon made the first, so waiting
  // for one would return before this daemon is up.
  ASSERT_TRUE(CheckinsReach(2));
  fg->Signal(SIGTERM);
  ASSERT_EQ(fg->Wait(10s), 0);
  EXPECT_THAT(fg->Stderr(), Not(HasSubstr("without --foreground")));
}

TEST_F(KeeperTest, OldOrUnknownKernelIsReportedOnce) {
  struct Case {
    std::string release, type, message;
  };
  // The empty release stands for a kernel release that could not be read. Each case must produce
  // exactly one event of its type.
  std::vector<Case> cases = {{"2.6.22", "Unsupported Kernel", "Unsupported kernel release 2.6.22"},
                             {"", "No Kernel Version", "Unable to retrieve kernel release"}};
  // Carried over the loop because the service keeps counting from one daemon to the next.
  std::size_t checkins = 0;
  for (const auto& c : cases) {
    auto p = StartAgent({}, true, {{"PROBE_KERNEL_RELEASE", c.release}}, kProbe);
    ASSERT_TRUE(CheckinsReach(++checkins)) << Log();
    EXPECT_THAT(Events(c.type), ::testing::ElementsAre(c.message));
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(10s), 0);
  }
  // Read after both runs, which write to the same log.
  EXPECT_THAT(Log(), HasSubstr("running on unsupported kernel 2.6.22"));
  EXPECT_THAT(Log(), HasSubstr("unable to retrieve kernel release"));
}

TEST_F(KeeperTest, SupervisorThatFailsToStartEndsTheAgent) {
  auto p = StartAgent({}, true, {{"PROBE_START_FAIL", "1"}}, kProbe);
  ASSERT_EQ(p->Wait(10s), 1) << Log();
  EXPECT_THAT(Log(), HasSubstr("supervisor failed: probe start failure"));
  // The supervisor never came up, so no stop is reported to the service either.
  EXPECT_TRUE(Events("Agent Shutdown").empty());
  struct stat st;
  EXPECT_NE(::stat(PidPath().c_str(), &st), 0) << "pid file removed";
}

// SIGTERM while the services start: during a first check-in the service holds for 25 s, and
// during the pauses of an AWS discovery round whose API answers 500. Either way the daemon ends
// within 5 s.
TEST_F(KeeperTest, SigtermDuringASlowStartEndsTheDaemonAtOnce) {
  struct Case {
    std::string name;
    Json fault;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::string base = svc->APIURI().substr(0, svc->APIURI().find('/', svc->APIURI().find("//") + 2));
  // The check-in is held five times as long as the test waits for the exit, so a daemon that sat
  // it out would fail. In the other case the endpoint variable points the RDS client at the local
  // service, which answers 500 each time.
  const std::vector<Case> cases = {
      {"slow check-in",
       {{"method", "POST"}, {"path", "/api/v2/hosts/*/agents/orv-keeper/checkin"}, {"delayMs", 25000}},
       {},
       {}},
      {"AWS answering 500",
       {{"path", "/aws/**"}, {"status", 500}, {"count", -1}},
       {"--use-drv-awsrds", "--host-discovery-interval=1m"},
       {{"AWS_ENDPOINT_URL_RDS", base + "/aws/"},
        {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
        {"AWS_SECRET_ACCESS_KEY", "example-secret"},
        {"AWS_REGION", "us-east-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the fault of the previous case, so that the first entry in the list polled below is
    // this case's own.
    svc->Ctl("DELETE", "/faults");
    svc->Fault(c.fault);
    // A fresh log, or the termination line of the previous case would satisfy the last check.
    std::remove(LogPath().c_str());
    auto p = StartAgent(c.args, true, c.env);
    // The daemon is inside the slow part once the service has seen the request.
    ASSERT_TRUE(Eventually(
        [&] {
          Json f = svc->Ctl("GET", "/faults");
          return f.is_object() && f["data"].is_array() && !f["data"].empty() && f["data"][0].value("hits", 0) > 0;
        },
        20s))
        << Log();
    // A hit only shows that the request arrived; the pause lets the daemon settle into its wait,
    // for the answer or between two tries, before the signal comes.
    std::this_thread::sleep_for(300ms);
    p->Signal(SIGTERM);
    auto code = p->Wait(5s);
    ASSERT_TRUE(code.has_value()) << Log();
    EXPECT_EQ(*code, 0) << Log();
    EXPECT_THAT(Log(), HasSubstr("service termination requested"));
  }
}

}  // namespace
}  // namespace orv::agent::testutil
