#include "supervisor/instance/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "config/config.h"
#include "core/format.h"
#include "core/tasks.h"
#include "core/thread.h"
#include "sys/errors.h"
#include "log/log.h"
#include "provider/env/env.h"
#include "sys/errors.h"

namespace orv::supervisor::instance {

namespace {

std::string prefix(const char* level, const std::string& name, std::uint64_t host) {
  return core::Sprintf("[%s] pid[%d] %s(%d): ", level, ::getpid(), name, host);
}

// "YYYY/MM/DD hh:mm:ss " in local time, as the log's own lines start.
std::string dateTime() {
  auto secs = static_cast<std::time_t>(core::clock::Unix(core::clock::Now()));
  struct tm tm;
  localtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
  return text;
}

// The newline is added only when msg has none. back() needs a non-empty line, which the callers'
// prefixes guarantee.
void writeLine(const std::string& prefix, const std::string& msg) {
  auto sink = log::GetSink();
  std::string line;
  if (sink->DateTime()) line = dateTime();
  line += prefix;
  line += msg;
  if (line.back() != '\n') line += '\n';
  sink->WriteLine(line);
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty field,
// so run() has to skip them.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // find() matches an empty string at every position, so the loop below would not end.
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement that contains the searched name
  // is not replaced again.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A start that failed for want of processes, threads or memory (fork, clone, a thread).
bool outOfResources(const core::Error& err) {
  if (core::As<core::ThreadError>(err)) return true;
  const int e = sys::ErrnoOf(err);
  return e == EAGAIN || e == ENOMEM;
}

}  // namespace

std::string logEvent(std::uint64_t host, const std::string& type, const std::string& level, const std::string& message) {
  log::Debugf("event %q (%s) for host %d not sent: %s", type, level, host, message);
  return "";
}

// "/run/locks//" with "a" and 42 gives "/run/locks/a_42". A lone "/" survives the trimming and is
// handled apart to avoid "//a_42"; an empty directory gives a path relative to the working
// directory.
std::string LockFilePath(const std::string& lockDir, const std::string& name, std::uint64_t hostID) {
  std::string dir = lockDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string base = core::Sprintf("%s_%d", name, hostID);
  if (dir.empty()) return base;
  if (dir == "/") return "/" + base;
  return dir + "/" + base;
}

core::Result<std::string> HeldLockFile(int pid) {
  const std::string fd = core::Sprintf("/proc/%d/fd/3", pid);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(fd.c_str(), target, sizeof target);
  if (n < 0) return {"", sys::PathError("readlink", fd, errno)};
  return {std::string(target, static_cast<std::size_t>(n)), {}};
}

instance::instance(std::string name, std::uint64_t hostID, program::ProgramPtr prg, process::ProcessPtr proc,
                   ConfigPtr cfg)
    : name_(std::move(name)),
      host_(hostID),
      infoPrefix_(prefix("INFO", name_, hostID)),
      debugPrefix_(prefix("DEBUG", name_, hostID)),
      cfg_(std::move(cfg)),
      prg_(std::move(prg)),
      lockPath_(LockFilePath(cfg_->LockDir(), name_, hostID)),
      proc_(std::move(proc)) {
  std::lock_guard<std::mutex> l(mu_);
  publishLocked();
}

instance::~instance() {
  if (manager_.joinable()) {
    // The manager holds a reference while it runs: when it drops the last one, the destructor
    // runs on the manager's own thread as it ends, which hands itself over to be joined.
    if (manager_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable calls
      // std::terminate.
      core::Orphans().Adopt(std::move(manager_));
    } else {
      manager_.join();
    }
  }
}

// Instances have to be owned by a shared_ptr, because Manage() calls shared_from_this().
std::shared_ptr<instance> newInstance(const std::string& name, std::uint64_t hostID, program::ProgramPtr prg,
                                      process::ProcessPtr proc, ConfigPtr cfg) {
  return std::make_shared<instance>(name, hostID, std::move(prg), std::move(proc), std::move(cfg));
}

void instance::info(const std::string& msg) const {
  if (log::GetLevel() >= log::INFO) writeLine(infoPrefix_, msg);
}

void instance::debug(const std::string& msg) const {
  if (log::GetLevel() >= log::DEBUG) writeLine(debugPrefix_, msg);
}

bool instance::Managed() {
  std::lock_guard<std::mutex> l(mu_);
  return managed_;
}

core::Result<int> instance::Pid() {
  std::lock_guard<std::mutex> l(mu_);
  if (!managed_ || !proc_) return {0, ErrUnmanaged};
  return {proc_->Pid(), {}};
}

core::Error instance::Signal(int pid, int sig) {
  process::ProcessPtr p;
  {
    // The published handle: the manager may hold mu_ for seconds while an agent dies.
    std::lock_guard<std::mutex> l(snapMu_);
    if (snap_.managed) p = snapProc_;
  }
  if (!p) return ErrUnmanaged;
  if (p->Pid() != pid) return sys::Errno(ESRCH);
  return p->Signal(sig);
}

void instance::Manage() {
  std::lock_guard<std::mutex> l(mu_);
  managed_ = true;
  publishLocked();
  if (restartPending_) {
    log::Debugf("restart requested for %s(%d)", name_, host_);
    if (proc_) {
      proc_->Kill();
      killedForRestart_ = true;
    }
    restartPending_ = false;
  }
  if (!managerRunning_) {
    // A previous task has already given up the mutex for good; it is only returning.
    if (manager_.joinable()) manager_.join();
    // "os-metrics:1" for orv-os-metrics of host 1 (the kernel keeps 15 bytes).
    std::string shown = name_;
    if (shown.rfind("orv-", 0) == 0) shown.erase(0, 4);
    auto done = core::Signal::New();
    // The manager downloads and checks releases (Run), hence a stack for the network.
    auto [t, err] = core::StartThread(shown + ":" + std::to_string(host_), core::StackNet,
                                      [self = shared_from_this(), done] { self->manage(done); });
    if (err) {
      // Managed but without a manager: NeedsManager() says so, and the supervisor tries again
      // (and says so for all of them at once); an ERROR for the first failure in a row.
      log::Writef(managerFailed_ ? log::DEBUG : log::ERROR, "%s(%d): manager not started: %s", name_, host_, err);
      managerFailed_ = true;
      return;
    }
    managerFailed_ = false;
    managerRunning_ = true;
    managerDone_ = done;
    manager_ = std::move(t);
  }
}

bool instance::NeedsManager() {
  std::lock_guard<std::mutex> l(mu_);
  return managed_ && !managerRunning_;
}

void instance::Unmanage() {
  std::lock_guard<std::mutex> l(mu_);
  managed_ = false;
  publishLocked();
}

core::Signal instance::Kill() {
  std::lock_guard<std::mutex> l(mu_);
  managed_ = false;
  publishLocked();
  if (!proc_) return {};
  log::Printf("stop requested for %s(%d)", name_, host_);
  return proc_->Kill();
}

void instance::Restart() {
  const auto requested = core::clock::Monotonic();
  std::lock_guard<std::mutex> l(mu_);
  if (!proc_) return;
  if (!managed_) {
    restartPending_ = true;
    log::Debugf("restart scheduled for %s(%d)", name_, host_);
    return;
  }
  if (lastStart_ && requested < *lastStart_) {
    log::Debugf("restart request for %s(%d) already honored", name_, host_);
    return;
  }
  log::Debugf("restart requested for %s(%d)", name_, host_);
  proc_->Kill();
  killedForRestart_ = true;
}

void instance::SetRunningSum(std::string sum) {
  std::lock_guard<std::mutex> l(mu_);
  procSum_ = std::move(sum);
}

State instance::Status() {
  std::lock_guard<std::mutex> l(snapMu_);
  return snap_;
}

void instance::publishLocked() {
  State st;
  st.managed = managed_;
  if (proc_) {
    st.pid = proc_->Pid();
    st.runningSince = procStart_;
    st.sum = procSum_;
  }
  st.restartsInARow = quick_;
  st.lastExit = lastExit_;
  st.lastExitAt = lastExitAt_;
  std::lock_guard<std::mutex> l(snapMu_);
  snap_ = std::move(st);
  snapProc_ = proc_;
}

bool instance::WaitManagerDone(core::Duration limit) {
  core::Signal done;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!managerRunning_) return true;
    // The signal is copied under mu_ but awaited without it, since the manager needs mu_ to
    // finish.
    done = managerDone_;
  }
  return done.WaitFor(limit);
}

// Passed to Lock() by lock(), which must therefore not hold mu_. Setting killedForRestart_ makes
// manage() start the replacement without a pause.
core::Error instance::lockFileChanged() {
  std::lock_guard<std::mutex> l(mu_);
  if (!managed_) return ErrUnmanaged;
  if (proc_) {
    proc_->Kill();
    killedForRestart_ = true;
  }
  return {};
}

core::Error instance::lockWatching(const file::FilePtr& f) {
  const std::uint64_t poll = cfg_->LockPollInterval();
  if (poll == 0) return f->Lock(nullptr, 0);
  return f->Lock([this] { return lockFileChanged(); }, static_cast<int>(std::min<std::uint64_t>(poll, INT_MAX)));
}

core::Result<file::FilePtr> instance::lock() {
  // The lock directory must be the agent's own, and the lock file is never reached through a
  // link: whoever could plant one could make the agent create files elsewhere or hold its locks.
  if (auto err = file::checkPrivateDir("lock", file::Dir(lockPath_), true)) return {nullptr, err};
  auto [f, err] = file::openFile(lockPath_, O_RDONLY | O_CREAT | O_NOFOLLOW, 0400, 0700);
  if (err) return {nullptr, err};
  if (auto lerr = lockWatching(f)) {
    (void)f->Close();  // lerr says what went wrong
    return {nullptr, lerr};
  }
  return {f, {}};
}

void instance::waitLockElsewhere() {
  process::ProcessPtr p;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!managed_ || !proc_) return;
    p = proc_;
  }
  auto [held, err] = heldLockFile(p->Pid());
  if (err || file::Base(held) != file::Base(lockPath_) || file::Dir(held) == file::Dir(lockPath_)) return;
  // Only a lock file of this instance in a directory of the agent's own counts: one that another
  // user could hold would let that user keep the agent from being restarted. A lock file that
  // was removed reads "NAME_HOSTID (deleted)" and does not count either: its agent is restarted.
  if (file::checkPrivateDir("lock", file::Dir(held), false)) return;
  auto [other, serr] = file::statFile(held);
  if (serr || !other.mode.IsRegular()) return;
  if (auto [own, oerr] = file::statFile(lockPath_); !oerr && own.dev == other.dev && own.ino == other.ino) return;
  auto [f, ferr] = file::openFile(held, O_RDONLY | O_NOFOLLOW, 0, 0);
  if (ferr) return;
  info(core::Sprintf("process %d holds its lock file %q outside %q: waiting for it there", p->Pid(), held,
                     file::Dir(lockPath_)));
  if (auto lerr = lockWatching(f)) debug(core::Sprintf("waiting on lock file %q: %s", held, lerr));
  (void)f->Close();  // the next agent locks its file in LockDir
}

bool instance::endIfUnmanaged() {
  std::lock_guard<std::mutex> l(mu_);
  if (managed_) return false;
  managerRunning_ = false;
  return true;
}

void instance::manage(core::Signal done) {
  debug("instance manager started");
  {
    // Each manager counts its own quick restarts.
    std::lock_guard<std::mutex> l(mu_);
    quick_ = 0;
    publishLocked();
  }
  std::string exitText = "unknown";  // how the last process ended
  waitLockElsewhere();
  for (;;) {
    debug(core::Sprintf("trying to lock file %q", lockPath_));
    auto locked = lock();
    const file::FilePtr f = locked.first;
    const core::Error err = locked.second;
    if (err) {
      core::Duration pause = core::Duration::zero();
      if (err == file::ErrFileChanged) {
        info(core::Sprintf("change detected on lock file %q", lockPath_));
      } else {
        info(core::Sprintf("error waiting on lock file %q: %s", lockPath_, err));
        pause = std::chrono::seconds(1);
      }
      if (endIfUnmanaged()) break;
      core::clock::Sleep(pause);
      continue;
    }
    debug(core::Sprintf("acquired lock file %q", lockPath_));

    std::unique_lock<std::mutex> l(mu_);
    auto end = [&] {
      managerRunning_ = false;
      l.unlock();
      (void)f->Close();  // the descriptor goes, and the lock with it, even when close reports an error
    };
    if (!managed_) {
      end();
      break;
    }
    if (proc_) {
      // It released the lock, so it is gone or going: reap it.
      auto p = proc_;
      p->Reap(EndGrace).Wait();
      auto [state, werr] = p->Wait();
      exitText = (!werr && state) ? state->String() : "unknown";
      info(core::Sprintf("process %d has finished: %s", p->Pid(), exitText));
      proc_ = nullptr;
      procStart_ = {};
      procSum_.clear();
      lastExit_ = exitText;
      lastExitAt_ = core::clock::Now();
      publishLocked();
    }

    const auto now = core::clock::Monotonic();
    if (killedForRestart_) {
      // A restart asked for (an update, a command, a replaced lock file) is no crash: at once,
      // and the count of quick restarts stays as it was.
      killedForRestart_ = false;
    } else if (!lastStart_ || now - *lastStart_ >= LivedLong) {
      quick_ = 0;
    } else {
      if (quick_ != 0 && quick_ % RestartLoopEvery == 0) {
        sendEvent(host_, "Restart Loop", "warn", name_ + " repeatedly exited on its own: " + exitText);
      }
      const auto table = restartBackoff.Get();
      core::Duration pause = core::Duration::zero();
      if (!table.empty()) pause = table[std::min<std::size_t>(static_cast<std::size_t>(quick_), table.size() - 1)];
      bool stopped = false;
      while (pause > core::Duration::zero()) {
        const auto slice = std::min(pause, BackoffSlice);
        l.unlock();
        core::clock::Sleep(slice);
        l.lock();
        pause -= slice;
        if (!managed_) {
          stopped = true;
          break;
        }
      }
      if (stopped) {
        end();
        break;
      }
      quick_++;
    }

    publishLocked();  // the count of quick restarts, before the start shows
    lastStart_ = core::clock::Monotonic();
    auto [p, rerr] = run(f);
    if (rerr) {
      info(core::Sprintf("error starting process: %s", rerr));
      proc_ = nullptr;
      if (outOfResources(rerr)) {
        // The host, the unit or the cgroup is out of processes: this manager gives its own
        // thread back and the supervisor starts a new one later (NeedsManager), with its pause.
        log::Writef(agentFailed_ ? log::DEBUG : log::ERROR, "%s(%d): agent not started: %s", name_, host_, rerr);
        agentFailed_ = true;
        publishLocked();
        end();
        break;
      }
    } else {
      info(core::Sprintf("started new process %d", p->Pid()));
      agentFailed_ = false;
      proc_ = p;
      procStart_ = core::clock::Now();
      procSum_ = prg_->Sum();  // Run started the installed release only after checking it is this
    }
    publishLocked();
    l.unlock();
    // The agent keeps the lock through its inherited descriptor.
    (void)f->Close();
  }
  debug("instance manager finished");
  done.Close();
}

core::Result<process::ProcessPtr> instance::run(const file::FilePtr& lockFile) {
  std::vector<std::string> args{core::Sprintf("--host-id=%d", host_)};
  const std::string list = cfg_->ConfigFiles();
  if (list != config::kConfigFiles) {
    std::vector<std::string> kept;
    // The replacement covers the whole list, directories included: with AppName "orv-keeper",
    // "/etc/orv-keeper.conf" becomes "/etc/orv-sample-agent.conf" for that agent.
    for (const auto& path : split(replaceAll(list, cfg_->AppName(), name_), ',')) {
      if (path.empty()) continue;
      if (auto [_, err] = file::statFile(path); !err) kept.push_back(path);
    }
    // When none of the listed files can be found, the option is left out rather than passed empty.
    if (!kept.empty()) {
      std::string joined;
      for (const auto& k : kept) joined += (joined.empty() ? "" : ",") + k;
      args.push_back("--config-file=" + joined);
    }
  }
  auto environ = provider::env::readOs();
  environ->Set("ORV_LOCK_DIR", cfg_->LockDir());
  environ->Set("ORV_LOG_DIR", cfg_->LogDir());
  return prg_->Run(args, environ, lockFile);
}

}  // namespace orv::supervisor::instance
