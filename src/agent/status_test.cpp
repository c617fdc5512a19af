#include "agent/status.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace orv::agent {
namespace {

using Json = nlohmann::json;

class StatusSocketTest : public ::testing::Test {
 protected:
  // A raw connection to path that sends request and returns everything the server sent back.
  static std::string exchange(const std::string& path, const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminating NUL.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The sending side is already shut down, so the server sees the end of input at once and a
    // request without a newline needn't wait for the timer.
    std::string got;
    char buf[256];
    // Stops at the end or at an error: a reset, which comes when the server closes with input
    // still unread, counts as no further answer.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
  }

  void start() {
    auto [srv, err] = StatusServer::Start(
        path,
        [this] {
          // Runs on the event loop while the test reads the counter, hence the atomic.
          calls++;
          return Json{{"name", "orv-keeper"}, {"version", "1.2.3"}, {"pid", 42}};
        },
        ::geteuid());
    // A failed ASSERT leaves only this helper, not the test that called it; server is then still
    // null.
    ASSERT_FALSE(err) << err.text();
    server = std::move(srv);
  }

  // Declared first since path is built from it, and destroyed last, after the server has removed
  // its socket.
  testutil::TempDir dir;
  std::string path = dir.Path() + "/orv-keeper.sock";
  std::atomic<int> calls{0};
  // Destroyed before calls, which the gather function still uses while the server runs.
  std::unique_ptr<StatusServer> server;
};

TEST_F(StatusSocketTest, AnswersTheOneRequestAndNothingElse) {
  start();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask leaves out the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Starts as true to show that askStatus() clears it.
  bool notRunning = true;
  auto [j, err] = askStatus(path, notRunning);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(notRunning);
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(calls.load(), 1);

  // Other requests, an over-long line and a request without its line end get nothing, and the
  // record is not even gathered for them.
  for (const std::string& req :
       {std::string("stats\n"), std::string("status extra\n"), std::string(500, 's') + "\n", std::string("status")}) {
    EXPECT_EQ(exchange(path, req), "") << req.substr(0, 20);
  }
  // Still the one call made for askStatus() above.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(exchange(path, "status\r\n").substr(0, 1), "{");
}

// More idle connections than are served at once: the rest wait in the listen queue without the
// loop spinning on them, and a request is answered once the idle ones have gone.
TEST_F(StatusSocketTest, LaterRequestsGetTheRecordSetLast) {
  start();
  EXPECT_NE(exchange(path, "status\n").find("\"version\":\"1.2.3\""), std::string::npos);
  server->SetGather([] { return Json{{"name", "orv-keeper"}, {"state", "running"}}; });
  std::string got = exchange(path, "status\n");
  EXPECT_NE(got.find("\"state\":\"running\""), std::string::npos) << got;
  EXPECT_EQ(got.find("1.2.3"), std::string::npos) << got;
}

TEST_F(StatusSocketTest, ConnectionsBeyondTheLimitWaitWithoutSpinning) {
  start();
  std::vector<int> idle;
  for (int i = 0; i < 20; i++) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;  // the listen queue is full: enough are waiting
    }
    idle.push_back(fd);
  }
  ASSERT_GT(idle.size(), 9u);
  auto cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto used = cpu() - before;
  // A loop that fires on the waiting connections without accepting them burns the whole time.
  EXPECT_LT(used, std::chrono::milliseconds(200)) << "CPU in 500 ms: " << used.count() << " us";
  for (int fd : idle) ::close(fd);
  bool notRunning = true;
  auto [j, err] = askStatus(path, notRunning);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(j["version"], "1.2.3");
}

TEST_F(StatusSocketTest, StaleSocketIsReplacedOtherFilesAreRefusedAndStopRemovesOnlyItsOwn) {
  // A socket left behind by a daemon that ended without cleaning up: nothing listens.
  {
    // Bound but never put to listen; closing the descriptor leaves the file in place, so a connect
    // gets ECONNREFUSED.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  bool notRunning = false;
  auto [j0, err0] = askStatus(path, notRunning);
  EXPECT_TRUE(err0);
  EXPECT_TRUE(notRunning) << err0.text();

  start();
  auto [j1, err1] = askStatus(path, notRunning);
  EXPECT_FALSE(err1) << err1.text();

  // A newer daemon's socket at the path survives this server's end.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Both servers are alive now. The path leads to the newer one's socket, whose inode differs from
  // the one the first server noted.
  auto [newer, nerr] = StatusServer::Start(
      path, [] { return Json::object(); }, ::geteuid());
  ASSERT_FALSE(nerr);
  // The first server's destructor finds another inode at the path and leaves the file; the newer
  // one below finds its own and removes it.
  server.reset();
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  newer.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // A regular file or a link at the path is never removed.
  std::ofstream(path) << "not a socket";
  auto [s2, err2] = StatusServer::Start(
      path, [] { return Json::object(); }, ::geteuid());
  EXPECT_TRUE(err2);
  EXPECT_EQ(testutil::ReadFile(path), "not a socket");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The link leads nowhere, so stat would report ENOENT as if the path were free; lstat sees the
  // link and Start() refuses.
  ASSERT_EQ(::symlink("/nonexistent", path.c_str()), 0);
  auto [s3, err3] = StatusServer::Start(
      path, [] { return Json::object(); }, ::geteuid());
  EXPECT_TRUE(err3);

  // Nothing at all: not running.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The ENOENT way to "not running"; the stale socket earlier in this test took the ECONNREFUSED
  // one.
  auto [j4, err4] = askStatus(path, notRunning);
  EXPECT_TRUE(notRunning) << err4.text();
}

// A user other than root and the daemon's own gets no answer even when the file lets them in.
TEST_F(StatusSocketTest, OtherUsersGetNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  // Opens the directory and the socket file to everyone, so the connect succeeds and only the
  // credentials check can refuse.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Supplementary groups and group ids go before the user id, since changing them needs the root
  // rights that the last step gives up. The exit code names the step: 10 switching user, 11
  // connecting, 12 an answer came, 0 none did.
  if (child == 0) {
    // Only system calls here: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    (void)!::send(fd, "status\n", 7, MSG_NOSIGNAL);
    char b;
    ssize_t n = ::read(fd, &b, 1);  // the end, or a reset when the request was still unread
    ::_exit(n <= 0 ? 0 : 12);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The server runs in the parent, so its counter is the one that would have risen.
  EXPECT_EQ(calls.load(), 0);
}

// Hands out the report a test has put in it; the other overrides give fixed answers just to
// complete the interface.
class fakeSupervisor : public supervisor::Supervisor {
 public:
  supervisor::Report report;
  supervisor::Report Status() override { return report; }
  core::Result<std::shared_ptr<supervisor::instance::InstanceSafe>> GetInstance(std::uint64_t,
                                                                                const std::string&) override {
    return {nullptr, supervisor::ErrUnknownInstance};
  }
  std::uint64_t HostID() const override { return 7; }
  bool IsOsAgent(const std::string&) const override { return false; }
  bool IsKnownAgent(const std::string&) const override { return false; }
  core::Error Start() override { return {}; }
  void Stop(bool, supervisor::StopReason) override {}
  std::pair<bool, std::optional<supervisor::StopReason>> Wait() override { return {false, std::nullopt}; }
};

TEST(StatusRecord, GatheredAndShown) {
  auto sup = std::make_shared<fakeSupervisor>();
  const auto t0 = core::clock::FromUnixNano(1765800000LL * 1000000000LL);  // 2025-12-15T12:00:00Z
  sup->report.lastPoll = {t0, "connection refused"};
  // A checksum of 64 characters, to see it cut to 12.
  supervisor::InstanceReport running{"orv-os-metrics", 7, "2.0.1", std::string(64, 'a'), {}};
  running.state.managed = true;
  running.state.pid = 1234;
  running.state.runningSince = t0;
  // Its pid and start time are left unset, which must come out as null.
  supervisor::InstanceReport looping{"orv-aggregator", 7, "1.0.0", "0123456789abcdef", {}};
  looping.state.restartsInARow = 5;
  looping.state.lastExit = "exit status 3";
  // 61 seconds after 12:00:00 carries into the minutes: 12:01:01.
  looping.state.lastExitAt = t0 + std::chrono::seconds(61);
  sup->report.instances = {running, looping};

  // The two nulls are the discovery and command services, so the record must fall back to
  // "enabled": false and 0 commands run.
  StatusSources src{"orv-keeper", "1.9.0", "https://api.example.test", 7, t0, sup, nullptr, nullptr};
  Json j = gatherStatus(src);
  EXPECT_EQ(j["host_id"], 7);
  EXPECT_EQ(j["started"], "2025-12-15T12:00:00Z");
  EXPECT_EQ(j["last_poll"]["error"], "connection refused");
  ASSERT_EQ(j["instances"].size(), 2u);
  EXPECT_EQ(j["instances"][0]["checksum"], "aaaaaaaaaaaa");
  EXPECT_EQ(j["instances"][0]["pid"], 1234);
  EXPECT_TRUE(j["instances"][0]["last_exit"].is_null());
  EXPECT_TRUE(j["instances"][1]["pid"].is_null());
  EXPECT_TRUE(j["instances"][1]["running_since"].is_null());
  EXPECT_EQ(j["instances"][1]["last_exit_at"], "2025-12-15T12:01:01Z");
  EXPECT_EQ(j["discovery"]["enabled"], false);
  EXPECT_EQ(j["commands"]["ran"], 0);

  std::string text = statusText(j);
  // The first text stops after "pid " because the number is the test process's own. The aggregator
  // row checks the padding: PID is 4 wide because of "1234", so "-" is followed by 4 - 1 + 2 = 5
  // spaces.
  for (const char* want : {"orv-keeper 1.9.0, pid ", "last poll:    2025-12-15T12:00:00Z failed: connection refused",
                           "last checkin: never", "orv-aggregator  7     -     1.0.0",
                           "exit status 3 at 2025-12-15T12:01:01Z", "discovery:    off", "commands:     0 run"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// Names, versions and errors from the service stay on their line of the table.
TEST(StatusRecord, OutsideTextShownEscaped) {
  auto sup = std::make_shared<fakeSupervisor>();
  const auto t0 = core::clock::FromUnixNano(1765800000LL * 1000000000LL);
  sup->report.lastPoll = {t0, "bad answer\nlast poll:    ok"};
  sup->report.instances = {{"a\nforged", 7, std::string("1\0\x1b[2J", 6), "0123456789abcdef", {}}};
  StatusSources src{"orv-keeper", "1.9.0", "https://api.example.test", 7, t0, sup, nullptr, nullptr};
  std::string text = statusText(gatherStatus(src));
  EXPECT_NE(text.find("failed: bad answer\\nlast poll:    ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  a\\nforged  7     -    1\\x00\\x1b[2J  "), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The published state and status line, in every record and on the first line of the text but
// while the daemon runs: during start-up the short record, at a stop the full one.
TEST(StatusRecord, StateAndStatusLineLeadTheText) {
  struct restore {
    ~restore() {
      publishState(kStateStarting);
      publishStatusLine("");
    }
  } r;
  const auto t0 = core::clock::Now();
  publishStatusLine("waiting for the API: 401 Unauthorized, try 4, next in 10s");
  Json j = gatherStartup("orv-keeper", "1.9.0", "https://api.example.test", t0);
  EXPECT_EQ(j["state"], "starting");
  EXPECT_TRUE(j["host_id"].is_null());
  std::string text = statusText(j);
  EXPECT_EQ(text.substr(0, text.find('\n')), "starting: waiting for the API: 401 Unauthorized, try 4, next in 10s");
  EXPECT_NE(text.find("API:          https://api.example.test"), std::string::npos) << text;
  EXPECT_EQ(text.find("instances:"), std::string::npos) << text;

  // Once the supervisor exists the daemon runs, whether READY was sent yet or not.
  auto sup = std::make_shared<fakeSupervisor>();
  StatusSources src{"orv-keeper", "1.9.0", "https://api.example.test", 7, t0, sup, nullptr, nullptr};
  publishStatusLine("supervising 0 agents, no poll yet");
  j = gatherStatus(src);
  EXPECT_EQ(j["state"], "running");
  EXPECT_EQ(j["status"], "supervising 0 agents, no poll yet");
  text = statusText(j);
  EXPECT_EQ(text.rfind("orv-keeper 1.9.0, pid ", 0), 0u) << text;

  publishState(kStateStopping);
  publishStatusLine("stopping: signal received (terminated)");
  text = statusText(gatherStatus(src));
  EXPECT_EQ(text.substr(0, text.find('\n')), "stopping: signal received (terminated)");
  EXPECT_NE(text.find("instances:    0"), std::string::npos) << text;
}

}  // namespace
}  // namespace orv::agent
