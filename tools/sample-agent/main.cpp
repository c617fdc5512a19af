// orv-sample-agent: what a monitoring agent minimally does under the supervisor.
//
// It takes --host-id=N (required) and --config-file=LIST, checks that descriptor 3 is its lock
// file, open and locked by the supervisor (an agent started by hand with ORV_LOCK_DIR set locks
// ORV_LOCK_DIR/NAME_HOSTID itself), keeps it open for its whole life, writes a line to standard
// error now and then, and exits with status 0 on SIGTERM.
//
// For tests and demonstrations it can report what it was given and misbehave on request. Each
// setting is an option or an environment variable (the option wins):
//
//   --report=PATH       SAMPLE_AGENT_REPORT      append a report block (argv, environment,
//                                                descriptors, lock state) to PATH at start
//   --exit=N            SAMPLE_AGENT_EXIT        exit at once with status N (after reporting)
//   --crash             SAMPLE_AGENT_CRASH=1     abort at once (after reporting), no core file
//   --once=PATH         SAMPLE_AGENT_ONCE        if PATH exists: read "exit N", "crash",
//                                                "ignore-term" or "drop-lock" (close the lock
//                                                file, ignore SIGTERM, run on) from it, remove
//                                                it, and do that (one start only)
//   --interval=MS       SAMPLE_AGENT_INTERVAL    milliseconds between standard error lines
//                                                (default 10000)
//   --max-seconds=S     SAMPLE_AGENT_MAX_SECONDS end by SIGALRM after S seconds (0: never)
//   --ignore-term-for=N SAMPLE_AGENT_IGNORE_TERM when run for host N, ignore SIGTERM (only
//                                                SIGKILL ends it)
//   --signals=PATH      SAMPLE_AGENT_SIGNALS     append "pid=P signal=N" to PATH for each
//                                                sampling signal (50, 51) and for SIGABRT
//
// The sampling signals 50 and 51 are taken and otherwise ignored; SIGABRT ends the agent as
// usual (without a core file) once recorded.
//
// SAMPLE_AGENT_EXEC_DIR=DIR with SAMPLE_AGENT_EXEC_HOST=N: when DIR holds a program of this
// agent's name and this is not that program, the agent first replaces itself (same pid, same
// descriptors) by DIR's program with its --host-id argument changed to N: a process that runs
// for another host than the one it was started for.
// Exit statuses: 0 on SIGTERM, 2 for bad arguments or a missing lock, N for --exit=N.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kName = "orv-sample-agent";

volatile sig_atomic_t terminated = 0;
int wakeFds[2] = {-1, -1};
int signalsFd = -1;
char pidText[24] = {0};

// Async-signal-safe: "pid=P signal=N\n" in one write.
void recordSignal(int sig) {
  if (signalsFd < 0) return;
  char line[64];
  std::size_t n = 0;
  for (const char* p = "pid="; *p; ++p) line[n++] = *p;
  for (const char* p = pidText; *p; ++p) line[n++] = *p;
  for (const char* p = " signal="; *p; ++p) line[n++] = *p;
  char digits[8];
  int d = 0;
  for (int v = sig; v > 0 || d == 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  (void)!::write(signalsFd, line, n);
}

void onSampling(int sig) {
  int saved = errno;
  recordSignal(sig);
  errno = saved;
}

void onAbort(int sig) {
  recordSignal(sig);
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

void onTerm(int) {
  terminated = 1;
  char c = 't';
  (void)!::write(wakeFds[1], &c, 1);
}

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void say(const std::string& line) { writeAll(2, std::string(kName) + ": " + line + "\n"); }

[[noreturn]] void fail(const std::string& msg) {
  say(msg);
  std::_Exit(2);
}

std::string readlinkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "?";
  return std::string(buf, static_cast<std::size_t>(n));
}

// The open descriptors of this process, in order.
std::vector<int> openFds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int own = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string accessMode(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return "?";
  switch (fl & O_ACCMODE) {
    case O_RDONLY:
      return "r";
    case O_WRONLY:
      return "w";
    default:
      return "rw";
  }
}

// Whether fd holds an exclusive flock: another open of the same file cannot take one.
// "held", "free" or "error: ...".
std::string lockState(int fd) {
  std::string path = readlinkText("/proc/self/fd/" + std::to_string(fd));
  int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (other < 0) return std::string("error: ") + std::strerror(errno);
  std::string state;
  if (::flock(other, LOCK_EX | LOCK_NB) == 0) {
    state = "free";
  } else if (errno == EWOULDBLOCK) {
    state = "held";
  } else {
    state = std::string("error: ") + std::strerror(errno);
  }
  ::close(other);
  return state;
}

struct Settings {
  long long hostID = -1;
  std::string configFiles;
  bool configGiven = false;
  std::string report;
  int exitCode = -1;
  bool crash = false;
  std::string once;
  long intervalMs = 10000;
  long maxSeconds = 0;
  long long ignoreTermFor = -1;
  std::string signals;
  std::vector<std::string> unknown;
};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Settings parse(int argc, char** argv) {
  Settings s;
  s.report = envOr("SAMPLE_AGENT_REPORT");
  if (auto v = envOr("SAMPLE_AGENT_EXIT"); !v.empty()) s.exitCode = std::atoi(v.c_str());
  s.crash = envOr("SAMPLE_AGENT_CRASH") == "1";
  s.once = envOr("SAMPLE_AGENT_ONCE");
  s.signals = envOr("SAMPLE_AGENT_SIGNALS");
  if (auto v = envOr("SAMPLE_AGENT_INTERVAL"); !v.empty()) s.intervalMs = std::atol(v.c_str());
  if (auto v = envOr("SAMPLE_AGENT_MAX_SECONDS"); !v.empty()) s.maxSeconds = std::atol(v.c_str());
  if (auto v = envOr("SAMPLE_AGENT_IGNORE_TERM"); !v.empty()) s.ignoreTermFor = std::atoll(v.c_str());
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char* prefix) -> const char* {
      std::size_t n = std::strlen(prefix);
      return a.compare(0, n, prefix) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--host-id=")) {
      char* end = nullptr;
      errno = 0;
      long long id = std::strtoll(v, &end, 10);
      if (*v == '\0' || *end != '\0' || errno != 0 || id < 0) fail("bad --host-id: " + a);
      s.hostID = id;
    } else if (const char* v = value("--config-file=")) {
      s.configFiles = v;
      s.configGiven = true;
    } else if (const char* v = value("--report=")) {
      s.report = v;
    } else if (const char* v = value("--exit=")) {
      s.exitCode = std::atoi(v);
    } else if (a == "--crash") {
      s.crash = true;
    } else if (const char* v = value("--once=")) {
      s.once = v;
    } else if (const char* v = value("--interval=")) {
      s.intervalMs = std::atol(v);
    } else if (const char* v = value("--max-seconds=")) {
      s.maxSeconds = std::atol(v);
    } else if (const char* v = value("--ignore-term-for=")) {
      s.ignoreTermFor = std::atoll(v);
    } else if (const char* v = value("--signals=")) {
      s.signals = v;
    } else {
      s.unknown.push_back(a);
    }
  }
  if (s.intervalMs <= 0) s.intervalMs = 10000;
  return s;
}

// The exec described at the top; returns when there is nothing to do.
void execElsewhere(int argc, char** argv) {
  std::string dir = envOr("SAMPLE_AGENT_EXEC_DIR");
  if (dir.empty()) return;
  std::string self = readlinkText("/proc/self/exe");
  std::string other = dir + "/" + self.substr(self.rfind('/') + 1);
  if (self.compare(0, dir.size() + 1, dir + "/") == 0 || ::access(other.c_str(), X_OK) != 0) return;
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (i > 0 && a.rfind("--host-id=", 0) == 0) a = "--host-id=" + envOr("SAMPLE_AGENT_EXEC_HOST");
    args.push_back(a);
  }
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execv(other.c_str(), cargs.data());
  fail("can't exec " + other + ": " + std::strerror(errno));
}

// The lock: descriptor 3 handed over locked, or (started by hand) our own lock file.
int takeLock(const Settings& s) {
  struct stat st;
  if (::fstat(3, &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail("descriptor 3 is not a regular file");
    if (lockState(3) != "held") fail("descriptor 3 is not locked");
    // Make sure the lock is ours (same open file description): converting it cannot block.
    if (::flock(3, LOCK_EX | LOCK_NB) != 0) fail("descriptor 3 is locked by another process");
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    return 3;
  }
  std::string dir = envOr("ORV_LOCK_DIR");
  if (dir.empty()) fail("descriptor 3 is not open and ORV_LOCK_DIR is not set");
  std::string path = dir + "/" + kName + "_" + std::to_string(s.hostID);
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) fail("can't open lock file " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) fail("lock file " + path + " is held by another process");
  return fd;
}

void writeReport(const std::string& path, int argc, char** argv, int lockFd, const Settings& s) {
  std::string r = "start pid=" + std::to_string(::getpid()) + " ppid=" + std::to_string(::getppid()) + "\n";
  r += "argv0=" + std::string(argv[0]) + "\n";
  for (int i = 1; i < argc; i++) r += "arg=" + std::string(argv[i]) + "\n";
  for (const char* name : {"ORV_LOCK_DIR", "ORV_LOG_DIR", "__ORV_SUPERVISOR"}) {
    const char* v = std::getenv(name);
    r += v ? "env " + std::string(name) + "=" + v + "\n" : "unset " + std::string(name) + "\n";
  }
  r += "cwd=" + readlinkText("/proc/self/cwd") + "\n";
  r += "exe=" + readlinkText("/proc/self/exe") + "\n";
  for (int fd : openFds()) {
    r += "fd " + std::to_string(fd) + " " + accessMode(fd) + " " + readlinkText("/proc/self/fd/" + std::to_string(fd)) +
         "\n";
  }
  r += "lockfd=" + std::to_string(lockFd) + " " + lockState(lockFd) + "\n";
  if (s.configGiven) r += "config=" + s.configFiles + "\n";
  r += "end\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail("can't write report " + path + ": " + std::strerror(errno));
  // One write: blocks of concurrent agents do not interleave.
  writeAll(fd, r);
  ::close(fd);
}

[[noreturn]] void crash() {
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  say("crashing on request");
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = parse(argc, argv);
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    writeAll(1,
             "usage: orv-sample-agent --host-id=N [--config-file=LIST] [--report=PATH] [--exit=N] [--crash]\n"
             "       [--once=PATH] [--interval=MS] [--max-seconds=S] [--ignore-term-for=N] [--signals=PATH]\n");
    return 0;
  }
  if (!s.unknown.empty()) fail("unknown argument: " + s.unknown.front());
  if (s.hostID < 0) fail("--host-id is required");
  if (s.maxSeconds > 0) ::alarm(static_cast<unsigned>(s.maxSeconds));
  execElsewhere(argc, argv);

  int lockFd = takeLock(s);
  if (!s.report.empty()) writeReport(s.report, argc, argv, lockFd, s);

  bool dropLock = false;
  if (!s.once.empty()) {
    int fd = ::open(s.once.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[64] = {0};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      ::unlink(s.once.c_str());
      std::string what(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (what.rfind("crash", 0) == 0) crash();
      if (what.rfind("ignore-term", 0) == 0) s.ignoreTermFor = s.hostID;
      if (what.rfind("drop-lock", 0) == 0) {
        dropLock = true;
        s.ignoreTermFor = s.hostID;
      }
      if (what.rfind("exit ", 0) == 0) {
        int code = std::atoi(what.c_str() + 5);
        say("exiting with status " + std::to_string(code) + " on request");
        return code;
      }
    }
  }
  if (s.crash) crash();
  if (s.exitCode >= 0) {
    say("exiting with status " + std::to_string(s.exitCode) + " on request");
    return s.exitCode;
  }

  if (::pipe2(wakeFds, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = s.ignoreTermFor >= 0 && s.ignoreTermFor == s.hostID ? SIG_IGN : onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  if (sa.sa_handler == SIG_IGN) say("ignoring SIGTERM");
  if (dropLock) {
    // Only once SIGTERM is ignored: the supervisor signals as soon as the lock is free.
    ::close(lockFd);
    say("lock file closed");
  }
  if (!s.signals.empty()) {
    signalsFd = ::open(s.signals.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (signalsFd < 0) fail("can't open signal record " + s.signals + ": " + std::strerror(errno));
    std::snprintf(pidText, sizeof pidText, "%d", static_cast<int>(::getpid()));
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    sa.sa_handler = onAbort;
    ::sigaction(SIGABRT, &sa, nullptr);
  }
  sa.sa_handler = onSampling;
  sa.sa_flags = SA_RESTART;
  for (int sig : {50, 51}) ::sigaction(sig, &sa, nullptr);

  say("started pid " + std::to_string(::getpid()) + " for host " + std::to_string(s.hostID));
  while (!terminated) {
    struct pollfd p = {wakeFds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(s.intervalMs, 1L << 30)));
    if (r == 0) say("alive");
  }
  say("terminated");
  return 0;
}
