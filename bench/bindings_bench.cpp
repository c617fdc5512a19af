// How long the listening-socket lookup takes on a busy host, beside `ss -ltnp` answering the same
// question in the same run. See bench/README.md.
//
//   ./build/bindings_bench [--procs=1000] [--sockets=20000] [--rounds=5]
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "log/log.h"
#include "provider/ps/ps.h"
#include "sys/ps/ps.h"

namespace {

using clk = std::chrono::steady_clock;
namespace ps = orv::sys::ps;

// The first argument that starts with name and "=" wins: "--procs=50" matches "--procs=" and atoi
// reads from the character after the sign, giving 50. Text that is not a number gives 0, and
// arguments that match nothing are ignored, so a misspelt option silently leaves the default.
int intArg(int argc, char** argv, const std::string& name, int def) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind(name + "=", 0) == 0) return std::atoi(a.c_str() + name.size() + 1);
  }
  return def;
}

// The port stays 0, so the kernel picks a free loopback port and the caller reads it back with
// getsockname. Failure ends the process through _exit, because this runs in a forked worker that
// must not flush stdio buffers copied from the parent.
int listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) _exit(3);
  return fd;
}

// A worker: two listening sockets, `pairs` connections to them (both ends held), ten other
// descriptors; then it waits to be killed.
[[noreturn]] void worker(int ready, int pairs) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The default action of SIGALRM ends the worker after 30 minutes, a second limit beside the
  // parent-death signal.
  alarm(1800);
  int ls[2] = {listener(), listener()};
  for (int i = 0; i < pairs; i++) {
    // Connections alternate between the two listeners: with 9 pairs the first gets 5 and the
    // second 4.
    int l = ls[i % 2];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    // One thread can do both ends, since the kernel completes a loopback connect from the listen
    // queue before accept is called. The accepted descriptor is not stored, but it stays open as
    // long as the worker lives.
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::accept(l, nullptr, nullptr) < 0) _exit(4);
  }
  for (int i = 0; i < 10; i++) ::open("/dev/null", O_RDONLY);
  char b = 'r';
  // Written only once all the descriptors exist, so each byte the parent reads stands for one
  // complete worker.
  if (::write(ready, &b, 1) != 1) _exit(5);
  ::close(ready);
  for (;;) ::pause();
}

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order is kept. An even count gives the upper middle value
// (index 2 of 4). The sample must not be empty, which main ensures by running at least one counted
// round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every process's listening sockets, the way `ss -ltnp` finds them: the LISTEN rows once, then
// the descriptors of every process under /proc. Returns the number of (process, socket) matches.
int walkAll() {
  auto rows = ps::getSocketsData("/proc/net/tcp", true);
  auto v6 = ps::getSocketsData("/proc/net/tcp6", true);
  rows.insert(rows.end(), v6.begin(), v6.end());
  std::unordered_set<std::string> inodes;
  // Field 9, counting from 0, is the inode column of /proc/net/tcp, the key that links a row to a
  // descriptor's socket target.
  for (const auto& r : rows) inodes.insert(r[9]);
  int found = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    // Names such as "self" or "net" turn into 0 and are skipped, leaving the numeric process
    // directories.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    for (const auto& target : ps::getOpenFiles(pid)) {
      auto inode = ps::socketInode(target);
      // Counted per descriptor, so a listening socket inherited by a second process adds two.
      if (!inode.empty() && inodes.count(inode) != 0) found++;
    }
  }
  ::closedir(d);
  return found;
}

// Runs `ss -ltnp` to its end; the number of socket lines it printed (-1 when it failed).
int runSS(const std::string& ss) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  orv::provider::ps::SpawnAttr attr;
  attr.fds = {-1, out[1], -1};
  // The parent's copy of the write end is closed right after this call, whatever its result. If it
  // stayed open, the read loop below would never see end of file.
  auto [pid, err] = orv::provider::ps::Spawn(ss, {ss, "-ltnp"}, attr);
  ::close(out[1]);
  if (err) {
    ::close(out[0]);
    return -1;
  }
  int lines = 0;
  char buf[65536];
  // The pipe is drained before waitpid: waiting first could hang, with ss blocked on a full pipe.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<int>(std::count(buf, buf + n, '\n'));
  }
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // One line is taken off for the column header, so 2001 lines count as 2000 sockets.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? lines - 1 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int procs = intArg(argc, argv, "--procs", 1000);
  int sockets = intArg(argc, argv, "--sockets", 20000);
  int rounds = std::max(1, intArg(argc, argv, "--rounds", 5));
  std::string ss;
  for (const char* p : {"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"}) {
    if (::access(p, X_OK) == 0) ss = p;
  }
  if (ss.empty()) {
    std::fprintf(stderr, "ss not found: install the iproute2 package\n");
    return 2;
  }
  // Each worker holds 2 listening sockets and both ends of `pairs` connections.
  int perWorker = std::max(4, sockets / std::max(1, procs));
  // With the defaults, 20000 / 1000 gives 20 sockets per worker and (20 - 2) / 2 = 9 pairs, that
  // is 2 + 18 sockets. The minimum of 4 keeps at least one pair; an odd share loses one to
  // rounding.
  int pairs = (perWorker - 2) / 2;
  orv::log::SetLevel(orv::log::WARN);  // the lookup's report line would be timed with it otherwise

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 2;
  std::vector<pid_t> workers;
  auto t0 = clk::now();
  for (int i = 0; i < procs; i++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      // Never returns, so a child cannot go on with the fork loop.
      worker(ready[1], pairs);
    }
    // A process limit is not fatal: the run goes on with the workers already started.
    if (pid < 0) {
      std::fprintf(stderr, "fork failed after %d workers: %s\n", i, std::strerror(errno));
      break;
    }
    workers.push_back(pid);
  }
  ::close(ready[1]);
  int up = 0;
  // Ends when every started worker has reported, when 60 seconds pass without a byte, or at end of
  // file. The last works because the parent closed its write end above, so workers that die early
  // cannot leave the loop waiting for good.
  while (up < static_cast<int>(workers.size())) {
    struct pollfd p = {ready[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[1024];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    up += static_cast<int>(n);
  }
  ::close(ready[0]);
  std::printf("created %d worker processes (%d ready) in %.0f ms: %d listening sockets, %d connected sockets "
              "(%d connections, both ends), %d other descriptors\n",
              static_cast<int>(workers.size()), up, ms(clk::now() - t0), up * 2, up * pairs * 2, up * pairs, up * 10);

  if (up > 0) {
    pid_t target = workers[workers.size() / 2];
    std::vector<double> gpb, walk, ssT;
    std::string answer;
    int walked = 0, ssLines = 0;
    // The warm-up makes this rounds + 1 passes. All three methods run back to back in each pass,
    // so they meet similar host load.
    for (int r = 0; r <= rounds; r++) {  // round 0 warms up
      auto a = clk::now();
      answer = ps::GetProcessBindingsText(target, 1, "worker", false);
      auto b = clk::now();
      walked = walkAll();
      auto c = clk::now();
      ssLines = runSS(ss);
      auto d = clk::now();
      if (r == 0) continue;
      gpb.push_back(ms(b - a));
      walk.push_back(ms(c - b));
      ssT.push_back(ms(d - c));
    }
    double g = median(gpb), w = median(walk), s = median(ssT);
    std::printf("GetProcessBindings(pid %d) = %s\n", target, answer.c_str());
    std::printf("listening sockets matched to processes: walk %d, ss -ltnp %d lines\n", walked, ssLines);
    std::printf("median of %d rounds: GetProcessBindings %.2f ms, /proc walk %.2f ms, together %.2f ms; ss -ltnp %.2f ms\n",
                rounds, g, w, g + w, s);
    std::printf("ratio to ss: GetProcessBindings %.2fx, walk %.2fx, together %.2fx (target: within 2x)\n", g / s, w / s,
                (g + w) / s);
  }
  // All workers are signalled before the first wait, so they shut down in parallel and the second
  // loop only reaps them.
  for (pid_t p : workers) ::kill(p, SIGKILL);
  for (pid_t p : workers) ::waitpid(p, nullptr, 0);
  return up > 0 ? 0 : 1;
}
