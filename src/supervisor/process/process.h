// The supervision layer's process handle: every process the supervisor holds (agents it started,
// agents it adopted, its own process) is a Process of this layer. It forwards to the provider
// handle and adds Kill: SIGTERM, then SIGKILL after the kill delay, with a death signal that
// closes once when the process is gone. Every Kill call gets the same signal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/duration.h"
#include "core/provider.h"
#include "core/tasks.h"
#include "provider/ps/ps.h"

namespace orv::supervisor::process {

namespace ps = provider::ps;

class Process {
 public:
  virtual ~Process() = default;
  virtual std::vector<std::string> Args() const = 0;
  virtual std::string BaseName() const = 0;
  virtual bool IsAlive() = 0;
  // Terminates the process (SIGTERM, SIGKILL after the kill delay); the signal closes when the
  // process is gone. Never fails: problems are logged and the signal still closes.
  virtual core::Signal Kill() = 0;
  // For a process that is known to be ending (it let go of its lock file): the signal closes
  // once it is gone, a child reaped. Nothing is sent to a process that ends by itself within
  // `grace`; one still alive then is killed as by Kill.
  virtual core::Signal Reap(core::Duration grace) {
    (void)grace;
    return Kill();
  }
  virtual std::string Name() const = 0;
  virtual int Pid() const = 0;
  // Sends sig to exactly this process, never to one that took over its pid after it ended (or,
  // a child, after it was reaped): ESRCH then. Nothing is reaped.
  virtual core::Error Signal(ps::Signal sig) {
    (void)sig;
    return core::Error::New("signals not supported");
  }
  virtual core::Result<checksum::Digest> Sum(checksum::Hash& hash) = 0;
  virtual core::Result<ps::ProcessStatePtr> Wait() = 0;
  virtual int PPid() const = 0;
  virtual std::string TCPBindings(int n, bool flag) = 0;
};

using ProcessPtr = std::shared_ptr<Process>;

inline constexpr core::Duration DefaultKillDelay = std::chrono::seconds(6);
inline constexpr core::Duration DefaultPollInterval = std::chrono::milliseconds(20);

// The implementation. A handle from StartProcess, FindProcess or FindProcsByName holds a pidfd of
// its process from the start (where the kernel has them), through which Signal goes and a kill
// is followed. A kill is followed on the event loop: the end of the process through a
// pidfd (a child is reaped there), SIGKILL through a timer. Where pidfds are missing two tasks of
// KillTasks() do the same. Neither belongs to the handle: a handle may be dropped while its
// process is still dying.
class process : public Process {
 public:
  // pidfd: a pidfd of the process, which the handle then owns; -1 for none.
  process(ps::ProcessPtr p, bool isChild, core::Duration pollInterval, int pidfd = -1);
  ~process() override;
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  std::vector<std::string> Args() const override { return p_->Args(); }
  std::string BaseName() const override { return p_->BaseName(); }
  bool IsAlive() override { return p_->IsAlive(); }
  core::Signal Kill() override;
  core::Signal Reap(core::Duration grace) override;
  std::string Name() const override { return p_->Name(); }
  int Pid() const override { return p_->Pid(); }
  core::Error Signal(ps::Signal sig) override;
  core::Result<checksum::Digest> Sum(checksum::Hash& hash) override { return p_->Sum(hash); }
  core::Result<ps::ProcessStatePtr> Wait() override { return p_->Wait(); }
  int PPid() const override { return p_->PPid(); }
  std::string TCPBindings(int n, bool flag) override { return p_->TCPBindings(n, flag); }

  const bool isChild;
  // How often a non-child is tested for life while being killed.
  const core::Duration pollInterval;
  // Time between SIGTERM and SIGKILL; set before the first Kill.
  core::Duration killDelay = DefaultKillDelay;

 private:
  ps::ProcessPtr p_;
  const int pidfd_;
  std::mutex mu_;
  core::Signal deathCh_;  // nil until the first Kill
};

// The owner of the escalation and waiting tasks of kills where pidfds are missing.
core::TaskGroup& KillTasks();

std::shared_ptr<process> newProcess(ps::ProcessPtr p, bool isChild, core::Duration pollInterval, int pidfd = -1);

// The real operations behind the variables.
core::Result<ProcessPtr> StartProcess(const std::string& path, const std::vector<std::string>& argv,
                                      const ps::ProcAttr& attr);
// pollInterval 0 means the default of 20 ms.
core::Result<ProcessPtr> FindProcess(int pid, core::Duration pollInterval);
core::Result<std::vector<ProcessPtr>> FindProcsByName(int mode, const std::vector<std::string>& names);

inline core::Var<std::function<core::Result<ProcessPtr>(const std::string&, const std::vector<std::string>&,
                                                        const ps::ProcAttr&)>>
    startProcess{StartProcess};
inline core::Var<std::function<core::Result<ProcessPtr>(int, core::Duration)>> findProcess{FindProcess};
inline core::Var<std::function<core::Result<std::vector<ProcessPtr>>(int, const std::vector<std::string>&)>>
    findProcsByName{FindProcsByName};

}  // namespace orv::supervisor::process
