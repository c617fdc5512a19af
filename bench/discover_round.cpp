// The cost of one discovery round: every driver enabled, servers running on loopback ports, the
// real process search and socket lookup, and a registrar that keeps what the drivers declare (the
// registration request to the service is not part of the round's own cost).
//
//   ./build/discover_round [--rounds=20] [--procs=N] [--user=NAME --helper=PATH]
//
// It starts two redis-server processes (when installed), the stand-in mongod and a vtgate
// stand-in from the build directory, and with --procs N idle processes more; database servers
// already running on the host are found too and counted. With --user (run as root) it then
// takes that user's real and effective IDs (without capabilities), as an unprivileged daemon
// runs, and with --helper the process helper at
// PATH (owned by the user, mode 0500, with its file capabilities) answers both the name search
// and the bindings lookups. It prints the hosts found, wall and CPU time per round, and the
// resident memory before the first round and after the last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "benchutil.h"
#include "discover/discover.h"
#include "discover/all/all.h"
#include "log/log.h"
#include "procclient/procclient.h"
#include "provider/ps/ps.h"
#include "sys/ps/ps.h"
#include "xnet/conn.h"

namespace {

using namespace orv;

// Handed back to a driver for each host it registers. It returns the options the driver declared,
// and accepts credentials and agents without acting on them beyond a count.
class handle : public discover::HostHandle {
 public:
  explicit handle(std::map<std::string, std::string> o) : options_(std::move(o)) {}
  std::uint64_t ID() const override { return 0; }
  core::Result<std::map<std::string, std::string>> Options() override { return {options_, {}}; }
  core::Error SetCredentials(const std::map<std::string, std::string>&) override { return {}; }
  core::Error SetupAgent(const discover::Agent&) override {
    agents++;
    return {};
  }
  std::string String() const override { return "bench"; }
  int agents = 0;

 private:
  std::map<std::string, std::string> options_;
};

// Stands in for the service during a round: nothing is ignored, every registration succeeds at
// once, and only the descriptions are kept. Duplicates are not filtered, so a host declared twice
// is counted twice.
class registrar : public discover::Registrar {
 public:
  std::vector<std::string> IgnoredBindings() override { return {}; }
  std::int64_t MaxAvailableSlots() override { return -1; }
  std::uint64_t OsHostID() override { return 1234; }
  std::string OsHostName() override { return "bench"; }
  core::Result<discover::HostHandlePtr> RegisterHost(const discover::Host& h) override {
    hosts.push_back(h.Description);
    return {std::make_shared<handle>(h.Options), {}};
  }
  std::vector<std::string> hosts;
};

// The colon in the key stops a field from matching a longer name with the same start. For "VmRSS:
// 5120 kB", stol skips the blanks and stops before the unit, giving 5120. The result is -1 when no
// line matches.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// User plus system time of all threads of this process; the servers are separate processes and are
// not included. Seconds are multiplied and microseconds divided by 1000: 1 s and 500000 us make
// 1500 ms.
double cpuMillis() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that the server can bind the same number itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Up to 250 attempts with a 20 ms pause after each failure. When connections are refused at once,
// that is about 5 seconds in total; attempts that run into the 200 ms limit stretch it further.
bool waitPort(int port) {
  for (int i = 0; i < 250; i++) {
    auto [c, err] = xnet::Dial(nullptr, "tcp", "127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(200), {});
    if (!err) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20, procs = 0;
  std::string user, helper;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    if (a.rfind("--procs=", 0) == 0) procs = std::max(0, std::atoi(a.c_str() + 8));
    if (a.rfind("--user=", 0) == 0) user = a.substr(7);
    if (a.rfind("--helper=", 0) == 0) helper = a.substr(9);
  }
  log::SetLevel(log::WARN);
  const std::string dir = bench::OwnDirectory();
  bench::TempDir tmp("discover_round");

  std::vector<std::unique_ptr<bench::Child>> servers;
  std::vector<int> ports;
  auto start = [&](std::vector<std::string> args, int port) {
    servers.push_back(std::make_unique<bench::Child>(args));
    if (!waitPort(port)) std::fprintf(stderr, "%s did not listen on %d\n", args[0].c_str(), port);
  };
  for (const char* redis : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (::access(redis, X_OK) != 0) continue;
    for (int i = 0; i < 2; i++) {
      int p = freePort();
      start({redis, "--port", std::to_string(p), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
             tmp.path()},
            p);
    }
    break;
  }
  int mp = freePort();
  start({dir + "/mongod", std::to_string(mp)}, mp);
  int vm = freePort(), vh = freePort();
  start({dir + "/vtgate", "--mysql=" + std::to_string(vm), "--http=" + std::to_string(vh)}, vh);

  std::vector<std::unique_ptr<bench::Child>> idle;
  for (int i = 0; i < procs; i++) idle.push_back(std::make_unique<bench::Child>(std::vector<std::string>{"/bin/sleep", "3600"}));

  if (!user.empty()) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw || ::setgroups(0, nullptr) != 0 || ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
        ::setresuid(pw->pw_uid, pw->pw_uid, 0) != 0) {
      std::fprintf(stderr, "cannot become %s (run as root)\n", user.c_str());
      return 1;
    }
  }
  auto ctx = core::Signal::New();
  auto lookup = procclient::GetProcessBindings(ctx, helper, 0);
  auto exes = provider::ps::processExecutables.Swap(procclient::helperExes(lookup));

  discover::all::RegisterAll();
  for (const auto& n : discover::driverNames(discover::driverAll)) discover::SetEnabled(n, true);
  auto reg = std::make_shared<registrar>();
  discover::InstallRegistrar(reg);
  auto restore = provider::ps::processBindings.Swap([lookup](int pid, int ppid, const std::string& name, bool sort) {
    return sys::ps::String(lookup(pid, ppid, name, sort));
  });

  const long rssBefore = statusKiB("VmRSS");
  std::vector<double> wall, cpu;
  std::size_t found = 0;
  for (int r = 0; r < rounds; r++) {
    reg->hosts.clear();
    const auto t0 = bench::Steady::now();
    const double c0 = cpuMillis();
    discover::Discover();
    cpu.push_back(cpuMillis() - c0);
    wall.push_back(bench::Millis(bench::Steady::now() - t0));
    found = reg->hosts.size();
  }
  const long rssAfter = statusKiB("VmRSS"), hwm = statusKiB("VmHWM");
  // The saved user ID kept root's: back to it, to stop the processes started as root.
  if (!user.empty() && ::setresuid(0, 0, 0) != 0) std::perror("setresuid");

  std::printf("discover_round: %d rounds, %zu servers and %d idle processes started, as %s%s, load %s\n", rounds,
              servers.size(), procs, user.empty() ? "this user" : user.c_str(),
              helper.empty() ? "" : " with the helper", bench::LoadAverage().c_str());
  std::printf("hosts found per round: %zu\n", found);
  for (const auto& h : reg->hosts) std::printf("  %s\n", h.c_str());
  auto w = bench::Summarize(wall), c = bench::Summarize(cpu);
  std::printf("wall ms per round: min %.1f median %.1f p90 %.1f max %.1f\n", w.min, w.median, w.p90, w.max);
  std::printf("cpu ms per round:  min %.1f median %.1f p90 %.1f max %.1f\n", c.min, c.median, c.p90, c.max);
  std::printf("RSS KiB: before %ld after %ld (peak %ld)\n", rssBefore, rssAfter, hwm);
  return 0;
}
