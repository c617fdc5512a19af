// A child process for the process, file and daemonizer tests. Every mode that waits is bounded
// by an alarm, so a probe never outlives a test run by much.
//
//   proc_probe fds                      prints its open descriptors ("0 1 2 3")
//   proc_probe exit CODE                exits with CODE
//   proc_probe sleep SECONDS [COMM]     prints "ready", sleeps (COMM: its command name)
//   proc_probe ignore-term              prints "ready", writes "T" for every SIGTERM, waits
//   proc_probe env NAME...              prints its working directory and the named variables
//   proc_probe exec-fds                 execs "proc_probe fds" keeping one of two files
//   proc_probe exec-fail                tries to exec a missing program, reports the outcome
//   proc_probe daemon FIFO LOCK [ARG]   daemonizes with LOCK carried, reports from stage 2
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/format.h"
#include "daemon/daemon.h"
#include "provider/env/env.h"
#include "provider/file/file.h"
#include "provider/ps/ps.h"
#include "sys/process.h"

using namespace orv;
namespace file = provider::file;
namespace ps = provider::ps;

namespace {

void out(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  int own = ::dirfd(d);
  std::vector<int> fds;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string s;
  for (int fd : fds) s += (s.empty() ? "" : " ") + std::to_string(fd);
  return s;
}

std::string self() {
  auto [path, err] = sys::Readlink("/proc/self/exe");
  return path;
}

void onTerm(int) {
  const char t[] = "T\n";
  ssize_t r = ::write(1, t, 2);
  (void)r;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? core::Sprintf("%q", v) : "<unset>";
}

int daemonMode(const std::string& fifo, const std::string& lockPath) {
  file::FilePtr lock;
  if (orv::daemon::stage() == 0) {
    auto [f, err] = file::openFile(lockPath, O_RDONLY | O_CREAT, 0400, 0755);
    if (err) {
      std::fprintf(stderr, "open lock: %s\n", err.text().c_str());
      return 5;
    }
    if (auto lerr = f->TryLock()) {
      std::fprintf(stderr, "lock: %s\n", lerr.text().c_str());
      return 6;
    }
    lock = f;
  }
  orv::daemon::DaemonAttr attr;
  attr.ProgramName = "orv-probe-daemon";
  attr.CaptureOutput = true;
  attr.Files = {&lock};
  auto [stdoutR, stderrR, err] = orv::daemon::makeDaemon(attr);
  if (err) {
    std::fprintf(stderr, "daemon: %s\n", err.text().c_str());
    return 3;
  }
  std::string fds = openFds();
  out("to-stdout\n");
  ssize_t w = ::write(2, "to-stderr\n", 10);
  (void)w;
  char buf[64];
  auto [n1, e1] = stdoutR->Read(buf, sizeof buf);
  std::string gotOut(buf, n1);
  auto [n2, e2] = stderrR->Read(buf, sizeof buf);
  std::string gotErr(buf, n2);
  char cwd[4096] = "?";
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  mode_t mask = ::umask(022);
  const auto& args = sys::Args();
  std::string rest;
  for (std::size_t i = 1; i < args.size(); i++) rest += (i > 1 ? " " : "") + args[i];

  std::string report;
  report += core::Sprintf("stage=%d\n", orv::daemon::stage());
  report += core::Sprintf("pid=%d\nppid=%d\nsid=%d\n", ::getpid(), ::getppid(), ::getsid(0));
  report += core::Sprintf("argv0=%s\nargs=%s\n", args.empty() ? "" : args[0], rest);
  report += core::Sprintf("cwd=%s\numask=%o\n", cwd, mask);
  report += core::Sprintf("lockfd=%d\nlockname=%s\n", lock ? lock->OsFile() : -1, lock ? lock->Name() : "");
  report += core::Sprintf("stagevar=%s\nfd3var=%s\n", envValue("__DAEMON_STAGE"), envValue("__DAEMON_FD_3"));
  report += core::Sprintf("stdout=%q\nstderr=%q\n", gotOut, gotErr);
  report += core::Sprintf("fds=%s\n", fds);
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 4;
  std::size_t done = 0;
  while (done < report.size()) {
    ssize_t n = ::write(fd, report.data() + done, report.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  for (;;) ::pause();  // until the test stops it (or the alarm does)
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "fds") {
    out(openFds() + "\n");
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  ::alarm(60);
  if (mode == "sleep" && argc > 2) {
    if (argc > 3) ::prctl(PR_SET_NAME, argv[3], 0, 0, 0);
    out("ready\n");
    ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "ignore-term") {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerm;
    ::sigaction(SIGTERM, &sa, nullptr);
    out("ready\n");
    for (;;) ::pause();
  }
  if (mode == "env") {
    char cwd[4096] = "?";
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
    out(core::Sprintf("cwd=%s\n", cwd));
    for (int i = 2; i < argc; i++) out(core::Sprintf("%s=%s\n", argv[i], envValue(argv[i])));
    return 0;
  }
  if (mode == "exec-fds" || mode == "exec-fail") {
    auto [keep, err1] = file::openFile("/dev/null", O_RDONLY, 0, 0);
    auto [drop, err2] = file::openFile("/dev/null", O_RDONLY, 0, 0);
    if (err1 || err2) return 7;
    out(core::Sprintf("keep=%d drop=%d\n", keep->OsFile(), drop->OsFile()));
    std::string path = mode == "exec-fds" ? self() : "/nonexistent/proc_probe";
    std::vector<std::string> args = {"proc_probe", "fds"};
    std::vector<int> fds = {keep->OsFile()};
    auto err = ps::exec(path, args, provider::env::OsList(), fds);
    int flags = ::fcntl(keep->OsFile(), F_GETFD);
    out(core::Sprintf("err=%s cloexec=%d\n", err, (flags & FD_CLOEXEC) ? 1 : 0));
    return 0;
  }
  if (mode == "daemon" && argc > 3) return daemonMode(argv[2], argv[3]);
  return 2;
}
