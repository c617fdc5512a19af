#include "service/discover/discover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "checkin/checkin.h"
#include "discover/discover.h"
#include "discover/drivers/redis/redis.h"
#include "provider/api/api.h"
#include "testutil/testutil.h"

namespace orv::service::discover {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace reg = orv::discover;
namespace api = provider::api;

// The service keeps a reference to this object, so it has to outlive the service, and a changed
// limit takes effect at the next check. The default of -1 means no cap: MaxAvailableSlots then
// returns -1 instead of a remaining count.
class cfg : public config::DiscoveryConfig {
 public:
  core::Duration HostDiscoveryInterval() const override { return std::chrono::minutes(5); }
  std::int64_t HostDiscoveryLimit() const override { return limit; }
  std::vector<std::string> IgnoreBindings() const override { return {"127.0.0.1:9"}; }
  config::RunOptions& RobustlyRunOpts() override { return opts; }
  std::string Version() const override { return "1.2.3"; }
  std::int64_t limit = -1;
  config::RunOptions opts;
};

apiclient::ApiResponsePtr status(int code) {
  auto r = std::make_shared<apiclient::ApiResponse>();
  r->StatusCode = code;
  return r;
}

apiclient::Host apiHost(std::uint64_t id, const std::string& uuid, const std::string& type) {
  apiclient::Host h;
  h.id = id;
  h.uuid = uuid;
  h.type = type;
  return h;
}

// The hosts API: child and by-UUID lists, stored options, and a scripted batch answer (by default
// every host is registered with a new ID).
class hostsAPI : public api::HostsService {
 public:
  std::tuple<apiclient::Host, apiclient::ApiResponsePtr, core::Error> Create(const apiclient::Host&) override {
    return {{}, nullptr, core::Error::New("unused")};
  }
  apiclient::Outcome Delete(std::uint64_t) override { return {nullptr, core::Error::New("unused")}; }
  // Counts the read before the lookup, so a miss counts too. An id without stored options answers
  // with an error, on which the service keeps the options the driver declared.
  std::tuple<apiclient::StringMap, apiclient::ApiResponsePtr, core::Error> GetConfig(std::uint64_t id) override {
    configReads++;
    auto it = stored.find(id);
    if (it == stored.end()) return {{}, status(404), core::Error::New("HTTP 404")};
    return {it->second, status(200), {}};
  }
  // Answers the two queries the service makes. A "parent" filter returns children at once,
  // whatever its value; a "uuid" filter records the lookup and searches known, never children. A
  // host placed in children can thus be recognised without a lookup, and one in known needs
  // exactly one.
  std::tuple<std::vector<apiclient::Host>, apiclient::ApiResponsePtr, core::Error> List(
      const std::vector<apiclient::Filter>& filters) override {
    std::lock_guard l(mu);
    std::vector<apiclient::Host> out;
    for (const auto& f : filters) {
      for (const auto& [k, v] : f) {
        if (k == "parent") return {children, status(200), {}};
        if (k == "uuid") {
          uuidLookups.push_back(v.text());
          for (const auto& h : known) {
            // With wrongUUID set, each known host matches any lookup, which imitates an API that
            // ignores the filter.
            if (h.uuid == v.text() || wrongUUID) out.push_back(h);
          }
        }
      }
    }
    return {out, status(200), {}};
  }
  apiclient::Outcome ModifyProperties(std::uint64_t, const apiclient::Json&) override { return {nullptr, {}}; }
  std::tuple<apiclient::HostAgentsResponse, apiclient::ApiResponsePtr, core::Error> RegisterMultiple(
      const apiclient::HostAgentsRequest& req) override {
    std::lock_guard l(mu);
    batches.push_back(req);
    // Runs while mu is held and after the batch is recorded. A hook that blocks here keeps the
    // round inside its registration call, and a hook that called back into a method taking mu
    // would deadlock.
    if (onRegister) onRegister();
    if (fail) return {{}, status(failStatus), fail};
    apiclient::HostAgentsResponse resp;
    for (const auto& ha : req.data) {
      auto h = ha.host;
      // Hands out a new id even to a host the service already knows, in batch order: 500, 501,
      // 502. The service logs that id but keeps the one in its own map, so later option reads
      // still use the earlier id.
      h.id = nextID++;
      // The changed host still gets a 200 result below, so the failure can be noticed only by
      // comparing the returned UUID with the one sent.
      if (h.uuid == swapUUID) h.uuid = "someone-else";
      resp.data.push_back({h, {}});
      resp.results.push_back({200, ""});
    }
    return {resp, status(200), {}};
  }

  std::mutex mu;
  std::vector<apiclient::Host> children, known;
  std::map<std::uint64_t, apiclient::StringMap> stored;
  bool wrongUUID = false;
  std::vector<std::string> uuidLookups;
  std::vector<apiclient::HostAgentsRequest> batches;
  core::Error fail;
  int failStatus = 0;
  std::string swapUUID;
  std::uint64_t nextID = 500;
  int configReads = 0;
  std::function<void()> onRegister;
};

class eventsAPI : public api::EventsService {
 public:
  apiclient::Outcome Create(apiclient::Event& ev) override {
    std::lock_guard l(mu);
    events.push_back(ev);
    return {status(200), {}};
  }
  std::mutex mu;
  std::vector<apiclient::Event> events;
};

// A driver that declares the hosts it is given, each with one agent.
class scriptedDriver : public reg::Driver {
 public:
  // Declares its hosts without asking for available slots, so a test can exceed the limit on
  // purpose. The handle decides, not the error: a host already known to the service comes back
  // with both a handle and an error, and still needs its agents set up.
  void Discover() override {
    runs++;
    if (before) before();
    for (const auto& h : hosts) {
      auto [handle, err] = registrar->RegisterHost(h);
      if (!handle) {
        errors.push_back(err.text());
        continue;
      }
      auto [opts, oerr] = handle->Options();
      options.push_back(opts);
      // A set-up that fails shows in what reaches the service and in the log, which the tests check.
      (void)handle->SetupAgent({"orv-mysql-metrics", {{"binding", "b"}}});
      (void)handle->SetupAgent({"orv-mysql-query", {}});
    }
  }
  reg::DriverRegistrarPtr registrar;
  std::vector<reg::Host> hosts;
  std::vector<std::string> errors;
  std::vector<std::map<std::string, std::string>> options;
  std::function<void()> before;  // runs first in each round
  int runs = 0;
};

class DiscoverServiceTest : public ::testing::Test {
 protected:
  // Clears the driver registry before adding the default driver, and the destructor clears it
  // again, so drivers registered by one test don't run in the next.
  DiscoverServiceTest() {
    reg::resetForTest();
    driver = std::make_shared<scriptedDriver>();
    driver->registrar = reg::RegisterDriver("mysql", driver, {"orv-mysql-metrics", "orv-mysql-query"}, {}, false);
  }
  ~DiscoverServiceTest() override { reg::resetForTest(); }

  static reg::Host host(const std::string& uuid) {
    return {uuid, "db1", "mysql", "MySQL on db1 listening on " + uuid, {{"query-capture", "sniff"}}, false};
  }
  std::string task(const std::string& name) {
    std::lock_guard l(tasksMu);
    return tasks.count(name) ? tasks[name] : "";
  }

  std::shared_ptr<hostsAPI> hosts = std::make_shared<hostsAPI>();
  std::shared_ptr<eventsAPI> events = std::make_shared<eventsAPI>();
  decltype(api::Hosts)::Override hostsGuard = api::Hosts.Swap(hosts);
  decltype(api::Events)::Override eventsGuard = api::Events.Swap(events);
  std::mutex tasksMu;
  std::map<std::string, std::string> tasks;
  // Declared after tasksMu and tasks, which the lambda reaches through this. Members are destroyed
  // in reverse order, so the guard goes while both still exist.
  decltype(::orv::checkin::update)::Override tasksGuard =
      ::orv::checkin::update.Swap([this](const std::string& t, const std::string& s, const std::string& e) {
        std::lock_guard l(tasksMu);
        // Keeps the latest state per task, with the event id after a slash when there is one:
        // "OK", or "Failed/" followed by the id.
        tasks[t] = s + (e.empty() ? "" : "/" + e);
        return std::string();
      });
  cfg config;
  std::shared_ptr<scriptedDriver> driver;
};

// Covers the three ways a host can stand at the service: unknown (new-1), loaded with the child
// list (known-1), and found by a UUID lookup during the round (known-2).
TEST_F(DiscoverServiceTest, FirstRoundRegistersNewAndKnownHostsInOneBatch) {
  hosts->children = {apiHost(41, "known-1", "mysql")};
  hosts->stored[41] = {{"query-capture", "poll"}};
  hosts->known = {apiHost(42, "known-2", "mysql")};
  hosts->stored[42] = {{"query-capture", "slow-log"}};
  driver->hosts = {host("new-1"), host("known-1"), host("known-2")};
  testutil::LogCapture logs(log::DEBUG);
  auto svc = NewDiscover(1234, "db1", config);
  svc->Init();

  ASSERT_EQ(hosts->batches.size(), 1u);
  const auto& b = hosts->batches[0];
  EXPECT_EQ(b.parent, 1234u);
  ASSERT_EQ(b.data.size(), 3u);
  const auto& h = b.data[0].host;
  EXPECT_EQ(h.uuid, "new-1");
  EXPECT_EQ(h.parent, 1234u);
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.arch, "amd64");
  EXPECT_GT(h.discovered, 0u);
  EXPECT_EQ(h.options.at("query-capture"), "sniff");
  ASSERT_EQ(b.data[0].agents.size(), 2u);
  EXPECT_EQ(b.data[0].agents[0].agent, "orv-mysql-metrics");
  EXPECT_EQ(b.data[0].agents[0].version, "1.2.3");
  EXPECT_EQ(b.data[0].agents[0].config.at("binding"), "b");
  EXPECT_TRUE(b.data[0].agents[1].config.empty());
  // Known hosts keep the options stored at the service.
  EXPECT_EQ(b.data[1].host.options.at("query-capture"), "poll");
  EXPECT_EQ(b.data[2].host.options.at("query-capture"), "slow-log");
  EXPECT_EQ(driver->options[1].at("query-capture"), "poll");
  EXPECT_THAT(hosts->uuidLookups, ElementsAre("new-1", "known-2")) << "known-1 came with the child list";
  EXPECT_EQ(task("RegisterHosts"), "OK");
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("running host discovery with interval=5m0s"));
  EXPECT_THAT(text, HasSubstr("1 host(s) already registered"));
  EXPECT_THAT(text, HasSubstr("registering mysql with uuid new-1"));
  EXPECT_THAT(text, HasSubstr("setting up orv-mysql-metrics for host new-1"));
  EXPECT_THAT(text, HasSubstr("setting up orv-mysql-metrics for host 41"));
  EXPECT_THAT(text, HasSubstr("no options set for orv-mysql-query at new-1"));
  EXPECT_THAT(text, HasSubstr("host new-1 registered successfully with id 500"));
  // known-1 is second in the batch, so the scripted answer gives it 500 + 1. Its own id remains
  // 41, as the set-up message above shows.
  EXPECT_THAT(text, HasSubstr("host known-1 already known with id 501"));
  EXPECT_THAT(text, HasSubstr("registration successful for 3 host(s)"));

  // The next round knows the new host: no lookup by UUID, its stored options are read.
  hosts->uuidLookups.clear();
  svc->Discover();
  // new-1 entered the map when its registration succeeded, and known-2 when its lookup did, so
  // neither is asked for again.
  EXPECT_TRUE(hosts->uuidLookups.empty());
  EXPECT_EQ(hosts->batches.size(), 2u);

  // A server that stopped and one that started: the next batch holds what runs now, and nothing
  // else is asked of the service (no removal, no other request).
  driver->hosts = {host("known-1"), host("new-2")};
  // Taken as a difference because configReads keeps growing over the rounds. Of the two hosts now
  // declared, known-1 causes a read and new-2, which has no id yet, does not.
  const int readsBefore = hosts->configReads;
  svc->Discover();
  ASSERT_EQ(hosts->batches.size(), 3u);
  std::vector<std::string> sent;
  for (const auto& ha : hosts->batches[2].data) sent.push_back(ha.host.uuid);
  EXPECT_THAT(sent, ElementsAre("known-1", "new-2"));
  EXPECT_EQ(hosts->configReads - readsBefore, 1) << "only the rediscovered host's options are read";
  EXPECT_THAT(hosts->uuidLookups, ElementsAre("new-2"));
}

TEST_F(DiscoverServiceTest, EmptyRoundsAndFailures) {
  auto svc = NewDiscover(1234, "db1", config);
  testutil::LogCapture logs(log::DEBUG);
  svc->Init();
  ASSERT_EQ(hosts->batches.size(), 1u);
  EXPECT_TRUE(hosts->batches[0].data.empty()) << "an empty round still sends its batch";
  EXPECT_EQ(task("RegisterHosts"), "OK");
  EXPECT_THAT(logs.Text(), HasSubstr("registration successful for 0 host(s)"));

  // The event field tells whether the failure should also be reported as an event. An error text
  // containing "timeout" or a status from 500 to 599 updates the task state alone; the 403 matches
  // neither and sends one event.
  struct Case {
    std::string name;
    core::Error err;
    int status;
    bool event;
  } cases[] = {
      {"time-out", core::Error::New("Put \"x\": context deadline exceeded (Client.Timeout exceeded) timeout"), 0, false},
      {"server error", core::Error::New("HTTP 503"), 503, false},
      {"refused", core::Error::New("HTTP 403 Forbidden"), 403, true},
  };
  for (const auto& c : cases) {
    hosts->fail = c.err;
    hosts->failStatus = c.status;
    // Events pile up over the cases, so each case compares the count before and after its own
    // round.
    std::size_t before = events->events.size();
    svc->Discover();
    EXPECT_THAT(task("RegisterHosts"), ::testing::StartsWith("Failed")) << c.name;
    EXPECT_EQ(events->events.size() - before, c.event ? 1u : 0u) << c.name;
    EXPECT_THAT(logs.Text(), HasSubstr("error in host registration: " + c.err.text())) << c.name;
  }
  EXPECT_EQ(events->events.back().type, "Host Registration");

  // A 200 result that carries another host counts as a failure for that host.
  hosts->fail = {};
  hosts->swapUUID = "b";
  // "a" is accepted and "b" comes back as another host, so one of two is registered. A partial
  // failure like this sends an event, unlike the time-out and the 503 above.
  driver->hosts = {host("a"), host("b")};
  svc->Discover();
  EXPECT_THAT(logs.Text(), HasSubstr("attempt to register mysql host b returned mysql host someone-else (index 1)"));
  EXPECT_THAT(logs.Text(), HasSubstr("registration failed for 1 out of 2 host(s)"));
  EXPECT_EQ(events->events.back().message, "registration failed for 1 out of 2 host(s)");
  EXPECT_THAT(task("RegisterHosts"), ::testing::StartsWith("Failed/"));
}

// Checks that a host whose type differs from the one stored at the service is refused, that the
// limit is reported as free slots, and that a lookup answered with the wrong host is not believed.
TEST_F(DiscoverServiceTest, TypeMismatchLimitAndUnexpectedLookups) {
  hosts->children = {apiHost(41, "pg-host", "pgsql")};
  driver->hosts = {host("pg-host"), host("x"), host("y"), host("z")};
  config.limit = 2;
  auto svc = NewDiscover(1234, "db1", config);
  testutil::LogCapture logs(log::DEBUG);
  svc->Init();
  ASSERT_EQ(driver->errors.size(), 1u);
  EXPECT_EQ(driver->errors[0], "type mismatch for host pg-host; known as pgsql, referenced as mysql");
  // This driver ignores the limit; the registrar reports no slots once two hosts are declared.
  auto r = std::static_pointer_cast<reg::Registrar>(std::dynamic_pointer_cast<reg::Registrar>(svc));
  ASSERT_TRUE(r);
  // The batch is cleared when a round ends, so the count is 2 - 0 and not 2 - 3 cut to zero.
  EXPECT_EQ(r->MaxAvailableSlots(), 2) << "between rounds the batch is empty";
  ASSERT_EQ(hosts->batches.size(), 1u);
  // Four hosts were declared and one refused. The other three are sent despite the limit of 2,
  // since RegisterHost itself doesn't check it; drivers are expected to ask for slots.
  EXPECT_EQ(hosts->batches[0].data.size(), 3u) << "the mismatched host is not sent";

  // The API answering a UUID lookup with another host.
  reg::resetForTest();
  auto d2 = std::make_shared<scriptedDriver>();
  d2->registrar = reg::RegisterDriver("mysql", d2, {"orv-mysql-metrics"}, {}, false);
  d2->hosts = {host("asked")};
  // There must be exactly one entry here: the service drops an answer of any other size before it
  // compares UUIDs, and the warning checked below would not appear.
  hosts->known = {apiHost(9, "other", "mysql")};
  hosts->wrongUUID = true;
  config.limit = -1;
  auto svc2 = NewDiscover(1234, "db1", config);
  svc2->Init();
  EXPECT_THAT(logs.Text(), HasSubstr("unexpected result from API: asked for host asked, got other"));
  EXPECT_THAT(logs.Text(), HasSubstr("registering mysql with uuid asked"));
}

TEST_F(DiscoverServiceTest, SuspendWaitsForARunningRound) {
  auto svc = NewDiscover(1234, "db1", config);
  svc->Init();
  svc->Start();
  // inRound tells the test that the round has reached its registration call; release lets that
  // call return. The round is thus known to be running when Suspend is called.
  core::Signal inRound = core::Signal::New(), release = core::Signal::New();
  hosts->onRegister = [&] {
    inRound.Close();
    release.WaitFor(std::chrono::seconds(5));
  };
  std::jthread round([&] { svc->Discover(); });
  ASSERT_TRUE(inRound.WaitFor(std::chrono::seconds(5)));
  std::atomic<bool> suspended{false};
  // Suspend blocks, so it needs a thread of its own for the test to see that it has not returned
  // yet.
  std::jthread suspender([&] {
    svc->Suspend();
    suspended = true;
  });
  // Long enough for Suspend to have begun waiting, and well under the 2 s of suspendWait, after
  // which it would return although the round is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(suspended) << "Suspend returns only after the round";
  hosts->onRegister = nullptr;
  release.Close();
  round.join();
  suspender.join();
  EXPECT_TRUE(suspended);
  svc->Resume();
  svc->Stop();
  EXPECT_EQ(task("HostDiscovery"), "Exited");
}

// The batch holds one record per UUID, whichever driver declares it first: a host named by the
// user wins over one found by its process, and one UUID under two types is refused.
TEST_F(DiscoverServiceTest, BatchHoldsOneRecordPerUUID) {
  // Runs the same declarations in both driver orders. With the named host first, the later
  // process-found one is refused; with it second, it overwrites the record already in the batch.
  for (bool namedFirst : {true, false}) {
    reg::resetForTest();
    // Drivers run in the order of their names.
    auto named = std::make_shared<scriptedDriver>(), found = std::make_shared<scriptedDriver>();
    // "a-manual" sorts before "m-mysql" and "z-manual" after it, which is how namedFirst picks the
    // order.
    named->registrar = reg::RegisterDriver(namedFirst ? "a-manual" : "z-manual", named,
                                           {"orv-mysql-metrics", "orv-mysql-query"}, {}, false);
    found->registrar = reg::RegisterDriver("m-mysql", found, {"orv-mysql-metrics"}, {}, false);
    reg::Host mine = host("u1");
    mine.Name = "mine";
    mine.Options = {{"query-capture", "poll"}};
    mine.Named = true;
    reg::Host redis = host("u2");
    redis.Type = "redis";
    named->hosts = {mine, redis};
    // The second u1 makes the "already declared" refusal appear in both passes: when the named
    // host comes second, the first u1 is accepted and this repeat is the one refused.
    found->hosts = {host("u1"), host("u2"), host("u1")};
    // A new API object for each pass, so the batch count starts from zero again.
    auto fresh = std::make_shared<hostsAPI>();
    auto guard = api::Hosts.Swap(fresh);
    auto svc = NewDiscover(1234, "db1", config);
    svc->Init();

    ASSERT_EQ(fresh->batches.size(), 1u);
    const auto& data = fresh->batches[0].data;
    ASSERT_EQ(data.size(), 2u) << "named first: " << namedFirst;
    const auto& u1 = data[0].host.uuid == "u1" ? data[0] : data[1];
    const auto& u2 = data[0].host.uuid == "u2" ? data[0] : data[1];
    EXPECT_EQ(u1.host.name, "mine") << namedFirst;
    EXPECT_EQ(u1.host.options.at("query-capture"), "poll") << namedFirst;
    // Replacing a record drops the agents attached to it as well. Had they been kept, the pass
    // with the named host second would show four: two from each driver.
    ASSERT_EQ(u1.agents.size(), 2u) << "only the named host's agents: " << namedFirst;
    EXPECT_EQ(u1.agents[1].agent, "orv-mysql-query");
    // u2 is whatever came first; the other type is refused.
    EXPECT_EQ(u2.host.type, namedFirst ? "redis" : "mysql");
    // The driver that declares u2 second gets the error. The type is compared before the named
    // flag, so a named host can't replace a record of another type.
    auto& refused = namedFirst ? found->errors : named->errors;
    std::string mismatch = namedFirst ? "type mismatch for host u2; known as redis, referenced as mysql"
                                      : "type mismatch for host u2; known as mysql, referenced as redis";
    EXPECT_THAT(refused, ::testing::Contains(mismatch)) << namedFirst;
    EXPECT_THAT(found->errors, ::testing::Contains("already declared in this round")) << namedFirst;
  }
}

// A round stuck on a server that accepts and never answers holds up the agent list for
// suspendWait at most; its batch goes out after Resume.
TEST_F(DiscoverServiceTest, SuspendWaitsBrieflyForARoundStuckOnAProbe) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is zero, so the kernel picks a free one; getsockname then writes it back for the
  // address below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel accepts; nobody ever reads or answers
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Longer than the 2 s of suspendWait, so Suspend must give up while the probe is still stuck,
  // and shorter than the 10 s the test allows for the probe to end.
  auto probe = reg::drivers::redis::probeTimeout.Swap(std::chrono::seconds(4));

  auto svc = NewDiscover(1234, "db1", config);
  // The driver has no hosts and no hook yet, so this round passes quickly and leaves one empty
  // batch, which the counts below include.
  svc->Init();
  svc->Start();
  driver->hosts = {host("u1")};
  core::Signal probing = core::Signal::New(), probed = core::Signal::New();
  std::string probeErr;
  driver->before = [&] {
    probing.Close();
    probeErr = reg::drivers::redis::validateBindings("redis-server", silent).second.text();
    probed.Close();
  };
  std::jthread round([&] { svc->Discover(); });
  ASSERT_TRUE(probing.WaitFor(std::chrono::seconds(5)));
  const auto t0 = std::chrono::steady_clock::now();
  svc->Suspend();
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 100 ms of slack under suspendWait. The upper one stays below the 4 s
  // probe, so meeting it shows that Suspend did not wait for the round to end.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(3500)) << "the agent list waits 2 s at most";
  EXPECT_EQ(hosts->batches.size(), 1u) << "only Init's round has registered";
  // The probe gives up; the round holds its batch while the agents are listed.
  ASSERT_TRUE(probed.WaitFor(std::chrono::seconds(10)));
  // Gives the round time to finish its driver and reach the point where it holds the batch.
  // Checked at once, the count could be 1 just because the round had not got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hosts->batches.size(), 1u) << "no registration during the agent list";
  svc->Resume();
  // The batch goes out on the round's thread after Resume, so the thread is joined before the
  // batches are read.
  round.join();
  ASSERT_EQ(hosts->batches.size(), 2u);
  EXPECT_EQ(hosts->batches[1].data.size(), 1u);
  EXPECT_THAT(probeErr, HasSubstr("can't connect to {" + silent + "}"));
  svc->Stop();
  ::close(fd);
}

// Lets the first driver overrun the limit and checks that its hosts are still sent while the
// driver after it is not started. "z-late" sorts after "mysql", so it is the one left out.
TEST_F(DiscoverServiceTest, RoundTimeLimitCutsTheRound) {
  auto limit = roundTimeLimit.Swap(std::chrono::milliseconds(300));
  auto late = std::make_shared<scriptedDriver>();
  late->registrar = reg::RegisterDriver("z-late", late, {"orv-mysql-metrics"}, {}, false);
  late->hosts = {host("late")};
  driver->hosts = {host("u1"), host("u2")};
  // The deadline is set before the drivers run, so sleeping 400 ms against a limit of 300 ms puts
  // both declarations past it. They are accepted all the same, because the deadline is checked in
  // MaxAvailableSlots and not in RegisterHost.
  driver->before = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
  testutil::LogCapture logs(log::DEBUG);
  auto svc = NewDiscover(1234, "db1", config);
  svc->Init();
  EXPECT_THAT(logs.Text(), HasSubstr("discovery round cut after 300ms: round time limit reached"));
  EXPECT_EQ(late->runs, 0);
  ASSERT_EQ(hosts->batches.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& ha : hosts->batches[0].data) sent.push_back(ha.host.uuid);
  EXPECT_THAT(sent, ElementsAre("u1", "u2")) << "what was found before the cut is registered; the next driver never ran";
  auto r = std::dynamic_pointer_cast<reg::Registrar>(svc);
  // The deadline is reset once the drivers have finished, so with no limit configured the answer
  // is -1 again rather than the 0 of a round that was cut.
  EXPECT_NE(r->MaxAvailableSlots(), 0) << "between rounds nothing is cut";
}

}  // namespace
}  // namespace orv::service::discover
