#include "supervisor/process/process.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.h"
#include "core/format.h"
#include "core/loop.h"
#include "core/tasks.h"
#include "log/log.h"
#include "sys/errors.h"

namespace orv::supervisor::process {
namespace {

std::string callerStack() {
  void* frames[32];
  int n = ::backtrace(frames, 32);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; i++) {  // frame 0 is this function
    out += "\n\t";
    out += symbols ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

// SIGKILL for a process that outlived the kill delay.
void sendSigkill(ps::Process& p) {
  const int pid = p.Pid();
  log::Debugf("process %d still alive; sending SIGKILL", pid);
  if (auto err = p.Kill(SIGKILL)) {
    if (sys::ErrnoOf(err) == ESRCH) {
      log::Debugf("(kill) process %d not found", pid);
    } else {
      log::Warnf("(kill) failed to kill process %d: %s", pid, err);
    }
  } else {
    log::Debugf("(kill) process %d was killed", pid);
  }
}

// Reaps a child and tells how it ended; nothing to reap (ECHILD) goes unsaid. `term`: the process
// could not be sent SIGTERM.
void reap(ps::Process& p, bool term) {
  const int pid = p.Pid();
  auto [state, err] = p.Wait();
  if (err) {
    if (sys::ErrnoOf(err) == ECHILD) return;
    if (term) {
      log::Warnf("(term) wait failed for process %d: %s", pid, err);
    } else {
      log::Warnf("wait failed for process %d: %s", pid, err);
    }
    return;
  }
  if (term) {
    log::Debugf("(term) process %d exited with %s", pid, state ? state->String() : "");
  } else {
    log::Debugf("process %d exited with %s", pid, state ? state->String() : "");
  }
}

// Sends SIGKILL after delay unless abort closes first; closes killed in every case.
void escalate(ps::Process& p, core::Duration delay, core::Signal abort, core::Signal killed) {
  auto timer = core::clock::NewTimer(delay);
  bool timedOut = false;
  core::Select().On(abort, [] {}).Recv(timer->C(), [&](auto) { timedOut = true; }).Wait();
  timer->Stop();
  if (timedOut) sendSigkill(p);
  killed.Close();
}

// Waits until the process is gone (reaping a child, polling any other), then for the escalator,
// and closes death.
void await(ps::Process& p, bool isChild, core::Duration pollInterval, core::Signal abort, core::Signal killed,
           core::Signal death) {
  const int pid = p.Pid();
  if (isChild) {
    reap(p, false);
  } else {
    log::Debugf("polling process %d", pid);
    auto ticker = core::clock::NewTicker(pollInterval);
    for (;;) {
      bool wasKilled = false;
      core::Select().On(killed, [&] { wasKilled = true; }).Recv(ticker->C(), [](auto) {}).Wait();
      if (wasKilled) {
        log::Debugf("(killed) polling process %d", pid);
        break;
      }
      if (!p.IsAlive()) {
        log::Debugf("(interval) polling process %d", pid);
        break;
      }
    }
    ticker->Stop();
  }
  abort.Close();
  killed.Wait();
  death.Close();
}

// A kill in progress without a thread of its own: the end of the process comes from a pidfd on
// the event loop (a child is reaped there), and SIGKILL from a timer. The two meet here, so the
// death signal closes once the process is gone and the escalation is over, as with the tasks.
class dying : public std::enable_shared_from_this<dying> {
 public:
  dying(ps::ProcessPtr p, bool child, int pidfd, core::Signal death)
      : p_(std::move(p)), child_(child), pid_(p_->Pid()), pidfd_(pidfd), death_(std::move(death)) {}
  ~dying() { ::close(pidfd_); }

  void start(core::Duration delay) {
    if (!child_) log::Debugf("polling process %d", pid_);
    std::lock_guard<std::mutex> l(mu_);
    timer_ = core::clock::AfterFunc(delay, [weak = weak_from_this()](core::clock::Time) {
      if (auto self = weak.lock()) self->escalate();
    });
    // The watch keeps this alive until the process has ended.
    core::loop::Watch(
        pidfd_, POLLIN,
        [self = shared_from_this()](short) {
          self->ended();
          return false;
        },
        "process end");
  }

 private:
  void ended() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (gone_) return;  // a non-child already given up for dead after SIGKILL
    }
    if (child_) {
      reap(*p_, false);
    } else {
      log::Debugf("(interval) polling process %d", pid_);
    }
    std::lock_guard<std::mutex> l(mu_);
    gone_ = true;
    if (!escalated_ && timer_->Stop()) escalated_ = true;
    finishLocked();
  }

  void escalate() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (gone_) {
        escalated_ = true;
        finishLocked();
        return;
      }
    }
    sendSigkill(*p_);
    std::lock_guard<std::mutex> l(mu_);
    escalated_ = true;
    if (!child_ && !gone_) {
      // A process that is not ours counts as gone once SIGKILL is sent.
      log::Debugf("(killed) polling process %d", pid_);
      gone_ = true;
    }
    finishLocked();
  }

  void finishLocked() {
    if (gone_ && escalated_) death_.Close();
  }

  const ps::ProcessPtr p_;
  const bool child_;
  const int pid_;
  const int pidfd_;
  const core::Signal death_;
  std::mutex mu_;
  std::shared_ptr<core::clock::Timer> timer_;
  bool gone_ = false;       // the process has ended (or, not ours, was sent SIGKILL)
  bool escalated_ = false;  // SIGKILL was sent, or will not be
};

}  // namespace

core::TaskGroup& KillTasks() {
  static core::TaskGroup tasks;
  return tasks;
}

process::process(ps::ProcessPtr p, bool child, core::Duration poll, int pidfd)
    : isChild(child), pollInterval(poll), p_(std::move(p)), pidfd_(pidfd) {}

process::~process() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

core::Error process::Signal(ps::Signal sig) {
  if (pidfd_ >= 0) return ps::PidfdSignal(pidfd_, sig);
  return p_->Kill(sig);  // refuses once the provider handle has reaped the child
}

core::Signal process::Kill() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!deathCh_.nil()) return deathCh_;
    deathCh_ = core::Signal::New();
  }
  core::Signal death = deathCh_;
  const int pid = p_->Pid();
  if (log::GetLevel() >= log::DEBUG) log::Debugf("killing process %d (%s) from %s", pid, p_->Name(), log::Trusted{callerStack()});

  // Opened before the signal, so that it names this process even if it ends and is reaped at once
  // (a copy of the handle's own, which names it for sure).
  int pidfd = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : ps::pidfdOpen(pid);
  if (auto err = p_->Kill(SIGTERM)) {
    if (pidfd >= 0) ::close(pidfd);
    if (sys::ErrnoOf(err) == ESRCH) {
      log::Debugf("(term) process %d not found", pid);
    } else {
      log::Warnf("(term) failed to terminate process %d: %s", pid, err);
    }
    if (isChild) reap(*p_, true);
    death.Close();
    return death;
  }

  if (pidfd >= 0) {
    // It holds the provider handle, not this one: dropping the handle never waits for the death
    // of its process.
    std::make_shared<dying>(p_, isChild, pidfd, death)->start(killDelay);
    return death;
  }
  // Without pidfds two tasks wait: one for the end (reaping a child, polling any other), one to
  // escalate. They hold the provider handle too.
  core::Signal abort = core::Signal::New(), killed = core::Signal::New();
  // Without a thread to wait with, the process gets no grace: SIGKILL at once.
  auto now = [&](const core::Error& err) {
    log::Writef(log::ERROR, "process %d: %s; killing it at once", pid, err);
    sendSigkill(*p_);
    if (isChild) reap(*p_, false);
    death.Close();
    return death;
  };
  if (auto err = KillTasks().Go([p = p_, delay = killDelay, abort, killed] { escalate(*p, delay, abort, killed); },
                                "kill", core::StackSmall)) {
    return now(err);
  }
  if (auto err = KillTasks().Go([p = p_, child = isChild, poll = pollInterval, abort, killed,
                                 death] { await(*p, child, poll, abort, killed, death); },
                                "reap", core::StackSmall)) {
    abort.Close();  // the escalator ends without SIGKILL, which follows here
    return now(err);
  }
  return death;
}

core::Signal process::Reap(core::Duration grace) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!deathCh_.nil()) return deathCh_;
  }
  const int pid = p_->Pid();
  int pidfd = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : ps::pidfdOpen(pid);
  bool ended = false;
  if (pidfd >= 0) {
    struct pollfd pfd {pidfd, POLLIN, 0};
    const auto deadline = core::loop::steady::now() + grace;
    for (;;) {
      int left = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::loop::steady::now()).count()));
      int r = ::poll(&pfd, 1, left);
      if (r < 0 && errno == EINTR) continue;
      ended = r > 0;
      break;
    }
    ::close(pidfd);
  } else if (errno == ESRCH && !isChild) {
    ended = true;  // gone, and reaped by its own parent
  }
  if (!ended) return Kill();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!deathCh_.nil()) return deathCh_;  // killed meanwhile: that kill reaps it
    deathCh_ = core::Signal::New();
  }
  log::Debugf("process %d ended by itself", pid);
  if (isChild) reap(*p_, false);
  deathCh_.Close();
  return deathCh_;
}

std::shared_ptr<process> newProcess(ps::ProcessPtr p, bool isChild, core::Duration pollInterval, int pidfd) {
  return std::make_shared<process>(std::move(p), isChild, pollInterval, pidfd);
}

core::Result<ProcessPtr> StartProcess(const std::string& path, const std::vector<std::string>& argv,
                                      const ps::ProcAttr& attr) {
  auto [p, err] = ps::startProcess(path, argv, attr);
  if (err) return {nullptr, err};
  // Our child cannot be taken over before we reap it: this pidfd names it for sure.
  return {newProcess(p, true, core::Duration::zero(), ps::pidfdOpen(p->Pid())), {}};
}

// A process found by lookup is our child when its parent is this very process (an agent started
// before an exec in place, or before a supervisor stopped and started again): it must be reaped
// by us, or it stays a zombie once it exits.
bool ownChild(const ps::Process& p) { return p.PPid() == ::getpid(); }

core::Result<ProcessPtr> FindProcess(int pid, core::Duration pollInterval) {
  // The pidfd first: what is read of the process afterwards is what it names, or, if the pid
  // changed hands in between, signals through it fail instead of reaching the newcomer.
  const int pidfd = ps::pidfdOpen(pid);
  auto [p, err] = ps::findProcess(pid);
  if (err) {
    if (pidfd >= 0) ::close(pidfd);
    return {nullptr, err};
  }
  return {newProcess(p, ownChild(*p), pollInterval > core::Duration::zero() ? pollInterval : DefaultPollInterval,
                     pidfd),
          {}};
}

core::Result<std::vector<ProcessPtr>> FindProcsByName(int mode, const std::vector<std::string>& names) {
  auto [list, err] = ps::findProcsByName(mode, names);
  std::vector<ProcessPtr> out;
  for (auto& p : list) {
    // The search read the process before its pidfd was opened: one looked up again after that
    // must still be the same program, else the pid may have changed hands and it is left out.
    const int pidfd = ps::pidfdOpen(p->Pid());
    if (pidfd >= 0) {
      auto [again, aerr] = ps::findProcess(p->Pid());
      if (aerr || !again || again->Name() != p->Name() || again->Args() != p->Args()) {
        ::close(pidfd);
        continue;
      }
    }
    out.push_back(newProcess(p, ownChild(*p), DefaultPollInterval, pidfd));
  }
  return {out, err};
}

}  // namespace orv::supervisor::process
