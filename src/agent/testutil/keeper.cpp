/*
 * Runs the agent and a local API service as real child processes and lets tests observe them from
 * outside, through exit statuses, /proc, output files, logs and the service's control API. SetUp
 * starts the service and reads its addresses and token from its start-up lines; Args turns these
 * into flags, and StartAgent passes them to Proc::Start. Tests then poll with LogHas,
 * CheckinsReach and RequestCount, each within a time limit. Processes are ended through WaitExit
 * and KillAndReap, which rely on the subreaper setting for agent stages that have lost their
 * parent.
 */
#include "agent/testutil/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <httplib.h>

#include "apiclient/apiclient.h"
#include "checksum/checksum.h"

extern char** environ;

namespace orv::agent::testutil {

namespace {
// Marks the requests a test makes itself, which Requests leaves out.
constexpr const char* kSetupHeader = "X-Test-Setup";
}  // namespace

// An orphan goes to its nearest living ancestor with this attribute instead of to init. waitpid
// accepts only the caller's own children, so this must run before an agent turns itself into a
// daemon.
void BecomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

// waitpid has no time limit, so the wait is split: poll on a pidfd bounds the time, then waitpid
// collects the status. After a timeout the child is still unreaped and the call can be repeated.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  // A child that has ended but is not yet reaped can still be opened here; a reaped one cannot,
  // which gives nullopt.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  pollfd p{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends. A limit of 0 only tests for that, and a
  // negative limit would make poll wait without end.
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(pidfd);
  if (r <= 0) return std::nullopt;
  int st = 0;
  // The process has ended, so this does not block. For a process that is not a child the poll
  // succeeds too, but waitpid then fails and the result is nullopt.
  pid_t got = ::waitpid(pid, &st, 0);
  if (got != pid) return std::nullopt;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // The shell's convention: SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return std::nullopt;
}

void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  // Only a child not yet reaped: a reaped pid may already belong to another process.
  siginfo_t info{};
  // WNOWAIT leaves an ended child in place, so that WaitExit can still reap it below. WNOHANG
  // makes the call return 0 at once for a child that still runs; for a process that is not a child
  // it fails.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  // Signalling a zombie succeeds without effect, so a child that has already ended also goes on to
  // be reaped.
  if (::kill(pid, SIGKILL) != 0) return;
  (void)WaitExit(pid, 5s);
}

bool Running(pid_t pid) {
  if (pid <= 0) return false;
  // The file disappears once the process is reaped, and the failed read then counts as not
  // running.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The line reads pid, name in parentheses, state. The name may itself hold spaces and
  // parentheses, so the last ')' is the one that counts: in "42 (a) b) S 1" it is at index 8 and
  // the state S at index 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// ---- Proc ---------------------------------------------------------------------------------------

namespace {

bool agentVariable(const std::string& entry) {
  for (const char* prefix : {"ORV_", "__ORV_", "__DAEMON_", "PROBE_", "HANDOFF_STUB_"}) {
    // With start position 0, rfind can match only at the beginning: "ORV_X=1" matches and
    // "MY_ORV_X=1" does not.
    if (entry.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

// Returns an object even when the program cannot be started. Its pid is then -1, so Wait gives
// nullopt at once and Signal and the destructor do nothing.
std::unique_ptr<Proc> Proc::Start(const std::string& program, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env, const std::string& outDir) {
  // Shared by all calls, so that programs started in the same directory write to proc1.out,
  // proc2.out and so on and do not truncate each other's files.
  static int seq = 0;
  auto p = std::unique_ptr<Proc>(new Proc());
  std::string base = outDir + "/proc" + std::to_string(++seq);
  p->outPath_ = base + ".out";
  p->errPath_ = base + ".err";

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    // A name that env sets again has to go here: with two entries of one name, getenv would
    // normally find the inherited one first.
    if (agentVariable(s) || (eq != std::string::npos && env.count(s.substr(0, eq)))) continue;
    envs.push_back(s);
  }
  // Added after the filter, so a test can still set one of the agent's variables on purpose.
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // These hold pointers into the strings of argv and envs. Both vectors must be complete by now,
  // since growing them could move the strings and leave the pointers dangling.
  std::vector<char*> cargs, cenv;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p->outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, p->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The program is taken as a path, without a search of PATH. The result is an error number, not
  // -1 with errno.
  int rc = posix_spawn(&p->pid_, program.c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) p->pid_ = -1;
  return p;
}

Proc::~Proc() {
  if (pid_ > 0 && !reaped_) KillAndReap(pid_);
}

std::optional<int> Proc::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status. A timeout
  // stores nothing, and the next call waits again.
  if (reaped_) return status_;
  auto st = WaitExit(pid_, limit);
  if (st) {
    reaped_ = true;
    status_ = *st;
  }
  return st;
}

void Proc::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Proc::Stdout() const { return ::orv::testutil::ReadFile(outPath_); }
std::string Proc::Stderr() const { return ::orv::testutil::ReadFile(errPath_); }

// ---- LocalService -------------------------------------------------------------------------------

std::unique_ptr<LocalService> LocalService::Start(const std::string& dir, const std::vector<std::string>& args) {
  // Every failure below still returns the object, with an empty apiURI_; SetUp tests for that. A
  // service that started but never became ready keeps its pid, so the destructor ends it.
  auto s = std::unique_ptr<LocalService>(new LocalService());
  s->errPath_ = dir + "/localservice.err";
  int fds[2];
  // Both ends close when a child executes its program. The copy that dup2 puts on descriptor 1
  // does not inherit the flag, so the service keeps its output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return s;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, s->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv{kLocalService};  // a free loopback port of its choosing
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("ORV_LOCALSERVICE_", 0) != 0) envs.push_back(v);
  }
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int rc = posix_spawn(&s->pid_, kLocalService.c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end is closed by now, so a service that exits early ends the read loop with
  // end of file instead of using up the deadline.
  if (rc != 0) {
    s->pid_ = -1;
    ::close(fds[0]);
    return s;
  }
  // The start-up lines, up to "ready".
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string buf;
  bool ready = false;
  while (!ready) {
    // Recomputed in each round, so the 10 seconds cover the whole start-up however many pieces the
    // output comes in.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[1024];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    // A read can stop in the middle of a line. The unfinished rest stays in buf: "rea" waits there
    // until "dy\n" arrives.
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line == "ready") ready = true;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // The split is at the first '=', so a value may contain more of them.
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "api-uri") s->apiURI_ = v;
      if (k == "cdn-uri") s->cdnURI_ = v;
      if (k == "sg-uri") s->sgURI_ = v;
      if (k == "api-token") s->token_ = v;
    }
  }
  ::close(fds[0]);
  auto colon = s->apiURI_.rfind(':');
  if (colon != std::string::npos) s->port_ = std::atoi(s->apiURI_.c_str() + colon + 1);
  return s;
}

LocalService::~LocalService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM lets the service finish by itself; SIGKILL follows only when it has not ended after 5
  // seconds.
  if (!WaitExit(pid_, 5s)) KillAndReap(pid_);
}

// Sends body only with PUT and POST, and treats any method it does not know as POST. The HTTP
// status is not looked at, so a JSON error answer comes back like any other; no answer or invalid
// JSON gives a null Json.
Json LocalService::Ctl(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(10, 0);
  httplib::Headers h{{"Authorization", "Bearer " + token_}};
  std::string full = "/_ctl" + path;
  httplib::Result r = method == "GET"      ? cli.Get(full, h)
                      : method == "DELETE" ? cli.Delete(full, h)
                      : method == "PUT"    ? cli.Put(full, h, apiclient::Encode(body), "application/json")
                                           : cli.Post(full, h, apiclient::Encode(body), "application/json");
  if (!r) return Json();
  auto [j, err] = apiclient::ParseJSON(r->body);
  return err ? Json() : j;
}

bool LocalService::Publish(const std::string& name, const std::string& version, const std::string& bytes) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(10, 0);
  httplib::Headers h{{"Authorization", "Bearer " + token_}};
  auto r = cli.Put("/_ctl/releases/" + name + "/" + version, h, bytes, "application/octet-stream");
  return r && r->status == 200;
}

Json LocalService::CreateHost(const apiclient::Host& host) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(10, 0);
  // The setup header is what makes Requests skip this call, so tests count only what the agent
  // sent. Content-Encoding has to agree with the compressed body below.
  httplib::Headers h{{"Authorization", "Bearer " + token_}, {"Content-Encoding", "gzip"}, {kSetupHeader, "1"}};
  auto [gz, err] = apiclient::Gzip(apiclient::Encode(Json(host)), 6);
  if (err) return Json();
  auto r = cli.Post("/api/v2/hosts", h, gz, "application/json");
  if (!r) return Json();
  auto [j, perr] = apiclient::ParseJSON(r->body);
  return perr ? Json() : j;
}

std::vector<Json> LocalService::Requests(const std::string& method, const std::string& pathGlob) {
  std::vector<Json> out;
  Json all = Ctl("GET", "/requests");
  if (!all.is_object() || !all["data"].is_array()) return out;
  for (const auto& e : all["data"]) {
    if (e.value("method", "") != method) continue;
    if (e["headers"].is_object() && e["headers"].contains(kSetupHeader)) continue;
    // "/api/v2/hosts*" accepts "/api/v2/hosts/7" as well as "/api/v2/hosts" itself; without the
    // star the whole path must be equal.
    std::string path = e.value("path", "");
    // Globs used here end in "*" at most.
    if (!pathGlob.empty() && pathGlob.back() == '*' ? path.rfind(pathGlob.substr(0, pathGlob.size() - 1), 0) == 0
                                                     : path == pathGlob) {
      out.push_back(e);
    }
  }
  return out;
}

void LocalService::Fault(const Json& fault) { Ctl("POST", "/faults", fault); }

// ---- facts --------------------------------------------------------------------------------------

apiclient::Host OsHostRecord(const std::string& hostname) {
  apiclient::Host h;
  h.uuid = HostUUID(hostname);
  h.name = hostname;
  h.type = "os";
  h.os = "linux";
  h.arch = "amd64";
  return h;
}

std::string HostUUID(const std::string& hostname) { return checksum::MD5Hex(hostname); }

std::string KernelRelease() {
  std::string r = ::orv::testutil::ReadFile("/proc/sys/kernel/osrelease");
  while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
  return r;
}

bool LockHeldElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // flock locks belong to the open file, not to the process, so this fresh descriptor conflicts
  // even with a lock taken elsewhere in this process. If the attempt succeeds, the lock is held
  // until the close below.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string AllowedCpus(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      auto v = line.substr(line.find(':') + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "";
}

std::string Exe(pid_t pid) {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// atoi ignores the newline after the number and gives 0 for an empty file; Running and KillAndReap
// both reject 0.
pid_t PidFromFile(const std::string& path) { return static_cast<pid_t>(std::atoi(::orv::testutil::ReadFile(path).c_str())); }

// The pid must stand in the same line and not after text: for "pid[77] started" and "started" the
// result is 77. A "pid[" found beyond text belongs to something later and gives 0.
pid_t PidOfLine(const std::string& log, const std::string& text) {
  auto at = log.find(text);
  if (at == std::string::npos) return 0;
  auto begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  auto p = log.find("pid[", begin);
  if (p == std::string::npos || p > at) return 0;
  return static_cast<pid_t>(std::atoi(log.c_str() + p + 4));
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, since the
  // search would then never advance.
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) n++;
  return n;
}

}  // namespace orv::agent::testutil

namespace orv::agent::testutil {

void KeeperTest::SetUp() {
  BecomeSubreaper();
  svc = LocalService::Start(dir.Path());
  // A failure here skips the test body, but TearDown still runs.
  ASSERT_FALSE(svc->APIURI().empty()) << "local service did not start: " << ::orv::testutil::ReadFile(dir.Path() + "/localservice.err");
  // The temporary stream is closed at the end of the statement, so the file is complete before an
  // agent can read it.
  std::ofstream(dir.Path() + "/keeper.conf") << "{}";
  hostname = std::string("keeper-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

void KeeperTest::TearDown() {
  // Agents go before the service they talk to. Pids that are 0 or already reaped are skipped by
  // KillAndReap.
  for (pid_t p : reap) KillAndReap(p);
  svc.reset();
}

std::vector<std::string> KeeperTest::Args(const std::vector<std::string>& extra, bool foreground, bool token) const {
  const std::string& d = dir.Path();
  std::vector<std::string> a = {"--api-uri=" + svc->APIURI(),
                                "--cdn-uri=" + svc->CDNURI(),
                                "--lock-dir=" + d + "/lock",
                                "--pid-dir=" + d + "/run",
                                "--log-dir=" + d + "/log",
                                "--agent-install-dir=" + d + "/bin/",
                                "--download-dir=" + d + "/download",
                                "--config-file=" + d + "/keeper.conf",
                                "--hostname=" + hostname,
                                // Database servers on the test machine stay out of the service's
                                // host list; discovery tests switch it on.
                                "--host-discovery-interval=0s"};
  if (token) a.push_back("--api-token=" + svc->Token());
  if (foreground) a.push_back("--foreground");
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::unique_ptr<Proc> KeeperTest::StartAgent(const std::vector<std::string>& extra, bool foreground,
                                             const std::map<std::string, std::string>& env,
                                             const std::string& program) {
  // The token is always passed here. A test without one has to call Args with token false and
  // Proc::Start itself.
  return Proc::Start(program, Args(extra, foreground), env, dir.Path());
}

bool KeeperTest::LogHas(const std::string& text, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Log().find(text) != std::string::npos; }, limit);
}

bool KeeperTest::CheckinsReach(std::size_t n, std::chrono::milliseconds limit) {
  return Eventually(
      [&] {
        Json j = svc->Ctl("GET", "/checkins");
        return j.is_object() && j["data"].is_array() && j["data"].size() >= n;
      },
      limit);
}

std::size_t KeeperTest::RequestCount(const std::string& method, const std::string& pathGlob, std::size_t want) {
  std::size_t n = 0;
  // The result of the wait is dropped on purpose: the caller gets the last count, whether it is
  // below or above want, and can report it.
  Eventually([&] { return (n = svc->Requests(method, pathGlob).size()) >= want; }, 2s);
  return n;
}

std::vector<std::string> KeeperTest::Events(const std::string& type) {
  std::vector<std::string> out;
  // Fetched once, without waiting for events still on their way.
  Json j = svc->Ctl("GET", "/events");
  if (!j.is_object() || !j["data"].is_array()) return out;
  for (const auto& e : j["data"]) {
    const Json& ev = e["event"];
    if (ev.value("type", "") == type) out.push_back(ev.value("message", ""));
  }
  return out;
}

}  // namespace orv::agent::testutil
