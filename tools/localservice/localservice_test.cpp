// Whole-program tests of orv-localservice: the real binary on a loopback port, spoken to over
// HTTP and HTTPS with the daemon's own API client and transport.
#include <fcntl.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "apiclient/apiclient.h"
#include "checksum/checksum.h"
#include "minisign/testutil/testutil.h"
#include "service.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

// Spawns the built service for a test, learns its addresses from what it prints, and then compares
// its answers with what its control API says it recorded. ServiceProcess owns the child: it
// collects key=value lines until "ready", and later signals, waits and reaps. LocalServiceTest
// builds on those lines: StartService sets trust, base URL and client, Ctl and CtlData talk to the
// control API, and Raw sends requests the client would not make. Base URL, trusted roots and the
// connection pool are shared by the whole test process, so they are put in place before the first
// request and idle connections are dropped before the service stops. The closing tests call the
// service's matching and decoding functions directly, with no process.
extern char** environ;

namespace orv::localservice {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using apiclient::Json;

// The build directory is compiled in, so the tests find the program whatever the current directory
// is.
const std::string kBinary = std::string(ORV_BUILD_DIR) + "/orv-localservice";

// The stream is a temporary, so the file is flushed and closed at the end of that statement,
// before chmod runs. The explicit chmod makes the mode exact; the mode of a newly created file
// would otherwise depend on the umask.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// The service as a child process: standard output through a pipe (the start-up lines), standard
// error into a file. Stopped by pid with SIGTERM and a bounded wait.
class ServiceProcess {
 public:
  // Harmless after an explicit Stop: pid_ is then -1 and Stop returns at once. The body runs
  // before the members are destroyed, so the child is gone before dir_ and the stderr file in it.
  ~ServiceProcess() { Stop(); }

  // Starts the program and reads its output until "ready" (or its end); env entries are added to
  // this process's environment.
  static std::unique_ptr<ServiceProcess> Start(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env = {},
                                               const std::string& program = kBinary) {
    // The constructor is private, which std::make_unique cannot reach, hence the plain new. Start
    // returns an object even when something fails; callers tell success by Ready().
    auto p = std::unique_ptr<ServiceProcess>(new ServiceProcess());
    p->errPath_ = p->dir_.Path() + "/stderr";
    int fds[2];
    // Close-on-exec keeps both original descriptors out of the child, and out of other children
    // spawned meanwhile. The adddup2 below gives the child a copy as descriptor 1, and that copy
    // does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, p->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    // These pointers reach into the strings of argv, so argv must be complete before this loop and
    // stay untouched until the spawn. The same holds for envs and cenv below.
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      // Settings of the service inherited from the developer's shell are left out, so that a test
      // sees just the ones it passes in env.
      if (s.rfind("ORV_LOCALSERVICE_", 0) != 0) envs.push_back(s);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // posix_spawn takes the program as a path and does no PATH search. It returns the error number
    // itself instead of setting errno, so rc is what has to be checked.
    int rc = posix_spawn(&p->pid_, program.c_str(), &fa, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent has just closed its write end; without that, read would never report end of file
    // when the child exits. If the spawn failed, the value left in pid_ is unspecified, so it is
    // set back to -1 to keep Stop from signalling some other process.
    if (rc != 0) {
      ::close(fds[0]);
      p->pid_ = -1;
      return p;
    }
    p->out_ = fds[0];
    p->readUntilReady();
    return p;
  }

  // SIGTERM (or sig), then the exit status; SIGKILL after five seconds. -1 when it did not exit
  // by itself.
  int Stop(int sig = SIGTERM) {
    // A second call returns the stored status. TearDown relies on this when a test has already
    // stopped the service itself.
    if (pid_ <= 0) return status_;
    // A pidfd becomes readable when the process ends, which gives a wait with a time limit that
    // waitpid lacks. Until waitpid reaps the child its pid cannot be reused, so the kill below
    // reaches the right process. If no pidfd can be had, ended stays false, and the child is
    // killed and reported as -1.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, sig);
    bool ended = false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ended = ::poll(&p, 1, 5000) > 0;
      ::close(pidfd);
    }
    // After SIGKILL the blocking waitpid below returns soon. ended stays false, so the forced end
    // still shows in the result.
    if (!ended) ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    // A status counts only when the process ended in time and by exiting. Death by a signal gives
    // -1 too: a service that SIGTERM simply killed would yield -1, not 0, so expecting 0 demands
    // that it handles the signal.
    status_ = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  // Waits (bounded) for a process that ends by itself, such as --help.
  int Wait() {
    // Stop does the reaping, so a process that was already stopped has just its stored status
    // left.
    if (pid_ <= 0) return status_;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, 5000);
      ::close(pidfd);
    }
    // If the process has ended, it is still unreaped, the signal changes nothing and Stop returns
    // its own exit code. If it is still running after five seconds, Stop begins its own wait, so
    // the two together take about ten seconds at most.
    return Stop();
  }

  bool Ready() const { return ready_; }
  // The value of a key=value start-up line; empty when absent.
  std::string Line(const std::string& key) const {
    auto it = lines_.find(key);
    return it == lines_.end() ? "" : it->second;
  }
  // Holds what was read up to "ready", or up to the end of output for runs such as --help. Nothing
  // is read from the pipe after start-up.
  const std::string& Stdout() const { return stdout_; }
  // Read from the file anew at each call, so lines written after start-up, and those from the
  // shutdown, are included.
  std::string Stderr() const { return testutil::ReadFile(errPath_); }
  pid_t Pid() const { return pid_; }

 private:
  ServiceProcess() = default;
  void readUntilReady() {
    // One deadline covers the whole start-up. The time left is worked out again before each poll,
    // so a child that keeps printing cannot stretch the ten seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string buf;
    while (!ready_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      // Zero is a timeout and a negative value an error. Both leave ready_ false, and the caller
      // sees it through Ready().
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Zero means end of file: the child closed its output, normally by exiting. This is how a
      // run with --help or a bad option ends the loop long before the deadline.
      if (n <= 0) break;
      stdout_.append(chunk, static_cast<std::size_t>(n));
      buf.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line == "ready") ready_ = true;
        // Splits at the first '=', so a value may hold more of them: "k=a=b" is stored as k with
        // the value "a=b". A key printed twice keeps its last value.
        if (auto eq = line.find('='); eq != std::string::npos) lines_[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
  }

  testutil::TempDir dir_;
  std::string errPath_;
  // Positive just while there is a child that has not been reaped; Stop and Wait take anything
  // else as nothing to do.
  pid_t pid_ = -1;
  int out_ = -1;
  // The result of the last Stop. It stays -1 for a program that never started.
  int status_ = -1;
  bool ready_ = false;
  std::string stdout_;
  std::map<std::string, std::string> lines_;
};

// A running service and the daemon's API client pointed at it.
class LocalServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Drops kept-alive connections before the service goes.
    ASSERT_FALSE(xnet::NetSetup("", false, false));
    // Empty when a test released the service itself, as the keep-alive test does after each round.
    if (svc) {
      EXPECT_EQ(svc->Stop(), 0) << "a clean stop on SIGTERM\n" << svc->Stderr();
    }
  }

  // The order matters: the addresses are known once the service is ready, trust must be settled
  // before the first HTTPS request, and the client is made last. A test that wants its own token
  // sets the token member before calling this, since the client takes it here.
  void StartService(std::vector<std::string> args, std::vector<std::string> env = {}) {
    svc = ServiceProcess::Start(args, env);
    ASSERT_TRUE(svc->Ready()) << svc->Stdout() << svc->Stderr();
    // A cert-file line names the certificate to trust, so it becomes the root for this test.
    // Without that line the transport is set up with the second argument false and no swapped
    // roots.
    if (!svc->Line("cert-file").empty()) {
      trust(testutil::ReadFile(svc->Line("cert-file")));
    } else {
      ASSERT_FALSE(xnet::NetSetup("", false, false));
    }
    // baseGuard has to be empty here. The argument of emplace is evaluated before the old value is
    // destroyed, so an older override would end after the new swap had been made. A test that
    // starts a second service therefore resets the guard first.
    baseGuard.emplace(apiclient::APIBaseURL.Swap(svc->Line("api-uri")));
    client = apiclient::NewClient(token);
  }

  // Trusts only the certificates of pem.
  void trust(const std::string& pem) {
    // The transport remembers the last roots by their address: each text gets one of its own
    // that is never reused.
    static std::deque<std::string> texts;
    // push_back on a deque leaves existing elements where they are, so the string_view taken below
    // stays valid while later texts are added. Being static, the texts also outlive each fixture.
    texts.push_back(pem);
    // The old override must end before the new Swap runs. emplace alone would do it the other way
    // round, because its argument is evaluated first.
    rootsGuard.reset();
    rootsGuard.emplace(xnet::BuiltinRoots.Swap(std::string_view(texts.back())));
    ASSERT_FALSE(xnet::NetSetup("", true, false));
  }

  // A control API request; the answer's JSON (null when it has none) and status.
  std::pair<Json, int> Ctl(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
                           const std::string& ctlToken = "") {
    // The control address is separate from the API's, and the request goes through the transport
    // directly and not through the API client.
    xnet::Request req;
    req.method = method;
    req.url = svc->Line("ctl-uri") + path;
    // An empty ctlToken falls back to the API token, which fits a service started without
    // --ctl-token.
    req.header.Set("Authorization", "Bearer " + (ctlToken.empty() ? token : ctlToken));
    // An empty optional sends neither body nor content type, which differs from sending a JSON
    // null. The body goes uncompressed, while the API's /events route refuses a plain one with
    // 415.
    if (body) {
      req.body = apiclient::Encode(*body);
      req.header.Set("Content-Type", "application/json");
    }
    auto [resp, err] = xnet::DefaultClient()->Do(req);
    EXPECT_FALSE(err) << err.text();
    // Status 0 is no HTTP status, so a comparison with an expected code fails as well when there
    // was no answer.
    if (!resp) return {Json(), 0};
    auto [j, jerr] = apiclient::ParseJSON(resp->Body);
    // An answer that is not JSON gives a null value but keeps its status, so tests can still check
    // the code.
    return {jerr ? Json() : j, resp->StatusCode};
  }
  // Unwraps the "data" list that the control API answers with. An answer without one becomes an
  // empty array, so a size check reports 0 where indexing a null value would be unclear.
  Json CtlData(const std::string& path) {
    auto [j, status] = Ctl("GET", path);
    EXPECT_EQ(status, 200) << path;
    return j.is_object() && j.contains("data") ? j["data"] : Json::array();
  }

  // A request of our own making; gz compresses the body and says so.
  std::optional<xnet::Response> Raw(const std::string& method, const std::string& url, std::optional<std::string> body,
                                    bool gz, bool auth = true) {
    xnet::Request req;
    req.method = method;
    req.url = url;
    if (auth) req.header.Set("Authorization", "Bearer " + token);
    req.header.Set("Content-Type", "application/json");
    // Without gz the body is sent as it is and no encoding is claimed; the bad-input test uses
    // this to provoke 415 and 413. gz has no effect on a request without a body.
    if (body && gz) {
      body = apiclient::Gzip(*body, 6).first;
      req.header.Set("Content-Encoding", "gzip");
    }
    req.body = body;
    auto [resp, err] = xnet::DefaultClient()->Do(req);
    // Only transport errors count as failures here. A 404 or 503 is an ordinary result that the
    // caller judges.
    EXPECT_FALSE(err) << method << " " << url << ": " << err.text();
    return resp;
  }
  // The api-uri line already ends in /api: a request made with API("/hosts") appears in the
  // service's log as /api/v2/hosts.
  std::string API(const std::string& path) { return svc->Line("api-uri") + "/v2" + path; }

  // The name follows from the uuid, so "u-os" gives "db-u-os". Hosts with distinct uuids therefore
  // have distinct names too.
  apiclient::Host osHost(const std::string& uuid) {
    apiclient::Host h;
    h.uuid = uuid;
    h.name = "db-" + uuid;
    h.type = "os";
    h.os = "Linux";
    h.arch = "amd64";
    return h;
  }

  // Sent to both the API and the control API unless a call says otherwise. Changes after
  // StartService affect Raw and Ctl but not the client already made.
  std::string token = std::string(kDemoToken);
  std::unique_ptr<ServiceProcess> svc;
  // Members are destroyed in reverse order of declaration: the client goes first, then baseGuard
  // and rootsGuard, and svc after them.
  std::optional<core::Var<std::string_view>::Override> rootsGuard;
  std::optional<core::Var<std::string>::Override> baseGuard;
  std::shared_ptr<apiclient::Client> client;
};

// ---- command line -------------------------------------------------------------------------------

TEST(LocalServiceCommandLine, HelpListsEveryOptionAndBadOptionsFail) {
  // No "ready" is printed in this mode, so Start returns at the end of output with the whole help
  // text in Stdout().
  auto help = ServiceProcess::Start({"--help"});
  EXPECT_EQ(help->Wait(), 0);
  for (const char* opt : {"--listen", "--https", "--write-cert", "--cert", "--key", "--token", "--ctl-token", "--files",
                          "--demo[=PROGRAM]", "--demo-agent", "--demo-version", "--max-body", "--keep-alive", "--verbose", "--help",
                          "ORV_LOCALSERVICE_TOKEN", "api-uri", "cdn-uri", "ctl-uri", "/faults"}) {
    EXPECT_THAT(help->Stdout(), HasSubstr(opt));
  }

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Options are given both as two arguments and in the "=" form, so both ways of parsing are
  // covered. The last case fails because no token is passed along with the wildcard address.
  for (const auto& c : std::vector<Case>{
           {{"--bogus"}, "unknown option --bogus"},
           {{"--listen", "127.0.0.1"}, "bad --listen address"},
           {{"--listen=127.0.0.1:99999"}, "bad --listen address"},
           {{"--max-body=0"}, "bad --max-body"},
           {{"--cert=/x.pem"}, "--cert and --key go together"},
           {{"--token"}, "option --token needs a value"},
           {{"--demo-version=1.2"}, "bad --demo-version"},
           {{"--keep-alive=1.5s"}, "bad --keep-alive"},
           {{"--keep-alive=2h"}, "bad --keep-alive"},
           {{"--keep-alive=-1s"}, "bad --keep-alive"},
           {{"--listen=0.0.0.0:0"}, "listening on 0.0.0.0 needs a token of your own"},
       }) {
    auto p = ServiceProcess::Start(c.args);
    // Usage errors exit with 2, while the missing demo program further down gives 1. Had the
    // service started after all, Wait would stop it and get a different status.
    EXPECT_EQ(p->Wait(), 2) << c.args[0];
    EXPECT_THAT(p->Stderr(), HasSubstr(c.message));
    EXPECT_FALSE(p->Ready());
  }
}

// ---- the API, operation by operation ------------------------------------------------------------

TEST_F(LocalServiceTest, HostsRegistrationAndDeletionRoundTrip) {
  StartService({});
  EXPECT_EQ(svc->Line("api-token"), std::string(kDemoToken)) << "the demo token is printed";

  auto [pr, perr] = client->Ping.Ping();
  EXPECT_FALSE(perr) << perr.text();
  auto [apr, aperr] = client->Ping.AuthPing();
  EXPECT_FALSE(aperr) << aperr.text();

  // Searching for a uuid that is not there is a success with an empty list, not a 404.
  auto [none, r0, e0] = client->Hosts.List({{{"uuid", std::string("u-os")}}});
  ASSERT_FALSE(e0) << e0.text();
  EXPECT_TRUE(none.empty());

  auto [created, r1, e1] = client->Hosts.Create(osHost("u-os"));
  ASSERT_FALSE(e1) << e1.text();
  // Ids start at 1 in a fresh service. The literal ids in the rest of this test depend on that: 1
  // is the OS host, 2 and 3 become its children.
  EXPECT_EQ(created.id, 1u);
  EXPECT_EQ(created.uuid, "u-os");
  EXPECT_GT(created.created, 0u);
  auto [dup, r2, e2] = client->Hosts.Create(osHost("u-os"));
  EXPECT_EQ(r2->StatusCode, 409) << "one host per uuid";

  // Sends just the changed property. The checks on arch and name below show that the others keep
  // their values.
  auto [mr, me] = client->Hosts.ModifyProperties(1, Json{{"os", "linux"}});
  ASSERT_FALSE(me) << me.text();
  auto [found, r3, e3] = client->Hosts.List({{{"uuid", std::string("u-os")}}});
  ASSERT_FALSE(e3) << e3.text();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].os, "linux");
  EXPECT_EQ(found[0].arch, "amd64");
  EXPECT_EQ(found[0].name, "db-u-os");

  // Discovered children: ids in order, stable on the next round, options kept and readable.
  apiclient::HostAgentsRequest req;
  req.parent = 1;
  for (auto [uuid, type] : {std::pair{"u-my", "mysql"}, {"u-pg", "postgresql"}}) {
    apiclient::HostAgents ha;
    ha.host.uuid = uuid;
    ha.host.type = type;
    ha.host.parent = 1;
    ha.host.name = std::string(type) + "-1";
    ha.host.options = {{"query-capture", "poll"}};
    ha.host.credentials = {{"password", "db-pass-31"}};
    apiclient::Agent a;
    // Gives orv-mysql-metrics for the first child and orv-pgsql-metrics for the second.
    a.agent = std::string("orv-") + (std::string(type) == "mysql" ? "mysql" : "pgsql") + "-metrics";
    a.version = "1.9.124";
    a.config = {{"dsn", "x"}};
    ha.agents.push_back(a);
    req.data.push_back(ha);
  }
  // The second round sends the same request again and must get the same ids: 2 for index 0 and 3
  // for index 1. New ids would mean that known uuids were registered twice.
  for (int round = 0; round < 2; ++round) {
    auto [resp, r, e] = client->Hosts.RegisterMultiple(req);
    ASSERT_FALSE(e) << e.text();
    ASSERT_EQ(resp.data.size(), 2u);
    ASSERT_EQ(resp.results.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(resp.results[i].statusCode, 200) << resp.results[i].description;
      EXPECT_EQ(resp.data[i].host.id, 2 + i) << "round " << round;
      EXPECT_EQ(resp.data[i].host.uuid, req.data[i].host.uuid);
      EXPECT_EQ(resp.data[i].host.type, req.data[i].host.type);
      ASSERT_EQ(resp.data[i].agents.size(), 1u);
      // The agent runs on the parent, so osHost is 1, while targetHost is the child that it
      // watches.
      EXPECT_EQ(resp.data[i].agents[0].targetHost, 2 + i);
      EXPECT_EQ(resp.data[i].agents[0].osHost, 1u);
    }
  }
  auto multi = CtlData("/requests?method=PUT&path=/api/v2/hosts");
  // One entry for each round above. This has to be checked before the further RegisterMultiple
  // calls below, which would add entries for the same path.
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[0]["json"]["data"][0]["host"]["credentials"]["password"], "[masked]");
  // The check on one field shows where the mask sits; searching the whole dump also catches a copy
  // of the password anywhere else in the entries.
  EXPECT_THAT(multi.dump(), Not(HasSubstr("db-pass-31")));
  auto [children, r4, e4] = client->Hosts.List({{{"parent", std::uint64_t{1}}}});
  ASSERT_FALSE(e4) << e4.text();
  ASSERT_EQ(children.size(), 2u);
  auto [opts, r5, e5] = client->Hosts.GetConfig(2);
  ASSERT_FALSE(e5) << e5.text();
  EXPECT_EQ(opts, (apiclient::StringMap{{"query-capture", "poll"}}));
  auto [acfg, r5b, e5b] = client->Agents.GetConfig(2, "orv-mysql-metrics");
  ASSERT_FALSE(e5b) << e5b.text();
  EXPECT_EQ(acfg, (apiclient::StringMap{{"dsn", "x"}}));

  // A known uuid under another type is refused for that host alone.
  req.data[0].host.type = "postgresql";
  auto [mixed, r6, e6] = client->Hosts.RegisterMultiple(req);
  ASSERT_FALSE(e6) << e6.text();
  ASSERT_EQ(mixed.results.size(), 2u);
  // The request as a whole succeeds and the refusal sits in the result of that host. The data
  // returned for it still shows the stored type, mysql, and the second host is handled as usual.
  EXPECT_EQ(mixed.results[0].statusCode, 409);
  EXPECT_THAT(mixed.results[0].description, HasSubstr("u-my"));
  EXPECT_EQ(mixed.data[0].host.type, "mysql");
  EXPECT_EQ(mixed.results[1].statusCode, 200);

  // An empty list of children is valid and leaves the existing ones alone: host 3 is still found
  // below.
  auto [empty, r7, e7] = client->Hosts.RegisterMultiple(apiclient::HostAgentsRequest{1, {}});
  ASSERT_FALSE(e7) << e7.text();
  EXPECT_TRUE(empty.data.empty());

  auto [dr, de] = client->Hosts.Delete(2);
  ASSERT_FALSE(de) << de.text();
  auto [left, r8, e8] = client->Hosts.List({{{"parent", std::uint64_t{1}}}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 3u);
  auto [dr2, de2] = client->Hosts.Delete(2);
  // The id is gone after the first deletion, so repeating it is answered with 404 and not with
  // success.
  EXPECT_EQ(dr2->StatusCode, 404);
  // Deleting the OS host takes its children along.
  ASSERT_FALSE(client->Hosts.Delete(1).second);
  // Host 3 was never deleted by name, so an empty list shows that it went with its parent.
  auto [all, r9, e9] = client->Hosts.List({});
  EXPECT_TRUE(all.empty());
}

TEST_F(LocalServiceTest, AgentListCarriesPublishedReleasesAndControlSettings) {
  testutil::TempDir files;
  // The two versions tell numeric from textual order: 1.10.0 is the later release, but as text
  // "1.2.3" would sort after it. The "latest" directory checks that a name that is not a version
  // is passed over.
  std::filesystem::create_directories(files.Path() + "/orv-os-metrics/1.2.3");
  std::filesystem::create_directories(files.Path() + "/orv-os-metrics/1.10.0");
  std::filesystem::create_directories(files.Path() + "/orv-os-metrics/latest");
  writeFile(files.Path() + "/orv-os-metrics/1.2.3/orv-os-metrics", "old release", 0755);
  writeFile(files.Path() + "/orv-os-metrics/1.10.0/orv-os-metrics", "new release", 0755);
  writeFile(files.Path() + "/orv-os-metrics/latest/orv-os-metrics", "not a version", 0755);
  StartService({"--files", files.Path()});

  auto [host, r0, e0] = client->Hosts.Create(osHost("u1"));
  ASSERT_FALSE(e0) << e0.text();
  std::vector<apiclient::Agent> defaults;
  // All three agents are registered, but at this point just orv-os-metrics has a program under
  // --files. The other two must be missing from the list.
  for (const char* name : {"orv-keeper", "orv-aggregator", "orv-os-metrics"}) {
    apiclient::Agent a;
    a.agent = name;
    a.targetHost = host.id;
    a.version = "1.9.124";
    defaults.push_back(a);
  }
  auto [putAnswer, r1, e1] = client->Agents.Put(host.id, defaults);
  ASSERT_FALSE(e1) << e1.text();

  // Only the agent whose program is published is listed, with its latest release.
  auto [agents, expires, r2, e2] = client->Agents.List(host.id, "");
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(expires, 0);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].agent, "orv-os-metrics");
  // The host registered 1.9.124; the list answers with the published version instead.
  EXPECT_EQ(agents[0].version, "1.10.0");
  EXPECT_EQ(agents[0].cdnPath, "/orv-os-metrics/1.10.0/orv-os-metrics");
  EXPECT_EQ(agents[0].checksumSha256, checksum::SHA256Hex("new release"));
  EXPECT_TRUE(agents[0].running);
  EXPECT_EQ(agents[0].osHost, host.id);
  EXPECT_EQ(agents[0].targetHost, host.id);

  // The download host serves it at cdn-uri + cdnPath (the agent collapses the doubled slash).
  auto dl = Raw("GET", svc->Line("cdn-uri") + agents[0].cdnPath, std::nullopt, false, false);
  // The last two arguments of Raw leave out compression and the token: downloads need no
  // authorization.
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->StatusCode, 200);
  EXPECT_EQ(dl->Body, "new release");
  auto missing = Raw("GET", svc->Line("cdn-uri") + "orv-os-metrics/9.9.9/orv-os-metrics", std::nullopt, false, false);
  EXPECT_EQ(missing->StatusCode, 404);

  // A release published through the control API; the supervisor's record then shows up too.
  auto [pub, ps] = Ctl("PUT", "/releases/orv-keeper/2.0.0", Json("ignored as JSON: raw bytes"));
  // The body sent is the JSON text of a string, quotes included. The checksum in this answer is
  // compared with the agent list below, so the test need not work it out itself.
  EXPECT_EQ(ps, 200) << pub.dump();
  EXPECT_EQ(pub["cdnPath"], "/orv-keeper/2.0.0/orv-keeper");
  auto [a2, x2, r3, e3] = client->Agents.List(host.id, "a b");
  ASSERT_FALSE(e3) << e3.text();
  // The second call lists two agents because publishing orv-keeper gave its existing record a
  // program. No new registration took place.
  ASSERT_EQ(a2.size(), 2u);
  EXPECT_EQ(a2[0].agent, "orv-keeper");
  EXPECT_TRUE(a2[0].isSupervisor);
  EXPECT_EQ(a2[0].checksumSha256, pub["checksumSha256"]);
  auto seen = CtlData("/requests?path=/api/v2/hosts/*/agents&method=GET");
  // Two List calls so far. The PUT that registered the agents went to the same path and is kept
  // out by the method filter. The space in "a b" has to survive URL encoding to show up here.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["query"]["binSet"], "a b");

  // Control settings: a changed record, the expiry, then a list answered as given.
  auto [patched, pst] = Ctl("PATCH", core::Sprintf("/hosts/%d/agents/orv-os-metrics", host.id),
                            Json{{"needsRestart", true}});
  EXPECT_EQ(pst, 200) << patched.dump();
  // Just "expires" is sent, so the agents themselves stay as registered, as the next list shows.
  auto [set, sst] = Ctl("PUT", core::Sprintf("/hosts/%d/agents", host.id), Json{{"expires", 60}});
  EXPECT_EQ(sst, 200) << set.dump();
  auto [a3, x3, r4, e4] = client->Agents.List(host.id, "");
  ASSERT_FALSE(e4) << e4.text();
  EXPECT_EQ(x3, 60);
  ASSERT_EQ(a3.size(), 2u);
  EXPECT_TRUE(a3[1].needsRestart);

  // Nothing here fits the service's own records: the agent was never registered, its host id is 77
  // and its path is not published. The list must come back unchanged all the same.
  apiclient::Agent given;
  given.agent = "orv-mysql-metrics";
  given.targetHost = 77;
  given.version = "3.0.0";
  given.cdnPath = "/elsewhere";
  given.running = false;
  Ctl("PUT", core::Sprintf("/hosts/%d/agents", host.id), Json{{"data", Json::array({Json(given)})}});
  auto [a4, x4, r5, e5] = client->Agents.List(host.id, "");
  ASSERT_FALSE(e5) << e5.text();
  ASSERT_EQ(a4.size(), 1u);
  EXPECT_EQ(Json(a4[0]), Json(given)) << "answered as it is";
  // A null "data" takes the given list away again, and the registered agents reappear. Leaving the
  // key out, as in the earlier call, does not touch the list.
  Ctl("PUT", core::Sprintf("/hosts/%d/agents", host.id), Json{{"data", nullptr}, {"expires", 0}});
  auto [a5, x5, r6, e6] = client->Agents.List(host.id, "");
  EXPECT_EQ(a5.size(), 2u) << "back to the registered agents";
  EXPECT_EQ(x5, 0);

  auto [unknown, x6, r7, e7] = client->Agents.List(99, "");
  EXPECT_EQ(r7->StatusCode, 404);
}

// With --sign-key every release has a signature beside it that the real minisign accepts; the
// control API publishes unsigned and wrongly signed ones for tests.
TEST_F(LocalServiceTest, SignsReleasesWithTheGivenKey) {
  testutil::TempDir files;
  auto key = minisign::testutil::MakeKey(files.Path(), "svc");
  ASSERT_TRUE(key.ok);
  std::filesystem::create_directories(files.Path() + "/orv-os-metrics/1.2.3");
  writeFile(files.Path() + "/orv-os-metrics/1.2.3/orv-os-metrics", "a release", 0755);
  StartService({"--files", files.Path(), "--sign-key", key.keyFile});
  // The service prints the public key that belongs to the --sign-key file, so a client can be set
  // up from the start-up lines.
  EXPECT_EQ(svc->Line("release-key"), key.pub);
  // sigStatus is the answer for the .minisig file, verifies is what minisign says of it, and
  // comment is the trusted comment expected inside. The "other comment" case verifies although it
  // names 0.9.0: its signature is valid, just for a text about another version.
  struct Case {
    std::string name, path, query;
    int sigStatus;
    bool verifies;
    std::string comment;
  } cases[] = {
      {"from --files", "/orv-os-metrics/1.2.3/orv-os-metrics", "", 200, true, "orv-release orv-os-metrics 1.2.3"},
      {"published", "/orv-a/1.0.0/orv-a", "", 200, true, "orv-release orv-a 1.0.0"},
      {"unsigned", "/orv-b/1.0.0/orv-b", "?signature=none", 404, false, ""},
      {"other bytes", "/orv-c/1.0.0/orv-c", "?signature=bad", 200, false, "orv-release orv-c 1.0.0"},
      {"other comment", "/orv-d/1.0.0/orv-d", "?comment=orv-release%20orv-d%200.9.0", 200, true,
       "orv-release orv-d 0.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "from --files") {
      // Takes the first path segment: in "/orv-a/1.0.0/orv-a" the second slash is at index 6, so
      // substr(1, 5) gives "orv-a".
      const std::string name = c.path.substr(1, c.path.find('/', 1) - 1);
      auto [pub, st] = Ctl("PUT", "/releases/" + name + "/1.0.0" + c.query, Json("bytes of " + name));
      ASSERT_EQ(st, 200) << pub.dump();
      EXPECT_EQ(pub["signed"], c.sigStatus == 200);
    }
    auto file = Raw("GET", svc->Line("cdn-uri") + c.path, std::nullopt, false, false);
    auto sig = Raw("GET", svc->Line("cdn-uri") + c.path + ".minisig", std::nullopt, false, false);
    ASSERT_TRUE(file && sig);
    ASSERT_EQ(file->StatusCode, 200);
    ASSERT_EQ(sig->StatusCode, c.sigStatus);
    // Without a signature there is nothing to verify; the download itself was still checked above.
    if (c.sigStatus != 200) continue;
    writeFile(files.Path() + "/got", file->Body, 0644);
    writeFile(files.Path() + "/got.minisig", sig->Body, 0644);
    // The bytes checked are the ones downloaded, so damage on the way out of the service would
    // show as well.
    EXPECT_EQ(minisign::testutil::MinisignVerifies(key.pubFile, files.Path() + "/got", files.Path() + "/got.minisig"),
              c.verifies);
    // The newlines on both sides make this match a whole line, so a longer comment that merely
    // contains the text would not pass.
    EXPECT_THAT(sig->Body, ::testing::HasSubstr("\ntrusted comment: " + c.comment + "\n"));
  }
  auto [bad, bst] = Ctl("PUT", "/releases/orv-e/1.0.0?signature=maybe", Json("x"));
  EXPECT_EQ(bst, 400) << bad.dump();
}

TEST_F(LocalServiceTest, CommandsCheckInsConfigsUploadsEventsAndTokens) {
  StartService({});
  auto [host, r0, e0] = client->Hosts.Create(osHost("u1"));
  ASSERT_FALSE(e0) << e0.text();
  const auto h = host.id;

  // Commands: queued through the control API, listed as pending, reported back.
  auto [q1, qs1] = Ctl("POST", core::Sprintf("/hosts/%d/agents/orv-keeper/commands", h), Json{{"command", "fetchlog 1000 7"}});
  EXPECT_EQ(qs1, 201) << q1.dump();
  Ctl("POST", core::Sprintf("/hosts/%d/agents/orv-keeper/commands", h), Json{{"command", "shutdown false"}});
  // No program is published in this test, so the registered agents would not be listed. A given
  // list gets orv-keeper in, and the service adds the count of pending commands to it.
  Ctl("PUT", core::Sprintf("/hosts/%d/agents", h), Json{{"data", Json::array({Json{{"agent", "orv-keeper"}, {"targetHost", h}}})}});
  auto [agents, ex, r1, e1] = client->Agents.List(h, "");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].commandsPending, 2);
  auto [cmds, r2, e2] = client->Agents.ListCommands(h, "orv-keeper");
  ASSERT_FALSE(e2) << e2.text();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].command, "fetchlog 1000 7");
  // Reporting a command back with a result is what completes it. The agent's list drops it, while
  // the control API still shows it as done.
  cmds[0].result = "unable to send log: boom";
  ASSERT_FALSE(client->Agents.UpdateCommand(h, "orv-keeper", cmds[0]).second);
  // An id the service never handed out is refused with 404, and the pending command is not
  // affected.
  apiclient::Command stranger{999, "x", ""};
  EXPECT_EQ(client->Agents.UpdateCommand(h, "orv-keeper", stranger).first->StatusCode, 404);
  auto [rest, r3, e3] = client->Agents.ListCommands(h, "orv-keeper");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].command, "shutdown false");
  auto reported = CtlData(core::Sprintf("/hosts/%d/agents/orv-keeper/commands", h));
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0]["state"], "done");
  EXPECT_EQ(reported[0]["result"], "unable to send log: boom");
  EXPECT_EQ(reported[1]["state"], "pending");

  // Check-in.
  apiclient::AgentStatus st;
  st.pid = 4242;
  st.version = "1.9.124";
  st.tasks.push_back({"Started", "OK", "", 5});
  ASSERT_FALSE(client->Agents.CheckIn(h, "orv-keeper", st).second);
  auto checkins = CtlData("/checkins");
  ASSERT_EQ(checkins.size(), 1u);
  EXPECT_EQ(checkins[0]["agent"], "orv-keeper");
  EXPECT_EQ(checkins[0]["status"]["pid"], 4242);
  EXPECT_EQ(checkins[0]["status"]["tasks"][0]["name"], "Started");

  // Configuration: what the service holds, and what the agent reports (secrets masked).
  Ctl("PUT", core::Sprintf("/hosts/%d/agents/orv-keeper/config", h), Json{{"log-level", "debug"}});
  auto [cfg, r4, e4] = client->Agents.GetConfig(h, "orv-keeper");
  ASSERT_FALSE(e4) << e4.text();
  EXPECT_EQ(cfg, (apiclient::StringMap{{"log-level", "debug"}}));
  apiclient::ConfigData data;
  // Four kinds of entry: two marked true in the last field, a plain one, and one without a value.
  // The test follows them into the request log, GetCurrentConfig and /configs.
  data.Elems["secret-password"] = {std::string("hunter2"), "cfgfile", true};
  data.Elems["log-dir"] = {std::string("/var/log/orv"), "", false};
  data.Elems["proxy-uri"] = {std::nullopt, "", false};
  data.Elems["api-token"] = {std::string("not-really-a-token"), "environ", true};
  ASSERT_FALSE(client->Agents.ReportConfig(h, "orv-keeper", data).second);
  auto reportLog = CtlData("/requests?method=PUT&path=/api/v2/hosts/*/agents/orv-keeper/config/current");
  ASSERT_EQ(reportLog.size(), 1u);
  EXPECT_EQ(reportLog[0]["json"]["Elems"]["api-token"]["value"], "[masked]");
  EXPECT_EQ(reportLog[0]["query"]["version"], "1");
  auto [cur, r5, e5] = client->Agents.GetCurrentConfig(h, "orv-keeper");
  ASSERT_FALSE(e5) << e5.text();
  // proxy-uri is missing because it was reported without a value. secret-password comes back as
  // the fixed text "secret" instead of what was sent.
  EXPECT_EQ(cur, (apiclient::StringMap{
                     {"api-token", "not-really-a-token"}, {"log-dir", "/var/log/orv"}, {"secret-password", "secret"}}));
  auto configs = CtlData("/configs");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]["config"]["Elems"]["secret-password"]["source"], "cfgfile");

  // Uploads.
  std::string logText = "line one\nline two\n";
  ASSERT_FALSE(client->Agents.SendLog(h, "orv-keeper", 7, apiclient::StringReader(logText)).second);
  // An empty log is still an upload: it gets its own entry with size 0.
  ASSERT_FALSE(client->Agents.SendLog(h, "orv-keeper", 8, apiclient::StringReader("")).second);
  auto logs = CtlData("/logs");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["id"], 7);
  EXPECT_EQ(logs[0]["content"], logText);
  EXPECT_EQ(logs[0]["contentType"], "text/plain");
  EXPECT_EQ(logs[1]["size"], 0);
  // The explicit length is needed because the first byte is zero and a C string would end there.
  // Four raw bytes and the seven letters of "profile" make 11.
  std::string profile("\x00\x01\xfe\xffprofile", 11);
  ASSERT_FALSE(client->Agents.SendProfile(h, "orv-keeper", "cpu", profile).second);
  auto profiles = CtlData("/profiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["kind"], "cpu");
  EXPECT_EQ(profiles[0]["size"], 11);
  EXPECT_EQ(profiles[0]["sha256"], checksum::SHA256Hex(profile));

  // Events.
  apiclient::Event ev;
  ev.uuid = "0123456789abcdef0123456789abcdef";
  ev.host = h;
  ev.type = "Restart Loop";
  ev.level = "warn";
  // Sent as a number, but shown by the control API as the string "42". The group is not set here,
  // so "system" is a default filled in on the way.
  ev.digest = 42;
  ASSERT_FALSE(client->Events.Create(ev).second);
  auto events = CtlData("/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["group"], "system");
  EXPECT_EQ(events[0]["event"]["digest"], "42");
  EXPECT_EQ(events[0]["event"]["type"], "Restart Loop");

  // Install token: a consistent default, then what the control API sets.
  auto [id, r6, e6] = client->Tokens.GetHostID();
  ASSERT_FALSE(e6) << e6.text();
  EXPECT_EQ(id.env, 1u);
  // Any id other than 0 breaks what the client expects of this kind of token. The error below
  // comes from the client's own check, not from the service.
  Ctl("PUT", "/installtoken", Json{{"id", 5}, {"hash", token}, {"env", 1}});
  auto [id2, r7, e7] = client->Tokens.GetHostID();
  EXPECT_EQ(e7.text(), "invalid API response: expected ID=0 for invariant token");

  // Agent operations on an unknown host.
  EXPECT_EQ(client->Agents.CheckIn(99, "orv-keeper", st).first->StatusCode, 404);
}

// ---- tokens -------------------------------------------------------------------------------------

TEST_F(LocalServiceTest, BadTokensGet401AndDeactivationSaysSo) {
  StartService({"--ctl-token", "ctl-secret-7"});
  // Uses the same base URL as the fixture's client and differs only in its token.
  auto wrong = apiclient::NewClient("not-the-token");
  auto [hosts, resp, err] = wrong->Hosts.List({});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 401);
  EXPECT_THAT(err.text(), HasSubstr("HTTP Status Code: 401 Unauthorized [sending "));
  // An ordinary bad token gives no reason. That is how a client tells it from the deactivation
  // further down, which has the same status.
  EXPECT_EQ(resp->Header.Get("X-ORV-Status-Reason"), "");
  auto bare = Raw("GET", API("/hosts"), std::nullopt, false, false);
  EXPECT_EQ(bare->StatusCode, 401);
  EXPECT_FALSE(wrong->Ping.Ping().second) << "the plain ping needs no token";
  EXPECT_EQ(wrong->Ping.AuthPing().first->StatusCode, 401);

  // The control API has a token of its own.
  EXPECT_EQ(Ctl("GET", "/info").second, 401);
  // Once --ctl-token is given, the API token no longer opens the control API, as the 401 above
  // shows. The empty braces stand for no body.
  EXPECT_EQ(Ctl("GET", "/info", {}, "ctl-secret-7").second, 200);

  auto [d, ds] = Ctl("POST", "/deactivate", std::nullopt, "ctl-secret-7");
  EXPECT_EQ(ds, 200) << d.dump();
  // The token is still the right one; the 401 comes from the deactivation alone. The plain ping
  // goes on working, and posting false undoes the state.
  auto [h2, r2, e2] = client->Hosts.List({{{"uuid", std::string("x")}}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->StatusCode, 401);
  EXPECT_EQ(r2->Header.Get("X-ORV-Status-Reason"), "deactivated");
  EXPECT_FALSE(client->Ping.Ping().second);
  Ctl("POST", "/deactivate", Json{{"deactivated", false}}, "ctl-secret-7");
  EXPECT_FALSE(std::get<2>(client->Hosts.List({})));
}

TEST_F(LocalServiceTest, TokenFromTheEnvironmentNeverShowsInTheLogs) {
  // Set before StartService, so that the client, Raw and Ctl all use the token that the service
  // gets from its environment.
  token = "env-token-5b1d0c";
  StartService({"--verbose"}, {"ORV_LOCALSERVICE_TOKEN=" + token});
  EXPECT_EQ(svc->Line("api-token"), "") << "a given token is not printed";
  auto demo = apiclient::NewClient(std::string(kDemoToken));
  EXPECT_EQ(std::get<1>(demo->Hosts.List({}))->StatusCode, 401);

  // The token in a header, the query and a body.
  auto [host, r, e] = client->Hosts.Create(osHost("u-" + token));
  ASSERT_FALSE(e) << e.text();
  auto q = Raw("GET", API("/hosts?uuid=" + token), std::nullopt, false);
  EXPECT_EQ(q->StatusCode, 200);
  auto log = CtlData("/requests");
  // The refused demo client, the host creation and the raw GET, in that order. Control requests
  // are not logged here, so reading the log does not change the count.
  ASSERT_EQ(log.size(), 3u);
  std::string dump = log.dump();
  EXPECT_THAT(dump, Not(HasSubstr(token)));
  EXPECT_EQ(log[1]["headers"]["Authorization"], "Bearer [token]");
  EXPECT_EQ(log[1]["json"]["uuid"], "u-[token]");
  EXPECT_EQ(log[2]["query"]["uuid"], "[token]");
  EXPECT_THAT(svc->Stderr(), Not(HasSubstr(token)));
  // --verbose writes request lines to standard error. Finding the masked line shows that the check
  // above did not pass merely because nothing was logged.
  EXPECT_THAT(svc->Stderr(), HasSubstr("GET /api/v2/hosts?uuid=[token] -> 200"));
}

// ---- bad input ----------------------------------------------------------------------------------

TEST_F(LocalServiceTest, BadInputIsRefusedAndTheServiceGoesOn) {
  StartService({"--max-body", "64K"});
  // A default event is enough for a valid body, so the gzip and plain cases differ just in their
  // encoding.
  std::string event = apiclient::Encode(Json(apiclient::Event{}));
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> body;
    bool gz;
    int status;
  };
  // 70 << 10 is 71680 bytes, above the 64K limit even before decoding. The million zeros below
  // compress to far less than the limit, so they can be refused only by their decoded size.
  std::string big(70 << 10, 'x');
  std::string zeros(1 << 20, '0');
  for (const auto& c : std::vector<Case>{
           {"gzip body", "POST", "/events", event, true, 200},
           {"plain body", "POST", "/events", event, false, 415},
           {"malformed JSON", "POST", "/events", std::string("{\"type\": "), true, 400},
           {"wrong JSON type", "POST", "/events", std::string("{\"host\": \"seven\"}"), true, 400},
           {"JSON array for a record", "POST", "/hosts", std::string("[]"), true, 400},
           {"agents not a list", "PUT", "/hosts/1/agents", std::string("{}"), true, 400},
           {"huge body", "POST", "/events", big, false, 413},
           {"huge once decoded", "POST", "/events", zeros, true, 413},
           {"unknown route", "GET", "/nothing/here", std::nullopt, false, 404},
           {"unknown below a host", "GET", "/hosts/1/agents/x/y/z", std::nullopt, false, 404},
           {"wrong method", "DELETE", "/events", std::nullopt, false, 405},
           {"bad host id", "GET", "/hosts/abc/config", std::nullopt, false, 400},
           {"bad multi", "PUT", "/hosts", std::string("{}"), true, 400},
       }) {
    // Some rows also fix the order of the checks. The huge plain body gets 413 and not 415, so
    // size is judged before encoding, and a bad agent list for host 1 gets 400 although that host
    // does not exist.
    auto resp = Raw(c.method, API(c.path), c.body, c.gz);
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->StatusCode, c.status) << c.name << ": " << resp->Body;
    if (c.status != 200) {
      auto [j, err] = apiclient::ParseJSON(resp->Body);
      EXPECT_TRUE(!err && j.contains("error")) << c.name << ": an error answer in JSON: " << resp->Body;
    }
  }

  // Bodies that claim gzip but are not, over one kept-alive connection after another.
  for (const char* junk : {"not gzip at all", "\x1f\x8b\x08\x00garbage"}) {
    xnet::Request req;
    req.method = "POST";
    req.url = API("/events");
    req.header.Set("Authorization", "Bearer " + token);
    req.header.Set("Content-Encoding", "gzip");
    req.body = std::string(junk);
    auto [resp, err] = xnet::DefaultClient()->Do(req);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp->StatusCode, 400) << resp->Body;
    EXPECT_THAT(resp->Body, HasSubstr("not valid gzip"));
  }
  // A truncated gzip body.
  std::string gz = apiclient::Gzip(event, 6).first;
  {
    xnet::Request req;
    req.method = "POST";
    req.url = API("/events");
    req.header.Set("Authorization", "Bearer " + token);
    req.header.Set("Content-Encoding", "gzip");
    // Half of a valid stream starts correctly and then breaks off, so the decoder has to notice
    // the missing end.
    req.body = gz.substr(0, gz.size() / 2);
    auto [resp, err] = xnet::DefaultClient()->Do(req);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp->StatusCode, 400);
  }

  // Still answering, and only the valid event was kept.
  EXPECT_FALSE(client->Ping.AuthPing().second);
  // The one event is from the "gzip body" case. A second would mean that a refused request had
  // still been stored.
  EXPECT_EQ(CtlData("/events").size(), 1u);
}

// ---- faults -------------------------------------------------------------------------------------

TEST_F(LocalServiceTest, FaultsAreInjectedAsAsked) {
  StartService({});
  auto [host, r0, e0] = client->Hosts.Create(osHost("u1"));
  ASSERT_FALSE(e0) << e0.text();
  // The single star stands for one path segment, so this matches the agent list of any host but
  // not the paths below it.
  const std::string agentsPath = "/api/v2/hosts/*/agents";

  // A status with headers for the next two requests, then the real answer.
  auto [f1, fs1] = Ctl("POST", "/faults", Json{{"method", "GET"}, {"path", agentsPath}, {"count", 2}, {"status", 401},
                                              {"headers", {{"X-ORV-Status-Reason", "deactivated"}}}});
  ASSERT_EQ(fs1, 201) << f1.dump();
  for (int i = 0; i < 2; ++i) {
    auto [a, x, r, e] = client->Agents.List(host.id, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode, 401);
    EXPECT_EQ(r->Header.Get("X-ORV-Status-Reason"), "deactivated");
  }
  // Element 3 of this result is the error, after the agents, the expiry and the response. The
  // third request gets the real answer because the fault's count was 2.
  EXPECT_FALSE(std::get<3>(client->Agents.List(host.id, ""))) << "the fault is used up";
  EXPECT_FALSE(std::get<2>(client->Hosts.List({}))) << "other routes are untouched";

  // A redirect is refused by the client, which still sees the 302.
  Ctl("POST", "/faults", Json{{"path", "/api/v2/hosts"}, {"redirect", "http://127.0.0.1:1/elsewhere"}});
  auto [h1, r1, e1] = client->Hosts.List({});
  ASSERT_TRUE(r1);
  // The response is handed over together with the error. The address in the redirect is never
  // contacted, so nothing has to listen there.
  EXPECT_EQ(r1->StatusCode, 302);
  EXPECT_THAT(e1.text(), HasSubstr("api-client does not follow HTTP redirects"));

  // A dropped connection: no answer at all. (On a kept-alive connection a client may take that
  // for a stale connection and send the request once more, so this one starts afresh.)
  Ctl("POST", "/faults", Json{{"method", "POST"}, {"path", "/api/v2/hosts/**"}, {"drop", true}});
  // Called after the fault is in place and right before the request, so that the check-in opens a
  // new connection.
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  apiclient::AgentStatus st;
  auto [r2, e2] = client->Agents.CheckIn(host.id, "orv-keeper", st);
  EXPECT_FALSE(r2);
  EXPECT_TRUE(e2);

  // A body that is not JSON.
  Ctl("POST", "/faults", Json{{"path", agentsPath}, {"nonJson", true}});
  auto [a3, x3, r3, e3] = client->Agents.List(host.id, "");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->StatusCode, 200);
  EXPECT_TRUE(e3) << "the client cannot decode the answer";

  // A delay, after which the request is served as usual.
  Ctl("POST", "/faults", Json{{"path", "/api/v2/ping"}, {"delayMs", 300}});
  // Only a lower bound is checked, so a slow machine cannot make this fail.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Ping.Ping().second);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // An oversized answer: the body repeated to the size asked for, the last copy cut short; with
  // "nonJson" the page repeats instead.
  Ctl("POST", "/faults", Json{{"path", "/dl/big"}, {"body", "0123456789"}, {"size", (3 << 20) + 5}});
  auto big = Raw("GET", svc->Line("cdn-uri") + "big", std::nullopt, false, false);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->StatusCode, 200);
  // (3 << 20) + 5 is 3145733 bytes: 314573 full copies of the ten digits and then "012". The last
  // seven bytes are therefore "6789" from the final full copy and "012".
  ASSERT_EQ(big->Body.size(), (3u << 20) + 5);
  EXPECT_EQ(big->Body.substr(0, 12), "012345678901");
  EXPECT_EQ(big->Body.substr(big->Body.size() - 7), "6789012");
  Ctl("POST", "/faults", Json{{"path", "/dl/page"}, {"nonJson", true}, {"status", 503}, {"size", 100000}});
  auto page = Raw("GET", svc->Line("cdn-uri") + "page", std::nullopt, false, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->StatusCode, 503);
  EXPECT_EQ(page->Body.size(), 100000u);
  // rfind with position 0 looks at the very start only, so this is a prefix test.
  EXPECT_EQ(page->Body.rfind("<html>", 0), 0u);

  // The download host takes faults too; an unlimited one stays until removed.
  Ctl("POST", "/faults", Json{{"path", "/dl/**"}, {"count", -1}, {"status", 503}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Raw("GET", svc->Line("cdn-uri") + "a/1.0.0/a", std::nullopt, false, false)->StatusCode, 503);
  }
  auto faults = CtlData("/faults");
  // Used-up faults stay in the list, so all eight posted above are there. The first shows count 0
  // after two hits; the unlimited one is last, at index 7.
  ASSERT_EQ(faults.size(), 8u);
  EXPECT_EQ(faults[0]["hits"], 2);
  EXPECT_EQ(faults[0]["count"], 0);
  EXPECT_EQ(faults[7]["hits"], 3);
  EXPECT_EQ(Ctl("DELETE", "/faults").second, 200);
  // With the faults gone the real answer returns: nothing was published under that name.
  EXPECT_EQ(Raw("GET", svc->Line("cdn-uri") + "a/1.0.0/a", std::nullopt, false, false)->StatusCode, 404);

  // The log tells which requests met a fault.
  auto log = CtlData("/requests?path=/api/v2/hosts/*/agents/orv-keeper/checkin");
  // A single entry shows that the client did not send the dropped request again. The fault is "3"
  // because the drop was the third one posted, and status 0 records that no answer went out.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["dropped"], true);
  EXPECT_EQ(log[0]["fault"], "3");
  EXPECT_EQ(log[0]["status"], 0);

  // Bad fault descriptions are refused.
  for (const Json& bad : {Json{{"status", 500}}, Json{{"path", "x"}}, Json{{"path", "/a"}, {"count", 0}},
                          Json{{"path", "/a"}, {"status", 42}}, Json{{"path", "/a"}, {"drop", true}, {"nonJson", true}},
                          Json{{"path", "/a"}, {"headers", {{"X", "a\r\nb"}}}}, Json{{"path", "/a"}, {"colour", 1}},
                          Json{{"path", "/a"}, {"size", (1ull << 30) + 1}}, Json{{"path", "/a"}, {"drop", true}, {"size", 10}},
                          Json{{"path", "/a"}, {"size", -1}}}) {
    // Refused here: no path, a path without a leading slash, a count of 0, a status of 42, drop
    // together with a body option, a line break in a header value, an unknown key, and a size that
    // is negative or above 1 << 30.
    EXPECT_EQ(Ctl("POST", "/faults", bad).second, 400) << bad.dump();
  }
}

// ---- concurrency and stopping -------------------------------------------------------------------

TEST_F(LocalServiceTest, ParallelClientsLoseNothing) {
  StartService({});
  // 16 threads with 20 requests each make 320. Even steps create hosts and odd ones events, so 160
  // of each are expected.
  constexpr int kThreads = 16;
  constexpr int kEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while threads start. The rest is
    // captured by reference and outlives the threads, which are joined below. One client is shared
    // by all of them.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = core::Sprintf("%d-%d", t, i);
        if (i % 2 == 0) {
          if (std::get<2>(client->Hosts.Create(osHost("h-" + tag)))) ++failures;
        } else {
          apiclient::Event ev;
          ev.uuid = "e-" + tag;
          ev.type = "Parallel";
          if (client->Events.Create(ev).second) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto [hosts, r, e] = client->Hosts.List({});
  ASSERT_FALSE(e) << e.text();
  std::set<std::string> uuids;
  std::set<std::uint64_t> ids;
  for (const auto& h : hosts) {
    uuids.insert(h.uuid);
    ids.insert(h.id);
  }
  EXPECT_EQ(hosts.size(), std::size_t{kThreads * kEach / 2});
  EXPECT_EQ(uuids.size(), hosts.size());
  EXPECT_EQ(ids.size(), hosts.size());
  EXPECT_EQ(*ids.begin(), 1u);
  // ids holds distinct values in order. 160 of them with smallest 1 and largest 160 leave no room
  // for a gap.
  EXPECT_EQ(*ids.rbegin(), hosts.size()) << "ids in order, none skipped";
  std::set<std::string> events;
  for (const auto& ev : CtlData("/events")) events.insert(ev["event"]["uuid"].get<std::string>());
  EXPECT_EQ(events.size(), std::size_t{kThreads * kEach / 2});
  // The extra one is the host list fetched after the threads ended.
  EXPECT_EQ(CtlData("/requests").size(), std::size_t{kThreads * kEach + 1});
}

TEST_F(LocalServiceTest, StopsPromptlyWhileARequestIsDelayed) {
  StartService({});
  Ctl("POST", "/faults", Json{{"path", "/api/v2/ping"}, {"delayMs", 60000}});
  // The lambda holds its own shared_ptr, so the client lives as long as the thread. The result is
  // ignored because the ping is meant to be cut off.
  std::thread waiting([c = client] { c->Ping.Ping(); });
  // The delayed request is in the service once the fault has a hit.
  for (int i = 0; i < 500 && CtlData("/faults")[0]["hits"] == 0; ++i) {
    // At most 500 rounds, so a fault that is never hit cannot hang the test. Stopping before the
    // hit would prove nothing about a request in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(svc->Stop(SIGINT), 0) << svc->Stderr();
  // Far below the 60 seconds of the delay, and also below the five seconds after which Stop would
  // use SIGKILL.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_THAT(svc->Stderr(), HasSubstr("stopped by SIGINT"));
  // The ping can return now that the service is gone. The thread must be joined before it is
  // destroyed, or std::terminate ends the whole test program.
  waiting.join();
}

// ---- HTTPS --------------------------------------------------------------------------------------

TEST_F(LocalServiceTest, HttpsWithAGeneratedCertificate) {
  testutil::TempDir dir;
  StartService({"--https", "--write-cert", dir.Path() + "/trust.pem"});
  // StartService reads this line to decide on trust, so the requests below already run against the
  // generated certificate.
  EXPECT_EQ(svc->Line("cert-file"), dir.Path() + "/trust.pem");
  EXPECT_THAT(svc->Line("api-uri"), ::testing::StartsWith("https://127.0.0.1:"));
  auto [host, r, e] = client->Hosts.Create(osHost("tls"));
  ASSERT_FALSE(e) << e.text();
  auto [found, r2, e2] = client->Hosts.List({{{"uuid", std::string("tls")}}});
  ASSERT_EQ(found.size(), 1u);

  // Without trusting the certificate the client refuses the service.
  rootsGuard.reset();
  // This also drops the kept-alive connection. The ping would otherwise go over a connection whose
  // certificate was already accepted, with no new check.
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  auto [pr, pe] = client->Ping.Ping();
  EXPECT_THAT(pe.text(), HasSubstr("certificate"));
}

TEST_F(LocalServiceTest, HttpsWithAGivenCertificate) {
  testutil::TempDir dir;
  auto cert = testutil::MakeTestCert();
  writeFile(dir.Path() + "/cert.pem", cert.certPEM);
  BIO* b = BIO_new(BIO_s_mem());
  // Null for the cipher writes the key without a passphrase. The memory BIO collects the PEM text,
  // and the key itself stays owned by cert.
  PEM_write_bio_PrivateKey(b, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer. The std::string in the next statement copies it, so
  // BIO_free has to come after that.
  long n = BIO_get_mem_data(b, &data);
  writeFile(dir.Path() + "/key.pem", std::string(data, static_cast<std::size_t>(n)), 0600);
  BIO_free(b);

  // Port 0 lets the system choose a free port, which is then read from api-uri. That line keeps
  // the host name as given, as checked below.
  StartService({"--cert", dir.Path() + "/cert.pem", "--key", dir.Path() + "/key.pem", "--listen", "localhost:0"});
  EXPECT_THAT(svc->Line("api-uri"), ::testing::StartsWith("https://localhost:"));
  // Comes after StartService, which sets up the transport itself and would undo an earlier choice.
  // The root trusted here is the issuing CA, not the server's own certificate.
  trust(cert.caPEM);
  ASSERT_FALSE(xnet::NetSetup("", true, false));
  auto [pr, pe] = client->Ping.AuthPing();
  EXPECT_FALSE(pe) << pe.text();
  EXPECT_EQ(Ctl("GET", "/info").second, 200);
}

// Idle connections stay open as long as --keep-alive says (0s: closed after each answer); the
// request log numbers each request's connection and /info counts connections and handshakes.
TEST_F(LocalServiceTest, KeepAliveAndConnectionCounts) {
  struct Case {
    std::string keepAlive;
    std::size_t pingConns;  // connections of the three pings
    std::uint64_t total;    // connections by the time /info answers: the pings, /requests, /info
  };
  // With 30s one connection carries everything. With 0s the three pings, the log request and /info
  // need one each, which makes 5.
  for (const auto& c : std::vector<Case>{{"30s", 1, 1}, {"0s", 3, 5}}) {
    SCOPED_TRACE(c.keepAlive);
    testutil::TempDir dir;
    StartService({"--https", "--write-cert", dir.Path() + "/trust.pem", "--keep-alive=" + c.keepAlive});
    for (int i = 0; i < 3; i++) {
      auto [pr, pe] = client->Ping.AuthPing();
      ASSERT_FALSE(pe) << pe.text();
    }
    std::set<std::uint64_t> conns;
    // The log covers the pings but not the control requests, so the set holds the pings'
    // connections alone. A missing number would turn up as 0, which the second check rules out.
    for (const auto& e : CtlData("/requests")) conns.insert(e.value("conn", std::uint64_t{0}));
    EXPECT_EQ(conns.size(), c.pingConns);
    EXPECT_EQ(conns.count(0), 0u);
    Json info = Ctl("GET", "/info").first;
    EXPECT_EQ(info.value("connections", std::uint64_t{0}), c.total) << info.dump();
    EXPECT_EQ(info.value("tlsHandshakes", std::uint64_t{0}), c.total) << info.dump();
    if (c.total > 1) {
      // A new connection resumes the session of an earlier one.
      EXPECT_GE(info.value("tlsResumed", std::uint64_t{0}), 1u) << info.dump();
    }
    // Prepares the next round: idle connections are closed so that they do not carry over, and the
    // service is stopped and released.
    ASSERT_FALSE(xnet::NetSetup("", false, false));
    EXPECT_EQ(svc->Stop(), 0) << svc->Stderr();
    svc.reset();
    // Needed before the next StartService, whose emplace would otherwise end this override after
    // making the new one.
    baseGuard.reset();
  }
}

// ---- demo ---------------------------------------------------------------------------------------

TEST_F(LocalServiceTest, DemoPublishesTheProgramForEveryNewOsHost) {
  testutil::TempDir dir;
  // The test never runs this script; it just compares its bytes and checksum.
  std::string program = "#!/bin/sh\nexec sleep 1000\n";
  writeFile(dir.Path() + "/agent.sh", program, 0755);
  StartService({"--demo=" + dir.Path() + "/agent.sh"});
  std::string sum = checksum::SHA256Hex(program);
  // The line holds agent name, version and SHA-256. The first two are the defaults used when
  // --demo-agent and --demo-version are not given.
  EXPECT_EQ(svc->Line("demo"), "orv-mysql-metrics 1.0.0 " + sum);

  auto [host, r0, e0] = client->Hosts.Create(osHost("demo"));
  ASSERT_FALSE(e0) << e0.text();
  auto [agents, ex, r1, e1] = client->Agents.List(host.id, "");
  ASSERT_FALSE(e1) << e1.text();
  // No agent was registered for this host, so the entry comes from the demo mode alone.
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].agent, "orv-mysql-metrics");
  EXPECT_EQ(agents[0].version, "1.0.0");
  EXPECT_EQ(agents[0].targetHost, host.id);
  EXPECT_EQ(agents[0].checksumSha256, sum);
  EXPECT_TRUE(agents[0].running);
  auto dl = Raw("GET", svc->Line("cdn-uri") + agents[0].cdnPath, std::nullopt, false, false);
  ASSERT_TRUE(dl);
  EXPECT_EQ(checksum::SHA256Hex(dl->Body), sum);
}

TEST(LocalServiceDemo, DefaultProgramIsBesideTheExecutable) {
  testutil::TempDir dir;
  // The copy stands alone in an empty directory. Run from the build directory, the service could
  // find a real sample agent next to it and the first case would not fail.
  std::string copy = dir.Path() + "/orv-localservice";
  std::filesystem::copy_file(kBinary, copy);
  ::chmod(copy.c_str(), 0755);

  auto missing = ServiceProcess::Start({"--demo"}, {}, copy);
  // A missing program ends the start with 1, unlike the 2 for bad options.
  EXPECT_EQ(missing->Wait(), 1);
  EXPECT_THAT(missing->Stderr(), HasSubstr("demo program " + dir.Path() + "/orv-sample-agent not found"));

  writeFile(dir.Path() + "/orv-sample-agent", "sample", 0755);
  auto p = ServiceProcess::Start({"--demo", "--demo-agent", "orv-os-metrics", "--demo-version", "2.0.1"}, {}, copy);
  ASSERT_TRUE(p->Ready()) << p->Stderr();
  EXPECT_EQ(p->Line("demo"), "orv-os-metrics 2.0.1 " + checksum::SHA256Hex("sample"));
  EXPECT_EQ(p->Stop(), 0);
}

// ---- pieces -------------------------------------------------------------------------------------

TEST(LocalServicePieces, GlobGunzipAndBase64) {
  struct G {
    const char* pattern;
    const char* path;
    bool match;
  };
  for (const auto& g : std::vector<G>{{"/api/v2/hosts/*/agents", "/api/v2/hosts/12/agents", true},
                                      {"/api/v2/hosts/*/agents", "/api/v2/hosts/12/agents/x", false},
                                      {"/api/v2/hosts/*/agents", "/api/v2/hosts/1/2/agents", false},
                                      {"/api/v2/hosts/**", "/api/v2/hosts/1/agents/a/checkin", true},
                                      {"/api/v2/hosts/**", "/api/v2/hosts", false},
                                      {"/dl/**/x", "/dl/a/b/x", true},
                                      {"/a*c", "/abbc", true},
                                      {"/a*c", "/ab/c", false}}) {
    EXPECT_EQ(GlobMatch(g.pattern, g.path), g.match) << g.pattern << " " << g.path;
  }

  std::string text(100000, 'a');
  auto gz = apiclient::Gzip(text, 6).first;
  // The limit is inclusive: exactly 100000 bytes pass, and one less gives ErrTooLarge.
  EXPECT_EQ(Gunzip(gz, text.size()).first, text);
  EXPECT_EQ(Gunzip(gz, text.size() - 1).second, ErrTooLarge);
  // A gzip stream ends with eight bytes of checksum and length. With the last four cut off, the
  // data is all there but the stream is incomplete, and that must be an error. So must an extra
  // byte after the end.
  EXPECT_TRUE(Gunzip(gz.substr(0, gz.size() - 4), text.size()).second);
  EXPECT_TRUE(Gunzip(gz + "x", text.size()).second);
  // Empty input is an error, not an empty result.
  EXPECT_TRUE(Gunzip("", 10).second);

  // Lengths 0 to 3 cover each padding form. The last string starts with a zero byte, hence its
  // explicit length.
  for (std::string s : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\x00\xff\x10\x80", 4)}) {
    auto [back, err] = Base64Decode(Base64Encode(s));
    EXPECT_FALSE(err);
    EXPECT_EQ(back, s);
  }
  // The bits of "ab" fall into the groups 24, 22 and 8, which are Y, W and I; one '=' fills the
  // block of four.
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  // Padding must not be missing, stand at the front or be followed by more characters, and
  // characters outside the alphabet are refused.
  for (const char* bad : {"YWI", "Y=WI", "YW=I", "YW*I", "=AAA"}) EXPECT_TRUE(Base64Decode(bad).second) << bad;
}

}  // namespace
}  // namespace orv::localservice
