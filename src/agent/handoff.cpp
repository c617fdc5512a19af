// The hand-off to a new version of the agent. The running agent (the parent) starts the new
// executable with the lock file, its standard streams and two pipes; the new process (the child)
// proves it can start, reach the service and find its OS host, then reports its checksums and
// version; the parent checks them, names the child in the pid file and exits. With
// forbid-restarts the parent replaces its own image instead, after an optional test start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ctime>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/internal.h"
#include "agent/report.h"
#include "checksum/checksum.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/tasks.h"
#include "core/thread.h"
#include "log/log.h"
#include "provider/env/env.h"
#include "supervisor/program/initlog.h"
#include "sys/notify.h"
#include "sys/process.h"

namespace orv::agent {

namespace file = provider::file;
namespace ps = provider::ps;
namespace env = provider::env;
namespace program = supervisor::program;

namespace {

constexpr std::size_t kMaxStreamLine = 64 * 1024;

void setCloexec(int fd) { (void)::fcntl(fd, F_SETFD, FD_CLOEXEC); }

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

file::FilePtr dupFile(const file::FilePtr& f) {
  if (!f || f->OsFile() < 0) return nullptr;
  int fd = ::fcntl(f->OsFile(), F_DUPFD_CLOEXEC, 10);
  if (fd < 0) return nullptr;
  return file::newFile(fd, f->Name());
}

void closeAll(std::initializer_list<file::FilePtr*> files) {
  for (auto* f : files) {
    if (*f) {
      (void)(*f)->Close();
      f->reset();
    }
  }
}

// "YYYY/MM/DD hh:mm:ss " in local time, as the logger writes it.
std::string dateTime() {
  auto now = core::clock::Now();
  auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  struct tm tm;
  localtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
  return text;
}

// Reads the child's pipe until data, its end, or a forced close (a byte on, or the end of, the
// wake pipe). Once the child itself has ended (its pidfd, when there is one, turns readable) the
// pipe ends with what is in it: a process the child left behind may hold its write end.
class wakeableReader : public file::Reader {
 public:
  wakeableReader(file::FilePtr f, int wakeFd, int childEnd) : f_(std::move(f)), wake_(wakeFd), childEnd_(childEnd) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      pollfd p[3] = {{f_->OsFile(), POLLIN, 0}, {wake_, POLLIN, 0}, {childEnd_, POLLIN, 0}};
      int r = ::poll(p, childEnd_ >= 0 ? 3 : 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return {0, core::Errorf("poll %s: %s", f_->Name(), std::strerror(errno))};
      if (p[1].revents != 0) return {0, core::Errorf("read %s: file already closed", f_->Name())};
      if (p[0].revents != 0) return f_->Read(buf, n);
      if (childEnd_ >= 0 && p[2].revents != 0) return {0, file::ErrEOF};
    }
  }

 private:
  file::FilePtr f_;
  int wake_;
  int childEnd_;
};

// SIGKILL to the process group the child leads: whatever it started, also after it ended. Only
// while the child is not reaped, so that its pid, and the group's, is still its own.
void killGroup(const ps::Process& child) {
  if (::kill(-child.Pid(), SIGKILL) != 0 && errno != ESRCH) {
    log::Warnf("failed to kill process group %d: %s", child.Pid(), std::strerror(errno));
  }
}

// What the watchdog, the kill action and the reading path share.
struct syncState {
  std::mutex mu;
  bool killed = false;
  core::Error decided;
  core::Signal readDone = core::Signal::New();
  int wake[2] = {-1, -1};
  int childEnd = -1;  // pidfd of the child

  ~syncState() {
    for (int fd : {wake[0], wake[1], childEnd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void decide(core::Error e) {
    std::lock_guard<std::mutex> l(mu);
    decided = std::move(e);
  }
  core::Error decision() {
    std::lock_guard<std::mutex> l(mu);
    return decided;
  }
  bool hasKilled() {
    std::lock_guard<std::mutex> l(mu);
    return killed;
  }
};

}  // namespace

// ---- shared -------------------------------------------------------------------------------------

std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string parentVarValue() {
  std::string head = core::Sprintf("parent:%d", ::getpid());
  return head + ",sum:" + checksum::MD5Hex(head);
}

// ---- the new process's side ---------------------------------------------------------------------

std::pair<bool, bool> startedBySupervisor() {
  const std::string v = env::lookupEnv(kParentVar).value_or("");
  const std::pair<bool, bool> no{false, false};
  if (v.empty()) return no;
  constexpr std::string_view head = "parent:";
  constexpr std::string_view mid = ",sum:";
  if (v.compare(0, head.size(), head) != 0) return no;
  const char* begin = v.data() + head.size();
  const char* end = v.data() + v.size();
  long long pid = 0;
  auto [p, ec] = std::from_chars(begin + (begin < end && *begin == '+' ? 1 : 0), end, pid);
  if (ec != std::errc()) return no;
  std::string_view rest(p, static_cast<std::size_t>(end - p));
  if (rest.compare(0, mid.size(), mid) != 0) return no;
  rest.remove_prefix(mid.size());
  std::string sum(rest.substr(0, rest.find_first_of(" \t\r\n")));
  if (sum.empty()) return no;
  if (pid != ::getppid() && pid != ::getpid()) return no;
  if (checksum::MD5Hex(v.substr(0, v.rfind(','))) != sum) return no;
  return {true, pid == ::getpid()};
}

file::FilePtr lockFromParent() {
  auto o = Opts();
  setCloexec(3);
  return file::newFromFd(3, core::Sprintf("%s/%s", o->LockDir(), o->AppName()));
}

std::pair<file::FilePtr, file::FilePtr> streamsFromParent() {
  setCloexec(4);
  setCloexec(5);
  return {file::newFromFd(4, "stdout"), file::newFromFd(5, "stderr")};
}

void syncWithParent() {
  auto o = Opts();
  const int out = o->Foreground() ? 4 : 6;
  setCloexec(out);
  setCloexec(out + 1);
  auto toParent = file::newFromFd(out, "|0");
  auto fromParent = file::newFromFd(out + 1, "|1");

  auto [self, err] = ps::findProcess(::getpid());
  if (err) {
    log::Warnf("syncWithParent child unable to find itself; exiting");
    exitNow(1);
  }
  programSpec spec;
  spec.Version = o->Version();
  if (auto [d, e] = self->Sum(*checksum::NewMD5()); !e) spec.Sum = checksum::Hex(d);
  if (auto [d, e] = self->Sum(*checksum::NewSHA256()); !e) spec.SumSha256 = checksum::Hex(d);

  // The previous version started this process in a group of its own, to end all of it should
  // the hand-off fail. Back in the previous version's group, which the terminal or the service
  // manager knows, from the report on; what this process starts from now on goes there too.
  if (pid_t group = ::getpgid(::getppid()); group > 0 && group != ::getpgrp()) (void)::setpgid(0, group);

  log::Debugf("syncWithParent sending OK");
  reportWriter w(*toParent);
  if (auto werr = w.Write(spec)) {
    log::Warnf("syncWithParent error encoding message: %s; exiting", werr);
    exitNow(1);
  }
  log::Debugf("syncWithParent awaiting parent response");
  char buf[512];
  for (;;) {
    auto [n, rerr] = fromParent->Read(buf, sizeof buf);
    if (rerr == file::ErrEOF || (!rerr && n == 0)) break;
    if (rerr) {
      log::Warnf("syncWithParent wait failed: %s; exiting", rerr);
      exitNow(1);
    }
  }
  (void)toParent->Close();
  (void)fromParent->Close();
  log::Debugf("syncWithParent success");
}

// ---- the running agent's side -------------------------------------------------------------------

// The copiers of the children's output: each ends with its stream (the child's end of the pipe
// closes when the child exits), finished ones are joined as new ones start.
static core::TaskGroup& streamCopiers() {
  static core::TaskGroup tasks;
  return tasks;
}

streamBound::streamBound(core::Duration limit)
    : deadline(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

streamBound::~streamBound() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void streamBound::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

namespace {
// The most a copier reads once stopped.
constexpr std::size_t kDrainAfterStop = 64 * 1024;

// One read of the copier: data, or the end of the stream; with a bound, its stop (after what is
// readable at once) or its deadline also count as the end.
core::Result<std::size_t> boundedRead(file::File& f, char* buf, std::size_t n, streamBound* bound, bool& stopped,
                                      std::size_t& drained) {
  if (!bound) return f.Read(buf, n);
  for (;;) {
    if (stopped && drained >= kDrainAfterStop) return {0, file::ErrEOF};
    int ms = 0;
    if (!stopped) {
      const auto left = bound->deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return {0, file::ErrEOF};
      ms = static_cast<int>(
          std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1000 * 1000));
    }
    pollfd p[2] = {{f.OsFile(), POLLIN, 0}, {bound->fd(), POLLIN, 0}};
    int r = ::poll(p, bound->fd() >= 0 ? 2 : 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {0, core::Errorf("poll %s: %s", f.Name(), std::strerror(errno))};
    if (p[0].revents != 0) {
      if (!stopped) return f.Read(buf, n);
      auto got = f.Read(buf, std::min(n, kDrainAfterStop - drained));
      drained += got.first;
      return got;
    }
    if (stopped) return {0, file::ErrEOF};  // nothing more readable at once
    if (p[1].revents != 0) stopped = true;
  }
}
}  // namespace

void writeStream(file::FilePtr reader, int pid, const std::string& name, std::shared_ptr<streamBound> bound) {
  auto err = streamCopiers().Go([reader = std::move(reader), pid, name, bound = std::move(bound)] {
    const std::string head = core::Sprintf("[%s] pid[%d] (%s)  ", log::LevelName(log::WARN), pid, name);
    auto emit = [&](std::string_view text) {
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      auto sink = log::GetSink();
      std::string line = sink->DateTime() ? dateTime() : std::string();
      line += head;
      line += text;
      line += '\n';
      sink->WriteLine(line);
    };
    std::string pending;
    bool failed = false;  // after a failure the rest is only drained, so the child never blocks
    char buf[4096];
    bool stopped = false;
    std::size_t drained = 0;
    for (;;) {
      auto [n, err] = boundedRead(*reader, buf, sizeof buf, bound.get(), stopped, drained);
      if (!failed) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < n; i++) {
          if (buf[i] != '\n') continue;
          pending.append(buf + start, i - start);
          start = i + 1;
          if (pending.size() > kMaxStreamLine) break;
          emit(pending);
          pending.clear();
        }
        if (pending.size() <= kMaxStreamLine) pending.append(buf + start, n - start);
        if (pending.size() > kMaxStreamLine) {
          log::Warnf("error reading %s stream: %s", name, "token too long");
          failed = true;
          pending.clear();
        }
      }
      if (err == file::ErrEOF || (!err && n == 0)) break;
      if (err) {
        if (!failed) log::Warnf("error reading %s stream: %s", name, err);
        break;
      }
    }
    if (!failed && !pending.empty()) emit(pending);
    (void)reader->Close();
  }, "child-output", core::StackMedium);
  if (err) log::Warnf("output of %s pid %d not logged: %s", name, pid, err);
}

core::Error syncWithChild(const ps::ProcessPtr& child, const std::string& sum, const std::string& version,
                          const handoffPipes& pipes, bool healthCheckOnly) {
  // A child that is not going to be checked must not run on beside this agent.
  auto drop = [&child](core::Error err) {
    killGroup(*child);
    (void)child->Kill(SIGKILL);
    (void)child->Wait();
    return err;
  };
  if (version.empty()) return drop(core::Error::New("syncWithChild called with blank version"));
  if (sum.empty()) return drop(core::Error::New("syncWithChild called with blank sum"));
  const core::Duration wait = Opts()->RestartWaitInterval();

  auto st = std::make_shared<syncState>();
  if (::pipe2(st->wake, O_CLOEXEC) != 0) return drop(core::Errorf("can't create wake pipe: %s", std::strerror(errno)));
  st->childEnd = ps::pidfdOpen(child->Pid());  // not reaped yet: it names the child

  // The kill action: runs at most once, from the watchdog or on the way out of the reading path.
  auto kill = [st, child, wait] {
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->killed) return;
      st->killed = true;
    }
    killGroup(*child);
    (void)child->Kill(SIGKILL);
    auto [state, werr] = child->Wait();
    if (!werr) log::Warnf("child process exited with %s (err = %v)", state->String(), st->decision());
    auto timer = core::clock::NewTimer(wait);
    bool done = false;
    core::Select().On(st->readDone, [&] { done = true; }).Recv(timer->C(), [](auto) {}).Wait();
    timer->Stop();
    if (!done) {
      log::Warnf("forcing close of child fd");
      (void)::close(st->wake[1]);
      st->wake[1] = -1;
    }
  };

  auto stopWatchdog = core::Signal::New();
  auto [watchdog, werr] = core::StartThread("handoff-watch", core::StackSmall, [&] {
    auto timer = core::clock::NewTimer(wait);
    bool fired = false;
    core::Select().On(stopWatchdog, [] {}).Recv(timer->C(), [&](auto) { fired = true; }).Wait();
    timer->Stop();
    if (fired) kill();
  });
  if (werr) {
    // Nothing would end a wait for a silent child: the hand-off fails now.
    log::Writef(log::ERROR, "hand-off: %s", werr);
    kill();
  }

  programSpec spec;
  wakeableReader in(pipes.fromChild, st->wake[0], st->childEnd);
  reportReader reader(in);
  core::Error readErr = reader.Read(&spec);
  st->readDone.Close();
  stopWatchdog.Close();
  watchdog.join();

  core::Error result;
  if (st->hasKilled()) {
    result = core::Errorf("child didn't show up in %s", wait);
  } else if (readErr == file::ErrEOF) {
    result = core::Error::New("agent hasn't reported back");
  } else if (readErr) {
    result = core::Errorf("error decoding message: %s", readErr);
  } else if (spec.SumSha256 != sum) {
    bool olderChildOK = false;
    if (spec.SumSha256.empty() && !spec.Sum.empty()) {
      auto [d, err] = child->Sum(*checksum::NewSHA256());
      olderChildOK = !err && checksum::Hex(d) == sum;
    }
    if (!olderChildOK) result = core::Errorf("wrong signature: %s,%s expected: %s", spec.SumSha256, spec.Sum, sum);
  }
  if (!result && spec.Version != version) {
    result = core::Errorf("wrong version: %s expected: %s", spec.Version, version);
  }
  if (!result && healthCheckOnly) {
    log::Printf("health check completed successfully");
    kill();
    return {};
  }
  if (!result) {
    if (auto err = writeCustomPidfile(child->Pid())) {
      result = core::Errorf("cannot write pidfile for %d: %s", child->Pid(), err);
      st->decide(result);
      kill();
      (void)writePidfile();
      return result;
    }
    log::Printf("successful handoff to pid %d, exiting", child->Pid());
    exitNow(0);
  }
  st->decide(result);
  kill();
  return result;
}

core::Error newSuper(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& envList, const std::string& sum, const std::string& version,
                     bool healthCheckOnly, bool detached) {
  file::FilePtr c2pR, c2pW, p2cR, p2cW, outR, outW, errR, errW;
  struct closer {
    std::vector<file::FilePtr*> files;
    ~closer() {
      for (auto* f : files) closeAll({f});
    }
  } cleanup{{&c2pR, &c2pW, &p2cR, &p2cW, &outR, &outW, &errR, &errW}};

  core::Error err;
  std::tie(c2pR, c2pW, err) = file::pipe();
  if (err) return core::Errorf("can't create child->parent pipe: %s", err);
  std::tie(p2cR, p2cW, err) = file::pipe();
  if (err) return core::Errorf("can't create parent->child pipe: %s", err);
  if (detached) {
    std::tie(outR, outW, err) = file::pipe();
    if (err) return core::Errorf("can't create stdout pipe: %s", err);
    std::tie(errR, errW, err) = file::pipe();
    if (err) return core::Errorf("can't create stderr pipe: %s", err);
  }

  ps::ProcAttr attr;
  attr.Env = env::read(envList);
  const auto& lock = detail::lockFile();
  if (detached) {
    attr.Files = {provider::file::Stdin(), outW, errW, lock, outR, errR, c2pW, p2cR};
  } else {
    attr.Files = {provider::file::Stdin(), provider::file::Stdout(), provider::file::Stderr(), lock, c2pW, p2cR};
  }
  // The new process reads on what the agents write to their standard error.
  std::vector<program::Initlog> initlogs;
  for (auto& l : program::DupInitlogs()) {
    auto f = file::newFile(l.fd, "initlog");
    initlogs.push_back({static_cast<int>(attr.Files.size()), l.tag});
    attr.Files.push_back(std::move(f));
  }
  attr.Env->Set(program::kInitlogVar, program::EncodeInitlogs(initlogs));
  attr.NewGroup = true;  // a failed hand-off ends everything the child started
  auto [child, serr] = ps::startProcess(path, args, attr);
  // The child has its own copies of the initlog descriptors: a failed close of ours changes nothing.
  for (std::size_t i = attr.Files.size() - initlogs.size(); i < attr.Files.size(); i++) (void)attr.Files[i]->Close();
  if (serr) return core::Errorf("failed to create new supervisor: %s", serr);
  log::Printf("spawned new supervisor with pid %d", child->Pid());

  // The copiers end with the hand-off: on its failure, or at the longest it can take (the wait
  // for the report and the wait for the reading to end).
  auto bound = std::make_shared<streamBound>(2 * Opts()->RestartWaitInterval());
  if (detached && log::GetLevel() >= log::WARN) {
    // The copiers read descriptors of their own: the ones here are closed when this returns.
    if (auto f = dupFile(outR)) writeStream(f, child->Pid(), "stdout", bound);
    if (auto f = dupFile(errR)) writeStream(f, child->Pid(), "stderr", bound);
  }
  closeAll({&c2pW, &p2cR, &outW, &errW});

  auto result = syncWithChild(child, sum, version, handoffPipes{c2pR, p2cW}, healthCheckOnly);
  bound->Stop();
  return result;
}

namespace {

// While the process image is being replaced, the kernel refuses new threads: a task that starts
// one at that moment gets an exception it does not catch, and the default terminate handler
// would abort the process in the middle of the exec. Such a thread waits instead; the exec ends
// it. Should the exec fail, the failure goes on to the previous handler as before.
std::atomic<bool> execInProgress{false};
std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void terminateDuringExec() {
  while (execInProgress.load()) ::usleep(1000);
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

core::Error execInPlace(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::vector<int>& fds) {
  static std::once_flag installed;
  std::call_once(installed, [] { previousTerminate = std::set_terminate(terminateDuringExec); });
  execInProgress.store(true);
  auto err = ps::exec(path, args, env, fds);
  execInProgress.store(false);
  return err;
}

}  // namespace

core::Error restart(const std::string& path, const std::string& sum, const std::string& version, bool forbid,
                    bool health) {
  auto o = Opts();
  log::Printf("restarting to version %s (%s)", version, sum);
  if (sys::notify::Enabled() && (!forbid || !health)) {
    // A process that this one starts would never be the service manager's own child: it
    // would follow it (MAINPID=) without seeing it end, and a stop would SIGKILL it at once
    // instead of letting it stop its agents. So the new executable is test-started and then
    // replaces this process in place, under the same pid.
    log::Printf("under the service manager: the new executable replaces this process after a test start");
    forbid = true;
    health = true;
  }

  auto environ = env::readOs();
  environ->SetMultiple({{kParentVar, parentVarValue()},
                        {kForegroundVar, o->Foreground() ? "true" : "false"},
                        {kLockDirVar, o->LockDir()}});
  // The service manager's socket and watchdog, which this process keeps out of its environment.
  for (const auto& [name, value] : sys::notify::HandoffEnv()) environ->Set(name, value);
  std::vector<std::string> args{baseName(path)};
  const auto& own = sys::Args();
  for (std::size_t i = 1; i < own.size(); i++) args.push_back(own[i]);

  if (!forbid || health) {
    if (auto err = newSuper(path, args, environ->List(), sum, version, forbid, !o->Foreground())) return err;
  }

  std::vector<int> fds{0, 1, 2, 3};
  if (!o->Foreground()) {
    for (int fd : {4, 5}) {
      if (isOpen(fd)) fds.push_back(fd);
    }
  }
  // The new image reads on what the agents write to their standard error.
  auto initlogs = program::DupInitlogs();
  for (const auto& l : initlogs) fds.push_back(l.fd);
  environ->Set(program::kInitlogVar, program::EncodeInitlogs(initlogs));
  // The new image is a new start of the agent: it limits itself again, from the full set.
  detail::restoreProcessorSet();
  auto err = execInPlace(path, args, environ->List(), fds);
  limitToOneProcessor();
  for (const auto& l : initlogs) ::close(l.fd);
  return err;
}

}  // namespace orv::agent
