// The daemon killed at every file operation of a two-program update, then started again.
//
// Each round: a daemon runs both OS agents (orv-os-metrics and orv-aggregator, the sample agent
// with bytes of its own appended) on release A; the service then names release B of both, and
// the daemon, with a preloaded library that counts the file operations in its install and
// download directories, sends itself SIGKILL right after operation N. Whatever N, every installed
// executable must then be a whole release (A or B, by checksum), and a new daemon must have both
// agents running B, and only B, within two polls.
//
// A first round without a kill lists the operations; rounds run in six lanes, each with a
// service of its own. The waits are long only for a loaded machine (a round takes 2 to 3 s).
// The table of kill points and what each left is printed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "checksum/checksum.h"
#include "core/format.h"
#include "provider/ps/ps.h"
#include "supervisor/program/testutil/testutil.h"
#include "testutil/testutil.h"

namespace orv_crash_update_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tu = orv::supervisor::program::testutil;

const std::string kBuild = ORV_BUILD_DIR;
const std::vector<std::string> kAgents = {"orv-aggregator", "orv-os-metrics"};
constexpr int kLanes = 6;

std::string slurp(const std::string& path) { return orv::testutil::ReadFile(path); }
std::string sha(const std::string& path) { return orv::checksum::SHA256Hex(slurp(path)); }

bool alive(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto rp = stat.rfind(')');
  if (stat.empty() || rp == std::string::npos || rp + 2 >= stat.size()) return false;
  return stat[rp + 2] != 'Z';
}

// Held while a program is started and while an executable is written: a child started by another
// lane between the write's open and close would hold the file open for writing until its exec,
// and starting that executable would fail with ETXTBSY meanwhile.
std::mutex& spawnMu() {
  static std::mutex mu;
  return mu;
}

using Proc = std::unique_ptr<orv::testutil::Process>;

Proc start(const std::vector<std::string>& argv, const std::string& log,
           const std::map<std::string, std::string>& extraEnv = {}) {
  std::vector<std::string> env;
  for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
  std::lock_guard<std::mutex> l(spawnMu());
  auto [p, err] = orv::testutil::Process::Start(argv, log, env);
  EXPECT_FALSE(err) << err.text();
  return std::move(p);
}

// What one round saw.
struct Outcome {
  int point = 0;               // the operation after which the daemon was killed; 0: none
  std::string op;              // that operation, paths relative to the round's directory
  bool killed = false;
  std::map<std::string, char> left{{kAgents[0], '-'}, {kAgents[1], '-'}};  // 'A', 'B', '?' (neither)
  std::vector<std::string> extra;    // other files left in the install directory
  bool settled = false;        // both agents on B, nothing else running, within the limit
  std::size_t polls = 0;       // polls of the second daemon until then
  double seconds = 0;
  std::string why;             // what was wrong, when something was
};

class Lane {
 public:
  Lane(const std::string& root, int index) : root_(root + "/lane" + std::to_string(index)) {
    fs::create_directories(root_);
    svc_ = start({kBuild + "/orv-localservice"}, root_ + "/service.out");
    EXPECT_TRUE(orv::testutil::Eventually([&] { return svc_->Output().find("\nready") != std::string::npos; }, 20s))
        << svc_->Output();
    std::istringstream lines(svc_->Output());
    for (std::string l; std::getline(lines, l);) {
      auto eq = l.find('=');
      if (eq != std::string::npos) banner_[l.substr(0, eq)] = l.substr(eq + 1);
    }
    auto ctlURI = banner_["ctl-uri"];
    auto hostEnd = ctlURI.find('/', ctlURI.find("//") + 2);
    ctl_ = std::make_unique<httplib::Client>(ctlURI.substr(0, hostEnd));
    ctl_->set_bearer_token_auth(banner_["api-token"]);
    ctlPrefix_ = ctlURI.substr(hostEnd);
  }
  ~Lane() = default;

  // Publishes the next release of both agents; its bytes by agent.
  std::map<std::string, std::string> publish() {
    ++version_;
    std::map<std::string, std::string> bytes;
    for (const auto& a : kAgents) {
      bytes[a] = tu::SampleAgentBytes() + "\nrelease " + std::to_string(version_) + " of " + a + "\n";
      auto res = ctl_->Put(ctlPrefix_ + "/releases/" + a + "/1.0." + std::to_string(version_), bytes[a],
                           "application/octet-stream");
      EXPECT_TRUE(res && res->status == 200);
    }
    return bytes;
  }

  // One round: kill after operation `at` (0: never), with the operations traced to `trace`.
  Outcome round(int at, const std::string& name) {
    Outcome o;
    o.point = at;
    const std::string dir = root_ + "/" + name;
    for (auto d : {"bin", "lock", "run", "log", "download"}) fs::create_directories(dir + "/" + d);
    ::chmod((dir + "/download").c_str(), 0700);
    orv::testutil::WriteFile(dir + "/orv-keeper.conf", "{}\n", 0644);
    {
      const std::string bytes = slurp(kBuild + "/orv-keeper");
      std::lock_guard<std::mutex> l(spawnMu());
      int fd = ::open((dir + "/bin/orv-keeper").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    if (a_.empty()) a_ = publish();

    auto args = [&] {
      return std::vector<std::string>{dir + "/bin/orv-keeper", "--foreground", "--log-type=stderr", "--log-level=6",
                                      "--api-uri=" + banner_.at("api-uri"), "--cdn-uri=" + banner_.at("cdn-uri"),
                                      "--config-file=" + dir + "/orv-keeper.conf", "--lock-dir=" + dir + "/lock",
                                      "--pid-dir=" + dir + "/run", "--log-dir=" + dir + "/log",
                                      "--agent-install-dir=" + dir + "/bin", "--download-dir=" + dir + "/download",
                                      "--config-poll-interval=1s", "--checkin-interval=1m",
                                      "--host-discovery-interval=0s"};
    };
    std::map<std::string, std::string> env{{"ORV_API_TOKEN", banner_.at("api-token")},
                                           {"SAMPLE_AGENT_REPORT", dir + "/agent.report"},
                                           {"SAMPLE_AGENT_INTERVAL", "600000"}};
    auto shimmed = env;
    shimmed["LD_PRELOAD"] = kBuild + "/liborv_killpoint.so";
    shimmed["KILLPOINT_DIRS"] = dir + "/bin:" + dir + "/download";
    shimmed["KILLPOINT_ARM"] = dir + "/armed";
    shimmed["KILLPOINT_TRACE"] = dir + "/trace";
    if (at > 0) shimmed["KILLPOINT_AT"] = std::to_string(at);

    auto agents = [&] {
      std::map<std::string, std::vector<int>> out;  // agent -> pids alive
      std::set<int> seen;
      for (const auto& r : tu::ReadReports(dir + "/agent.report")) {
        if (seen.insert(r.pid).second && alive(r.pid)) out[r.argv0].push_back(r.pid);
      }
      return out;
    };
    // Both agents run exactly one process each, of the given release.
    auto on = [&](const std::map<std::string, std::string>& rel) {
      auto running = agents();
      for (const auto& a : kAgents) {
        const auto& pids = running[a];
        if (pids.size() != 1) return false;
        if (sha("/proc/" + std::to_string(pids[0]) + "/exe") != orv::checksum::SHA256Hex(rel.at(a))) return false;
      }
      return true;
    };

    Proc first = start(args(), dir + "/keeper1.out", shimmed);
    if (!orv::testutil::Eventually([&] { return on(a_); }, 60s)) {
      o.why = "release A never ran: " + first->Output();
      return o;
    }
    orv::testutil::WriteFile(dir + "/armed", "", 0600);
    auto b = publish();
    // Killed, or (the listing round, or a point this round did not reach) done with the update.
    int status = -1;
    orv::testutil::Eventually(
        [&] {
          status = first->TryWait();
          return status >= 0 || on(b);
        },
        60s);
    o.killed = status == 128 + SIGKILL;
    if (status < 0) ::kill(first->Pid(), SIGKILL);
    first->Stop();
    std::vector<std::string> trace;
    {
      std::istringstream in(slurp(dir + "/trace"));
      for (std::string l; std::getline(in, l);) trace.push_back(l);
    }
    if (at == 0) {
      traceLines_ = trace;
    } else if (o.killed && !trace.empty()) {
      o.op = trace.back().substr(trace.back().find(' ') + 1);
      for (std::size_t p; (p = o.op.find(dir + "/")) != std::string::npos;) o.op.erase(p, dir.size() + 1);
    }

    // What the kill left.
    for (const auto& a : kAgents) {
      const std::string s = sha(dir + "/bin/" + a);
      o.left[a] = s == orv::checksum::SHA256Hex(a_.at(a)) ? 'A' : s == orv::checksum::SHA256Hex(b.at(a)) ? 'B' : '?';
    }
    for (const auto& e : fs::directory_iterator(dir + "/bin")) {
      const std::string n = e.path().filename().string();
      if (n != "orv-keeper" && n != kAgents[0] && n != kAgents[1]) o.extra.push_back(n);
    }

    // The next daemon settles on B.
    const auto t0 = std::chrono::steady_clock::now();
    Proc second = start(args(), dir + "/keeper2.out", env);
    std::string seen;  // the second daemon's output when the check that passed began
    o.settled = orv::testutil::Eventually(
        [&] {
          seen = second->Output();
          if (!on(b)) return false;
          for (const auto& a : kAgents) {
            if (sha(dir + "/bin/" + a) != orv::checksum::SHA256Hex(b.at(a))) return false;
          }
          return true;
        },
        60s);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string out2 = second->Output();
    // Polls until B ran: those logged before the last agent start, or, where the daemon started
    // none (it adopted B), before the check that saw B. The check hashes files and may come late
    // on a loaded machine, so the polls after the start are not the daemon's.
    std::string until = seen;
    if (const auto last = seen.rfind("started new process"); last != std::string::npos) until.resize(last);
    for (std::size_t p = 0; (p = until.find("received config with", p)) != std::string::npos; ++p) o.polls++;
    if (!o.settled || o.polls > 3) o.why = "the second daemon: " + out2.substr(out2.size() > 8000 ? out2.size() - 8000 : 0);

    second->Stop();
    // Agents the daemons left (none, normally) and zombies: this process is their subreaper.
    for (const auto& r : tu::ReadReports(dir + "/agent.report")) {
      if (alive(r.pid)) ::kill(r.pid, SIGKILL);
      ::waitpid(r.pid, nullptr, WNOHANG);
    }
    a_ = b;  // the service's latest is where the next round starts
    return o;
  }

  const std::vector<std::string>& traceLines() const { return traceLines_; }

 private:
  std::string root_;
  Proc svc_;
  std::map<std::string, std::string> banner_;
  std::unique_ptr<httplib::Client> ctl_;
  std::string ctlPrefix_;
  int version_ = 0;
  std::map<std::string, std::string> a_;
  std::vector<std::string> traceLines_;
};

TEST(CrashDuringUpdate, EveryKillPointLeavesWholeReleasesAndTheNextDaemonRunsTheNewOne) {
  const std::string shim = kBuild + "/liborv_killpoint.so";
  ASSERT_TRUE(fs::exists(shim)) << shim << " is built with the integration tests";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  orv::testutil::TempDir tmp;

  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < kLanes; i++) lanes.push_back(std::make_unique<Lane>(tmp.Path(), i));

  // The listing round.
  Outcome listing = lanes[0]->round(0, "listing");
  ASSERT_TRUE(listing.settled) << listing.why;
  const int points = static_cast<int>(lanes[0]->traceLines().size());
  ASSERT_GE(points, 8) << "too few traced operations";

  std::vector<Outcome> outcomes(static_cast<std::size_t>(points));
  std::vector<std::thread> threads;
  for (int l = 0; l < kLanes; l++) {
    threads.emplace_back([&, l] {
      for (int n = l + 1; n <= points; n += kLanes) {
        outcomes[static_cast<std::size_t>(n - 1)] = lanes[static_cast<std::size_t>(l)]->round(n, "kill" + std::to_string(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);

  std::ostringstream table;
  table << "operations of the update (listing round):\n";
  for (const auto& l : lanes[0]->traceLines()) table << "  " << l << "\n";
  table << "kill after | operation                                         | installed " << kAgents[0] << "/"
        << kAgents[1] << " | other files in bin | settled on B (polls, s)\n";
  for (const auto& o : outcomes) {
    std::string extra;
    for (const auto& e : o.extra) extra += (extra.empty() ? "" : ",") + e;
    table << orv::core::Sprintf("%10d | %-49s | %c/%c | %-18s | %s (%d, %.1f)\n", o.point,
                                o.killed ? o.op : std::string("(not reached)"), o.left.at(kAgents[0]),
                                o.left.at(kAgents[1]), extra.empty() ? "-" : extra, o.settled ? "yes" : "NO", o.polls,
                                o.seconds);
  }
  std::cout << table.str();

  int killed = 0;
  for (const auto& o : outcomes) {
    SCOPED_TRACE(orv::core::Sprintf("kill after operation %d (%s)", o.point, o.op));
    if (o.killed) killed++;
    for (const auto& a : kAgents) EXPECT_TRUE(o.left.at(a) == 'A' || o.left.at(a) == 'B') << a << ": " << o.why;
    EXPECT_TRUE(o.settled) << o.why;
    // The new release runs by the second poll of the new daemon (the next poll may have begun
    // while its agents were starting).
    EXPECT_LE(o.polls, 3u) << o.why;
  }
  // Nearly every listed point is reached again (the order of the two programs' steps may differ).
  EXPECT_GE(killed, points * 3 / 4);
}

}  // namespace orv_crash_update_test
