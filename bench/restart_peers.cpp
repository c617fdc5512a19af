// restart_peers: the kill side of bench/restart_peers.sh. Some supervisor keeps --services
// copies of stamp_agent running; each agent appends "PID NANOSECONDS" (its start in main(), on
// the monotonic clock) to the stamp file. This program waits until that many agents run, then
// --count times kills the agent that has lived longest with SIGKILL, once it has lived at least
// --min-age seconds, and waits for the next new stamp: the replacement. The time from the kill
// to the replacement's own start stamp is what the supervisor took. It prints the label, the
// count and the median, 90th and 99th percentiles and maximum in milliseconds, on one line; with
// --raw every time instead, one per line.
//
//   restart_peers --stamps=FILE --label=NAME [--services=10] [--count=220] [--min-age=2] [--raw]
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

long long monoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Reads the stamp lines appended since the last call.
class stamps {
 public:
  explicit stamps(std::string path) : path_(std::move(path)) {}
  std::vector<std::pair<int, long long>> next() {
    std::vector<std::pair<int, long long>> out;
    std::ifstream in(path_);
    if (!in) return out;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      int pid = 0;
      long long ns = 0;
      if (std::sscanf(line.c_str(), "%d %lld", &pid, &ns) == 2) out.emplace_back(pid, ns);
    }
    return out;
  }

 private:
  std::string path_;
  std::size_t offset_ = 0;
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, label = "?";
  int services = 10, count = 220;
  double minAge = 2;
  bool raw = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&](const char* name) -> const char* {
      std::string p = std::string("--") + name + "=";
      return a.rfind(p, 0) == 0 ? argv[i] + p.size() : nullptr;
    };
    if (auto v = val("stamps")) {
      file = v;
    } else if (auto v2 = val("label")) {
      label = v2;
    } else if (auto v3 = val("services")) {
      services = std::atoi(v3);
    } else if (auto v4 = val("count")) {
      count = std::atoi(v4);
    } else if (auto v5 = val("min-age")) {
      minAge = std::atof(v5);
    } else if (a == "--raw") {
      raw = true;
    } else {
      std::fprintf(stderr, "usage: restart_peers --stamps=FILE --label=NAME [--services=N] [--count=N] [--min-age=S]\n");
      return 2;
    }
  }
  if (file.empty() || services <= 0 || count <= 0) {
    std::fprintf(stderr, "restart_peers: --stamps is required; --services and --count must be positive\n");
    return 2;
  }
  stamps st(file);
  std::map<int, long long> live;  // pid -> start
  const long long limit = 20LL * 1000000000LL;
  auto take = [&] {
    for (auto& [pid, ns] : st.next()) live[pid] = ns;
  };
  // Every service runs.
  for (long long deadline = monoNs() + limit; static_cast<int>(live.size()) < services;) {
    if (monoNs() > deadline) {
      std::fprintf(stderr, "restart_peers: %s: %zu of %d agents started\n", label.c_str(), live.size(), services);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    take();
  }
  std::vector<double> ms;
  for (int i = 0; i < count; i++) {
    auto oldest = std::min_element(live.begin(), live.end(), [](auto& a, auto& b) { return a.second < b.second; });
    const long long due = oldest->second + static_cast<long long>(minAge * 1e9);
    while (monoNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(500));
    const int pid = oldest->first;
    live.erase(oldest);
    const long long killed = monoNs();
    if (::kill(pid, SIGKILL) != 0) {
      std::perror("restart_peers: kill");
      return 1;
    }
    bool found = false;
    for (long long deadline = killed + limit; !found && monoNs() < deadline;) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      for (auto& [p, ns] : st.next()) {
        live[p] = ns;
        if (!found && ns > killed) {
          ms.push_back(static_cast<double>(ns - killed) / 1e6);
          found = true;
        }
      }
    }
    if (!found) {
      std::fprintf(stderr, "restart_peers: %s: no replacement for %d within 20 s\n", label.c_str(), pid);
      return 1;
    }
  }
  if (raw) {
    for (double m : ms) std::printf("%.4f\n", m);
    return 0;
  }
  std::printf("%-28s n=%zu  median %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", label.c_str(), ms.size(),
              pct(ms, 0.5), pct(ms, 0.9), pct(ms, 0.99), pct(ms, 1.0));
  return 0;
}
