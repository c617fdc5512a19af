// The self-test and the self-delete: the real program against the local service, and the local
// TCP check in process with name resolution and listening replaced.
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/agent.h"
#include "agent/testutil/keeper.h"
#include "apiclient/apiclient.h"
#include "config/config.h"
#include "core/format.h"
#include "optionset/optionset.h"
#include "provider/api/api.h"
#include "sgclient/sgclient.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::agent::testutil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Whether every needle occurs in text, in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& needles) {
  // Each search begins where the last match ended, so matches cannot overlap and a repeated needle
  // needs a repeated occurrence. In "abab" the needles "ab", "ab" match at 0 and 2, while "ab",
  // "ba" fail: the second search starts at 2, past the "ba" at 1.
  std::size_t at = 0;
  for (const auto& n : needles) {
    auto pos = text.find(n, at);
    if (pos == std::string::npos) return ::testing::AssertionFailure() << "missing (in order) " << n << " in\n" << text;
    at = pos + n.size();
  }
  return ::testing::AssertionSuccess();
}

// The service logs a request just after its answer has gone out: before its log is cleared for
// the next run, wait until what the previous run sent has all been logged.
void Settle(LocalService& svc) {
  // No real count equals SIZE_MAX, so the first poll always reads as a change and at least two
  // polls must agree. With counts 3, 4, 4 the third poll ends the wait.
  std::size_t last = SIZE_MAX;
  // The result is dropped: a log that keeps growing delays the caller but does not fail the test
  // here.
  Eventually(
      [&] {
        std::size_t now = svc.Ctl("GET", "/requests")["data"].size();
        bool still = now == last;
        last = now;
        if (!still) std::this_thread::sleep_for(100ms);
        return still;
      },
      3s);
}

// Any stat error reads as absent, and because stat follows links, a dangling link does too.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs the real program once per table row and compares its exit status, the order of its messages
// and the files it leaves. A last run after the loop looks at the service's request log to see
// which token went out with which request.
TEST_F(KeeperTest, SelfTestStatusNamesTheFirstFailure) {
  // 32 letters and digits, the form that the "31 characters" and "not alphanumeric" rows break.
  const std::string swapped = "agentTokenAfterTheExchange000042";
  // The test starts nothing on this port, so the "API down" row gets no HTTP answer and expects -1
  // where the 500 row expects a status code.
  const std::string downURI = core::Sprintf("http://127.0.0.1:%d/api", ::orv::testutil::FreePort());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> want;  // in stderr, in this order
    // Called after the faults and the install token have been reset, so it changes the service for
    // its own row.
    std::function<void()> prepare = nullptr;
    // False leaves the token off the command line. The self-test accepts that with status 0,
    // unlike a normal start.
    bool token = true;
    bool noRequests = false;  // nothing may reach the service
  };
  // The status tells which check failed: 3 the token, 4 the proxy, 7 the API, 10 the gateway.
  // Status 8, the local TCP check, needs a replaced listener and is tested in process further
  // down. The "not alphanumeric" row drops one character and adds a hyphen, so the length stays
  // right and the character set alone is wrong. Rows that set noRequests must spell out the two
  // defaults before it.
  const std::vector<Case> cases = {
      {"all checks pass",
       {},
       0,
       {"checking TCP connections", "server endpoint is 127.0.0.1:", "spawning server thread",
        "dialing to server endpoint", "writing test data", "receiving test data",
        "checking API connectivity to " + svc->APIURI(), "all checks passed"}},
      {"no token", {}, 0, {"all checks passed"}, nullptr, false},
      {"token NO", {"--api-token=NO"}, 0, {"all checks passed"}},
      {"31 characters", {"--api-token=" + svc->Token().substr(1)}, 3, {"[WARN]", "invalid token detected (charset/length)"},
       nullptr, true, true},
      {"not alphanumeric", {"--api-token=" + svc->Token().substr(1) + "-"}, 3,
       {"invalid token detected (charset/length)"}, nullptr, true, true},
      {"unknown token", {"--api-token=unknownTokenUnknownToken00000000"}, 3,
       {"invalid/expired token detected (swaptoken)"}},
      {"token refused", {}, 3, {"invalid token detected (swaptoken)"},
       [&] { svc->Fault({{"method", "GET"}, {"path", "/api/v2/installtokens"}, {"status", 401}}); }},
      {"install token swapped", {}, 0, {"install-token=" + swapped + " install-id=77", "all checks passed"},
       [&] { svc->Ctl("PUT", "/installtoken", Json{{"id", 77}, {"hash", swapped}, {"env", 1}}); }},
      {"gateway ok", {"--security-gateway=" + svc->SGURI()}, 0, {"all checks passed"}},
      {"gateway answers ok in lower case",
       {"--security-gateway=" + svc->SGURI()},
       10,
       {"unable to reach Security Gateway \"" + svc->SGURI() + "\": unexpected ping response payload"},
       [&] {
         // The HTTP status is 200 here, so the row fails on the payload alone: the comparison has
         // to be case-sensitive.
         svc->Fault({{"path", "/sg/v1/queries/ping"}, {"status", 200}, {"body", R"({"VEZEV":"ok"})"}});
       }},
      {"gateway unavailable",
       {"--security-gateway=" + svc->SGURI()},
       10,
       {"unable to reach Security Gateway \"" + svc->SGURI() + "\": HTTP Status Code: 503 Service Unavailable"},
       [&] { svc->Fault({{"path", "/sg/v1/queries/ping"}, {"status", 503}}); }},
      {"API down", {"--api-uri=" + downURI}, 7, {"unable to reach API (plain): -1 "}},
      {"API answers 500 to the ping", {}, 7, {"unable to reach API (plain): 500 HTTP Status Code: 500 "},
       [&] { svc->Fault({{"method", "HEAD"}, {"path", "/api/v2/ping"}, {"status", 500}}); }},
      {"bad proxy", {"--proxy-uri=ftp://proxy.invalid"}, 4, {"bad proxy: ftp://proxy.invalid"}, nullptr, true, true},
  };
  for (const auto& c : cases) {
    Settle(*svc);
    // Removes a fault that the previous row set but its run did not use up, which would otherwise
    // answer a request of this row.
    svc->Ctl("DELETE", "/faults");
    // The exchange hands back the token that was sent, which means no swap. Without this reset the
    // token set by the id 77 row would carry over into the rows after it.
    svc->Ctl("PUT", "/installtoken", Json{{"id", 0}, {"hash", svc->Token()}, {"env", 1}});
    if (c.prepare) c.prepare();
    // Cleared as the last step before the program starts, so the noRequests check counts this
    // row's run alone.
    svc->Ctl("DELETE", "/requests");
    std::vector<std::string> args = {"--self-test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = Proc::Start(kKeeper, Args(args, true, c.token), {}, dir.Path());
    auto status = p->Wait(20s);
    // Guards the dereference below: a program still running after 20 s has no status.
    ASSERT_TRUE(status) << c.name;
    const std::string err = p->Stderr();
    EXPECT_EQ(*status, c.status) << c.name << ":\n" << err;
    EXPECT_TRUE(InOrder(err, c.want)) << c.name;
    if (c.status != 0) {
      EXPECT_THAT(err, Not(HasSubstr("all checks passed"))) << c.name;
    }
    EXPECT_THAT(err, Not(HasSubstr(svc->Token()))) << c.name << ": the token is never shown";
    // A malformed token and a bad proxy have to be found locally, before the first request goes
    // out.
    if (c.noRequests) {
      EXPECT_EQ(svc->Ctl("GET", "/requests")["data"].size(), 0u) << c.name << ": nothing reached the service";
    }
    EXPECT_FALSE(Exists(LockPath())) << c.name << ": no lock taken";
    EXPECT_FALSE(Exists(PidPath())) << c.name;
    EXPECT_FALSE(Exists(LogPath())) << c.name;
  }

  // The swap above: the exchange used the install token, the authenticated ping the new one.
  svc->Ctl("PUT", "/installtoken", Json{{"id", 77}, {"hash", swapped}, {"env", 1}});
  Settle(*svc);
  svc->Ctl("DELETE", "/requests");
  auto p = Proc::Start(kKeeper, Args({"--self-test"}), {}, dir.Path());
  ASSERT_EQ(p->Wait(20s), 0) << p->Stderr();
  auto exchanges = svc->Requests("GET", "/api/v2/installtokens");
  ASSERT_EQ(exchanges.size(), 1u);
  // The service's log shows its own token as [token] and another token as it was sent, so this
  // value identifies the install token and the last check below the swapped one.
  EXPECT_EQ(exchanges[0]["headers"]["Authorization"], "Bearer [token]");
  auto auth = svc->Requests("HEAD", "/api/v2/ping");
  // The first ping is the plain one. The second, at index 1, carries auth=1 and must come after
  // the exchange, since it uses the token the exchange returned.
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[1]["query"]["auth"], "1");
  EXPECT_EQ(auth[1]["headers"]["Authorization"], "Bearer " + swapped);
}

// Three runs against one service: a refused deletion, a successful one, and one for a machine the
// service no longer knows. The second host is there to show that the deletion picks its target by
// this machine's identity.
TEST_F(KeeperTest, SelfDeleteRemovesThisMachinesHostOnly) {
  const apiclient::Host h = OsHostRecord(hostname);
  // A reply without an id yields 0 here, so the assertion below catches a failed creation before
  // the id is used in paths.
  const std::uint64_t id = svc->CreateHost(h).value("id", std::uint64_t{0});
  ASSERT_NE(id, 0u);
  ASSERT_NE(svc->CreateHost(OsHostRecord("some-other-machine")).value("id", std::uint64_t{0}), 0u);

  // A refused deletion leaves the host in place.
  svc->Fault({{"method", "DELETE"}, {"path", "/api/v2/hosts/*"}, {"status", 500}});
  {
    auto p = Proc::Start(kKeeper, Args({"--self-delete"}), {}, dir.Path());
    ASSERT_EQ(p->Wait(20s), 1) << p->Stderr();
    EXPECT_THAT(p->Stderr(), HasSubstr("failed to (self) delete host: HTTP Status Code: 500 "));
    EXPECT_THAT(p->Stderr(), Not(HasSubstr("successfully deleted")));
    EXPECT_EQ(svc->Ctl("GET", "/hosts")["data"].size(), 2u);
  }

  // Succeeds although the fault was not cleared: a fault posted without a count is spent on the
  // first matching request.
  auto p = Proc::Start(kKeeper, Args({"--self-delete"}), {}, dir.Path());
  ASSERT_EQ(p->Wait(20s), 0) << p->Stderr();
  const std::string err = p->Stderr();
  EXPECT_TRUE(InOrder(err, {"starting self delete\n", "self delete found os hostname: " + hostname,
                            "self delete found hostinfo: {OS:linux Architecture:amd64 Version:" + KernelRelease() +
                                " Hostname:" + hostname,
                            core::Sprintf("found host with id %d", id),
                            core::Sprintf("osHost: {ID:%d UUID:%s", id, h.uuid), "successfully deleted\n"}));
  EXPECT_THAT(err, Not(HasSubstr(svc->Token())));
  Json hosts = svc->Ctl("GET", "/hosts")["data"];
  ASSERT_EQ(hosts.size(), 1u) << "only this machine's host is gone";
  EXPECT_EQ(hosts[0]["name"], "some-other-machine");
  // One refused and one accepted deletion, both addressed to the same id.
  EXPECT_EQ(RequestCount("DELETE", core::Sprintf("/api/v2/hosts/%d", id), 2), 2u);
  EXPECT_FALSE(Exists(LockPath())) << "no lock taken";
  EXPECT_FALSE(Exists(PidPath()));
  EXPECT_FALSE(Exists(LogPath()));

  // Now the service does not know this machine: status 1 without an error text. Under silent the
  // two start-up messages go, the log lines stay.
  Settle(*svc);
  // The two deletions counted above would otherwise still be in the log and break the check that
  // this run sends none.
  svc->Ctl("DELETE", "/requests");
  auto again = Proc::Start(kKeeper, Args({"--self-delete", "--silent"}), {}, dir.Path());
  ASSERT_EQ(again->Wait(20s), 1) << again->Stderr();
  const std::string err2 = again->Stderr();
  EXPECT_THAT(err2, HasSubstr("failed to look up host during self delete: \n"));
  EXPECT_THAT(err2, HasSubstr("self delete found os hostname: "));
  EXPECT_THAT(err2, Not(HasSubstr("starting self delete")));
  EXPECT_THAT(err2, Not(HasSubstr("successfully deleted")));
  // The failed lookup gives no id, so no deletion may be sent, and it must not fall through to
  // registering the host as a normal start would.
  EXPECT_TRUE(svc->Requests("DELETE", "/api/v2/hosts/*").empty());
  EXPECT_TRUE(svc->Requests("POST", "/api/v2/hosts").empty()) << "nothing registered";
}

// The self-test in this process, with the process-wide client, transport and log level restored
// afterwards.
class SelfTestInProcess : public KeeperTest {
 protected:
  // Resets the transport, which belongs to the whole process. The guard members still hold at this
  // point: they restore their values when the fixture object is destroyed, after TearDown.
  void TearDown() override {
    ASSERT_FALSE(xnet::NetSetup("", false, false));
    KeeperTest::TearDown();
  }
  // Follows the program's own path from the command line through option parsing to selfTest, and
  // returns its status. A parse error gives -1, which differs from the 0 and 8 the tests expect.
  int Run(const std::vector<std::string>& extra) {
    std::vector<std::string> args = Args(extra);
    args.insert(args.begin(), "orv-keeper");
    optionset::osArgs.Set(args);
    // Has to come after the Set above, because Options takes no arguments and reads the replaced
    // command line.
    auto [o, err] = config::Options();
    EXPECT_FALSE(err) << err.text();
    if (err) return -1;
    return selfTest(*o);
  }

  // An empty environment keeps variables of the machine running the tests from changing the
  // options.
  core::Var<std::function<std::vector<std::string>()>>::Override envGuard =
      optionset::processEnv.Swap([] { return std::vector<std::string>{}; });
  core::Var<std::vector<std::string>>::Override argsGuard = optionset::osArgs.Swap({"orv-keeper"});
  // Swapping in the current value changes nothing now, but the guard remembers it, so a client
  // that the self-test installs is undone afterwards. The guards below work the same way.
  decltype(provider::api::Client)::Override clientGuard = provider::api::Client.Swap(provider::api::Client.Get());
  decltype(provider::api::Agents)::Override agentsGuard = provider::api::Agents.Swap(provider::api::Agents.Get());
  decltype(provider::api::Events)::Override eventsGuard = provider::api::Events.Swap(provider::api::Events.Get());
  decltype(provider::api::Hosts)::Override hostsGuard = provider::api::Hosts.Swap(provider::api::Hosts.Get());
  decltype(provider::api::Ping)::Override pingGuard = provider::api::Ping.Swap(provider::api::Ping.Get());
  decltype(provider::api::Tokens)::Override tokensGuard = provider::api::Tokens.Swap(provider::api::Tokens.Get());
  core::Var<std::string>::Override baseGuard = apiclient::APIBaseURL.Swap(apiclient::APIBaseURL.Get());
  core::Var<std::string>::Override sgGuard = sgclient::SGBaseURL.Swap(sgclient::SGBaseURL.Get());
};

TEST_F(SelfTestInProcess, LocalhostThatDoesNotResolveFallsBackToTheAddress) {
  ::orv::testutil::LogCapture logs;
  auto lookup = xnet::LookupHost.Swap([](const std::string& host) -> core::Result<std::vector<std::string>> {
    if (host == "localhost") return {{}, core::Error::New("lookup localhost: no such host")};
    return {{host}, {}};
  });
  // Status 0 shows that a failed attempt is logged but does not fail the check as long as a later
  // address works.
  ASSERT_EQ(Run({}), 0) << logs.Text();
  EXPECT_EQ(Count(logs.Text(), "failed to create localhost server: listen tcp localhost:0: lookup localhost: no such host"), 1);
  EXPECT_THAT(logs.Text(), Not(HasSubstr("failed to create 127.0.0.1 server")));
  EXPECT_THAT(logs.Text(), HasSubstr("server endpoint is 127.0.0.1:"));
  EXPECT_THAT(logs.Text(), HasSubstr("all checks passed"));
}

TEST_F(SelfTestInProcess, NoLoopbackListenerEndsWithStatus8BeforeTheApi) {
  ::orv::testutil::LogCapture logs;
  std::vector<std::string> tried;
  // Records each attempt and fails it without opening a socket, so the order of the fallbacks can
  // be compared afterwards.
  auto listen = listenTCP.Swap([&](const std::string& network, const std::string& address) -> core::Result<int> {
    tried.push_back(network + " " + address);
    return {-1, core::Errorf("listen %s %s: bind: cannot assign requested address", network, address)};
  });
  ASSERT_EQ(Run({}), 8) << logs.Text();
  // Port 0 lets the kernel choose a free port. The IPv6 address is the last resort and the one
  // attempt that names tcp6.
  EXPECT_THAT(tried, ::testing::ElementsAre("tcp localhost:0", "tcp 127.0.0.1:0", "tcp6 [::1]:0"));
  EXPECT_TRUE(InOrder(logs.Text(), {"failed to create localhost server: listen tcp localhost:0: bind: ",
                                    "failed to create 127.0.0.1 server: listen tcp 127.0.0.1:0: bind: ",
                                    "failed to create [::1] server: listen tcp6 [::1]:0: bind: "}));
  // The TCP check comes before the API check, so its failure must end the run with no request
  // sent.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("checking API connectivity")));
  EXPECT_TRUE(svc->Ctl("GET", "/requests")["data"].empty());
}

TEST_F(SelfTestInProcess, ListenerThatStopsListeningFailsTheDial) {
  ::orv::testutil::LogCapture logs;
  auto listen = listenTCP.Swap([](const std::string& network, const std::string& address) -> core::Result<int> {
    // Calls the real function and not the replaced variable listenTCP, which would lead back into
    // this lambda.
    auto [fd, err] = ListenTCP(network, address);
    if (!err) ::shutdown(fd, SHUT_RDWR);  // the socket keeps its address but refuses connections
    return {fd, err};
  });
  // The same status as with no listener at all: both are failures of the local TCP check, and the
  // log tells them apart.
  EXPECT_EQ(Run({}), 8) << logs.Text();
  EXPECT_THAT(logs.Text(), HasSubstr("failed to dial: "));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("writing test data")));
}

}  // namespace
}  // namespace orv::agent::testutil
