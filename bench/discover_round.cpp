// The cost of one discovery round: every driver enabled, servers running on loopback ports, the
// real process search and socket lookup, and a registrar that keeps what the drivers declare (the
// registration request to the service is not part of the round's own cost).
//
//   ./build/discover_round [--rounds=20]
//
// It starts two redis-server processes (when installed), the stand-in mongod and a vtgate
// stand-in from the build directory; database servers already running on the host are found too
// and counted. It prints the hosts found, wall and CPU time per round, and the resident memory
// before the first round and after the last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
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
  int rounds = 20;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // The offset 9 is the length of "--rounds=". Zero or unreadable values become 1, so the
    // summaries have at least one sample.
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
  }
  log::SetLevel(log::WARN);
  const std::string dir = bench::OwnDirectory();
  bench::TempDir tmp("discover_round");

  // Declared after tmp and therefore destroyed before it: the servers are stopped before their
  // working directory is removed. Child can be neither copied nor moved, hence the pointers.
  std::vector<std::unique_ptr<bench::Child>> servers;
  std::vector<int> ports;
  auto start = [&](std::vector<std::string> args, int port) {
    servers.push_back(std::make_unique<bench::Child>(args));
    // A server that does not answer is only reported; the benchmark carries on with the others.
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
    // Only the first installed path is used, so there are two redis servers at most, even when
    // both paths exist.
    break;
  }
  int mp = freePort();
  start({dir + "/mongod", std::to_string(mp)}, mp);
  int vm = freePort(), vh = freePort();
  start({dir + "/vtgate", "--mysql=" + std::to_string(vm), "--http=" + std::to_string(vh)}, vh);

  discover::all::RegisterAll();
  // Runs after RegisterAll so that the list of names includes the drivers just registered.
  for (const auto& n : discover::driverNames(discover::driverAll)) discover::SetEnabled(n, true);
  auto reg = std::make_shared<registrar>();
  discover::InstallRegistrar(reg);
  auto restore = provider::ps::processBindings.Swap(sys::ps::GetProcessBindingsText);

  // Taken after the servers and drivers are set up, so the later figure shows growth from the
  // rounds rather than from the setup.
  const long rssBefore = statusKiB("VmRSS");
  std::vector<double> wall, cpu;
  std::size_t found = 0;
  for (int r = 0; r < rounds; r++) {
    // Without this the descriptions would pile up, and found would be a running total instead of
    // the count for one round.
    reg->hosts.clear();
    const auto t0 = bench::Steady::now();
    const double c0 = cpuMillis();
    discover::Discover();
    cpu.push_back(cpuMillis() - c0);
    // The wall interval encloses the CPU one, so it also includes the two short getrusage calls.
    wall.push_back(bench::Millis(bench::Steady::now() - t0));
    found = reg->hosts.size();
  }
  // VmHWM is the peak over the whole life of the process, so it can come from before the first
  // round.
  const long rssAfter = statusKiB("VmRSS"), hwm = statusKiB("VmHWM");

  std::printf("discover_round: %d rounds, %zu servers started, load %s\n", rounds, servers.size(),
              bench::LoadAverage().c_str());
  std::printf("hosts found per round: %zu\n", found);
  for (const auto& h : reg->hosts) std::printf("  %s\n", h.c_str());
  // With 20 rounds the median is the mean of the 10th and 11th values, and p90 is the 18th
  // smallest: (20 * 9 + 9) / 10 = 18.
  auto w = bench::Summarize(wall), c = bench::Summarize(cpu);
  std::printf("wall ms per round: min %.1f median %.1f p90 %.1f max %.1f\n", w.min, w.median, w.p90, w.max);
  std::printf("cpu ms per round:  min %.1f median %.1f p90 %.1f max %.1f\n", c.min, c.median, c.p90, c.max);
  std::printf("RSS KiB: before %ld after %ld (peak %ld)\n", rssBefore, rssAfter, hwm);
  return 0;
}
