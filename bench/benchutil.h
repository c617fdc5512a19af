// Small helpers shared by the plain benchmark programs in this folder: a temporary directory,
// child processes stopped by pid, bounded line reads, and order statistics of timings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/program/program.h"

namespace orv::bench {

using Steady = std::chrono::steady_clock;

// The directory holding this executable (where the build puts the other programs).
inline std::string OwnDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// A fresh directory under /tmp (mode 0700), removed with its contents at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with its standard output on a pipe. It is sent SIGTERM when this process
// dies, and stopped by its pid (SIGTERM, then SIGKILL after a bounded wait) at the end of the
// scope.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      std::perror("fork");
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // One line of its standard output, without the line feed; nullopt at the end or when none
  // came within limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      struct pollfd p = {out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // SIGTERM, up to 10 seconds for it to end, then SIGKILL; reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    while (Steady::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The first three fields of /proc/loadavg ("1.02 0.87 0.60"), for the record.
inline std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char a[32] = {0}, b[32] = {0}, c[32] = {0};
  int n = std::fscanf(f, "%31s %31s %31s", a, b, c);
  std::fclose(f);
  return n == 3 ? std::string(a) + " " + b + " " + c : "?";
}

inline double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Order statistics of a sample (nearest rank; the median of an even count is the mean of the
// two middle values).
struct Summary {
  std::size_t n = 0;
  double min = 0, median = 0, p90 = 0, max = 0;
};

inline Summary Summarize(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  const std::size_t mid = v.size() / 2;
  s.median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  std::size_t rank = (v.size() * 9 + 9) / 10;  // ceil(0.9 n)
  s.p90 = v[std::max<std::size_t>(rank, 1) - 1];
  return s;
}

// Where a benchmark's programs are installed and downloaded to.
struct ProgramConfig : supervisor::program::Config {
  std::string installDir, downloadDir;
  std::string cdnURI = "http://127.0.0.1:9/";  // nothing listens there: set it when downloading
  std::string AgentInstallDir() const override { return installDir; }
  std::string CDNURI() const override { return cdnURI; }
  std::string DownloadDir() const override { return downloadDir; }
  bool NoUpgrades() const override { return false; }
  minisign::KeysPtr keys;  // release-keys
  minisign::KeysPtr ReleaseKeys() const override { return keys; }
};

}  // namespace orv::bench
