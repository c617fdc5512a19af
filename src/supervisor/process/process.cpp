#include "supervisor/process/process.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.h"
#include "core/format.h"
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

// Sends SIGKILL after delay unless abort closes first; closes killed in every case.
void escalate(ps::Process& p, core::Duration delay, core::Signal abort, core::Signal killed) {
  const int pid = p.Pid();
  auto timer = core::clock::NewTimer(delay);
  bool timedOut = false;
  core::Select().On(abort, [] {}).Recv(timer->C(), [&](auto) { timedOut = true; }).Wait();
  timer->Stop();
  if (timedOut) {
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
  killed.Close();
}

// Waits until the process is gone (reaping a child, polling any other), then for the escalator,
// and closes death.
void await(ps::Process& p, bool isChild, core::Duration pollInterval, core::Signal abort, core::Signal killed,
           core::Signal death) {
  const int pid = p.Pid();
  if (isChild) {
    auto [state, err] = p.Wait();
    if (err) {
      if (sys::ErrnoOf(err) != ECHILD) log::Warnf("wait failed for process %d: %s", pid, err);
    } else {
      log::Debugf("process %d exited with %s", pid, state ? state->String() : "");
    }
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

}  // namespace

core::TaskGroup& KillTasks() {
  static core::TaskGroup tasks;
  return tasks;
}

process::process(ps::ProcessPtr p, bool child, core::Duration poll)
    : isChild(child), pollInterval(poll), p_(std::move(p)) {}

core::Signal process::Kill() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!deathCh_.nil()) return deathCh_;
    deathCh_ = core::Signal::New();
  }
  core::Signal death = deathCh_;
  const int pid = p_->Pid();
  if (log::GetLevel() >= log::DEBUG) log::Debugf("killing process %d (%s) from %s", pid, p_->Name(), callerStack());

  if (auto err = p_->Kill(SIGTERM)) {
    if (sys::ErrnoOf(err) == ESRCH) {
      log::Debugf("(term) process %d not found", pid);
    } else {
      log::Warnf("(term) failed to terminate process %d: %s", pid, err);
    }
    if (isChild) {
      auto [state, werr] = p_->Wait();
      if (werr) {
        if (sys::ErrnoOf(werr) != ECHILD) log::Warnf("(term) wait failed for process %d: %s", pid, werr);
      } else {
        log::Debugf("(term) process %d exited with %s", pid, state ? state->String() : "");
      }
    }
    death.Close();
    return death;
  }

  // The two tasks hold the provider handle, not this one: dropping the handle never waits for
  // the death of its process.
  core::Signal abort = core::Signal::New(), killed = core::Signal::New();
  KillTasks().Go([p = p_, delay = killDelay, abort, killed] { escalate(*p, delay, abort, killed); });
  KillTasks().Go([p = p_, child = isChild, poll = pollInterval, abort, killed, death] {
    await(*p, child, poll, abort, killed, death);
  });
  return death;
}

std::shared_ptr<process> newProcess(ps::ProcessPtr p, bool isChild, core::Duration pollInterval) {
  return std::make_shared<process>(std::move(p), isChild, pollInterval);
}

core::Result<ProcessPtr> StartProcess(const std::string& path, const std::vector<std::string>& argv,
                                      const ps::ProcAttr& attr) {
  auto [p, err] = ps::startProcess(path, argv, attr);
  if (err) return {nullptr, err};
  return {newProcess(p, true, core::Duration::zero()), {}};
}

// A process found by lookup is our child when its parent is this very process (an agent started
// before an exec in place, or before a supervisor stopped and started again): it must be reaped
// by us, or it stays a zombie once it exits.
bool ownChild(const ps::Process& p) { return p.PPid() == ::getpid(); }

core::Result<ProcessPtr> FindProcess(int pid, core::Duration pollInterval) {
  auto [p, err] = ps::findProcess(pid);
  if (err) return {nullptr, err};
  return {newProcess(p, ownChild(*p), pollInterval > core::Duration::zero() ? pollInterval : DefaultPollInterval), {}};
}

core::Result<std::vector<ProcessPtr>> FindProcsByName(int mode, const std::vector<std::string>& names) {
  auto [list, err] = ps::findProcsByName(mode, names);
  std::vector<ProcessPtr> out;
  for (auto& p : list) out.push_back(newProcess(p, ownChild(*p), DefaultPollInterval));
  return {out, err};
}

}  // namespace orv::supervisor::process
