// The instance manager: one Instance per agent program and monitored host, kept running by a
// manager task for as long as the supervisor wants it.
//
// The manager watches the agent through its lock file, not through the process: the running
// agent holds an exclusive lock on LockDir/NAME_HOSTID, and the manager blocks taking the same
// lock. When it gets it, the agent is gone (exited, crashed or killed), and the manager starts a
// new one (after a back-off when the agent keeps dying quickly), handing it the freshly locked
// file as descriptor 3. Removing or replacing the lock file of a running agent makes the manager
// kill that agent within one poll interval and start over on a new file.
//
// Lines of the manager are written as "[INFO] pid[P] NAME(HOST): ..." and
// "[DEBUG] pid[P] NAME(HOST): ..." straight to the log's output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/provider.h"
#include "core/thread.h"
#include "provider/file/file.h"
#include "supervisor/process/process.h"
#include "supervisor/program/program.h"

namespace orv::supervisor::instance {

namespace file = provider::file;

inline const core::Error ErrUnmanaged = core::Error::Fixed("unmanaged");

// What an instance reads of the option set.
class Config {
 public:
  virtual ~Config() = default;
  virtual std::string AppName() const = 0;
  // Comma-separated list of configuration files.
  virtual std::string ConfigFiles() const = 0;
  virtual std::string LockDir() const = 0;
  // Milliseconds between checks of the lock file while waiting for it; 0 disables them.
  virtual std::uint64_t LockPollInterval() const = 0;
  virtual std::string LogDir() const = 0;
};

using ConfigPtr = std::shared_ptr<const Config>;

// A Config over any option set offering those accessors (the agent's AppOptions).
template <class T>
ConfigPtr ConfigOf(std::shared_ptr<T> opts) {
  struct adapter : Config {
    explicit adapter(std::shared_ptr<T> o) : o(std::move(o)) {}
    std::string AppName() const override { return o->AppName(); }
    std::string ConfigFiles() const override { return o->ConfigFiles(); }
    std::string LockDir() const override { return o->LockDir(); }
    std::uint64_t LockPollInterval() const override { return o->LockPollInterval(); }
    std::string LogDir() const override { return o->LogDir(); }
    std::shared_ptr<T> o;
  };
  return std::make_shared<adapter>(std::move(opts));
}

// The read-only view of an instance given to commands.
class InstanceSafe {
 public:
  virtual ~InstanceSafe() = default;
  virtual std::uint64_t HostID() const = 0;
  virtual bool Managed() = 0;
  virtual std::string Name() const = 0;
  // ErrUnmanaged when not managed or without a process.
  virtual core::Result<int> Pid() = 0;
  // Sends sig to the running process when it is still pid, through the handle the manager owns,
  // so it never reaches a process that took over the pid, and leaves the reaping to the manager.
  // ErrUnmanaged when not managed or without a process; ESRCH when the process is no longer pid
  // or has ended. Never waits for the manager.
  virtual core::Error Signal(int pid, int sig) = 0;
};

// What an operator sees of an instance.
struct State {
  bool managed = false;
  int pid = 0;                       // 0 without a running process
  core::clock::Time runningSince{};  // start of the current process; zero without one (and for
                                     // an agent adopted at start, whose start is not known)
  int restartsInARow = 0;            // quick restarts in a row (the count that drives the back-off)
  std::string sum;                   // checksum of the executable the current process runs; empty when unknown
  std::string lastExit;              // how the previous process ended, e.g. "exit status 1", "signal: killed"; empty before any end
  core::clock::Time lastExitAt{};    // when it ended; zero before any end
};

class Instance : public InstanceSafe, public program::UpdateSubscriber {
 public:
  // Stops managing and kills the process; the signal closes when it is gone. A nil signal when
  // there is no process (nothing to wait for).
  virtual core::Signal Kill() = 0;
  // (Re)starts managing.
  virtual void Manage() = 0;
  // The same as Restart().
  void ProgramUpdated() override = 0;
  // Kills the process so that the manager starts a new one; while unmanaged, the restart waits
  // for Manage().
  virtual void Restart() = 0;
  // Stops managing without killing.
  virtual void Unmanage() = 0;
  // A consistent snapshot of the instance. It never waits for the manager (which holds its lock
  // while an agent dies or a program downloads): it reads what the instance last published.
  virtual State Status() = 0;
  // Managed, but its manager could not be started (no thread was to be had): Manage() again.
  virtual bool NeedsManager() { return false; }
};

using InstancePtr = std::shared_ptr<Instance>;

// The queued event sender: (host ID, type, level, message) -> the event's UUID, empty when it
// could not be queued. The event module binds it; until then events are only logged.
using SendEventFunc =
    std::function<std::string(std::uint64_t, const std::string&, const std::string&, const std::string&)>;
std::string logEvent(std::uint64_t host, const std::string& type, const std::string& level, const std::string& message);
inline core::Var<SendEventFunc> sendEvent{logEvent};

// Pauses before restarting an agent that keeps exiting quickly, by the number of quick restarts
// in a row (the last entry repeats).
inline const std::vector<core::Duration> DefaultRestartBackoff = {
    std::chrono::milliseconds(100),  std::chrono::milliseconds(250),  std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
    std::chrono::seconds(10),        std::chrono::seconds(30),        std::chrono::seconds(60),
    std::chrono::seconds(180)};
inline core::Var<std::vector<core::Duration>> restartBackoff{DefaultRestartBackoff};
// An agent that ran at least this long is restarted at once and the count starts again.
inline constexpr core::Duration LivedLong = std::chrono::seconds(120);
// Back-off pauses are slept in slices of at most this, checking in between whether the instance
// is still managed.
inline constexpr core::Duration BackoffSlice = std::chrono::seconds(10);
// How long a process that let go of its lock file is given to end by itself before it is killed.
inline constexpr core::Duration EndGrace = std::chrono::milliseconds(500);
// A "Restart Loop" event goes out before every this-many-th quick restart in a row.
inline constexpr int RestartLoopEvery = 10;

// The lock file of an instance: LockDir/NAME_HOSTID.
std::string LockFilePath(const std::string& lockDir, const std::string& name, std::uint64_t hostID);

// The path of the file a running agent holds on its descriptor 3 (its lock file), read from
// /proc; an error when there is none.
core::Result<std::string> HeldLockFile(int pid);
inline core::Var<std::function<core::Result<std::string>(int)>> heldLockFile{HeldLockFile};

class instance : public Instance, public std::enable_shared_from_this<instance> {
 public:
  instance(std::string name, std::uint64_t hostID, program::ProgramPtr prg, process::ProcessPtr proc, ConfigPtr cfg);
  ~instance() override;
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;

  std::uint64_t HostID() const override { return host_; }
  core::Signal Kill() override;
  void Manage() override;
  bool Managed() override;
  std::string Name() const override { return name_; }
  core::Result<int> Pid() override;
  core::Error Signal(int pid, int sig) override;
  void ProgramUpdated() override { Restart(); }
  void Restart() override;
  void Unmanage() override;
  State Status() override;
  bool NeedsManager() override;

  // The checksum of what an adopted process runs (a started one runs its program's release).
  void SetRunningSum(std::string sum);

  // Waits (in real time, at most limit) until no manager task runs; true when none does.
  bool WaitManagerDone(core::Duration limit);

 private:
  void manage(core::Signal done);
  core::Result<file::FilePtr> lock();
  // Takes the lock on f, waiting as long as it takes and watching the path every
  // LockPollInterval() milliseconds (when not 0) with lockFileChanged.
  core::Error lockWatching(const file::FilePtr& f);
  // An adopted agent that holds its lock file in another directory than LockDir (started while
  // the lock directory was another): waits on that file until the agent lets go of it.
  void waitLockElsewhere();
  core::Error lockFileChanged();
  core::Result<process::ProcessPtr> run(const file::FilePtr& lockFile);
  // Ends the manager when the instance is no longer managed (decided under the mutex together
  // with clearing managerRunning_, so a Manage() in between starts a new task).
  bool endIfUnmanaged();
  // Publishes the fields Status reports; called under mu_ after every change of them.
  void publishLocked();
  void info(const std::string& msg) const;
  void debug(const std::string& msg) const;

  const std::string name_;
  const std::uint64_t host_;
  const std::string infoPrefix_, debugPrefix_;
  const ConfigPtr cfg_;
  const program::ProgramPtr prg_;
  const std::string lockPath_;

  std::mutex mu_;  // guards the fields below
  process::ProcessPtr proc_;
  // When the manager last started a process, on the monotonic clock (a wall clock set back must
  // not make a restart request look older than the start); none before the first.
  std::optional<core::Duration> lastStart_;
  core::clock::Time procStart_{};  // when the manager started proc_ (shown only); zero for an adopted one
  std::string procSum_;            // checksum of what proc_ runs; empty when unknown
  int quick_ = 0;                  // quick restarts in a row
  std::string lastExit_;           // how the last process ended
  core::clock::Time lastExitAt_{};
  bool managed_ = false;
  bool managerRunning_ = false;
  bool restartPending_ = false;
  bool managerFailed_ = false;  // the last Manage could not start a manager
  bool agentFailed_ = false;    // the last start found no process to be had
  bool killedForRestart_ = false;  // the current process was killed to be restarted: its end is
                                   // no quick exit of its own, and it is started again at once
  core::Thread manager_;
  core::Signal managerDone_;

  // What Status reads: a copy under a lock of its own that nobody holds across a wait.
  std::mutex snapMu_;
  State snap_;
  process::ProcessPtr snapProc_;  // the process snap_ shows
};

std::shared_ptr<instance> newInstance(const std::string& name, std::uint64_t hostID, program::ProgramPtr prg,
                                      process::ProcessPtr proc, ConfigPtr cfg);

}  // namespace orv::supervisor::instance
