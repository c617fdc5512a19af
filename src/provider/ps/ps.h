// Operating-system processes: look them up by process ID or executable, start children with a
// chosen descriptor table, environment and directory, signal and reap them, checksum what they
// run, and replace the agent's own image. (Detaching into the background is daemon/daemon.h.)
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "checksum/checksum.h"
#include "core/error.h"
#include "core/provider.h"
#include "provider/env/env.h"
#include "provider/file/file.h"

namespace orv::provider::ps {

// A signal number (15 SIGTERM, 9 SIGKILL).
using Signal = int;

// How a process ended.
class ProcessState {
 public:
  virtual ~ProcessState() = default;
  virtual bool Exited() const = 0;
  virtual bool Success() const = 0;
  // The raw wait status.
  virtual int Sys() const = 0;
  // The exit code, -1 when the process did not exit normally.
  virtual int ExitCode() const = 0;
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  virtual std::string String() const = 0;
};

using ProcessStatePtr = std::shared_ptr<const ProcessState>;

ProcessStatePtr NewProcessState(int pid, int waitStatus);
// The lower-case description of a signal ("killed", "terminated", "signal 34").
std::string SignalText(int sig);

class Process {
 public:
  virtual ~Process() = default;
  // Argument list, argument 0 first.
  virtual std::vector<std::string> Args() const = 0;
  // Last path element of Name().
  virtual std::string BaseName() const = 0;
  // Whether signal 0 can be delivered (a process that has ended but not yet been reaped by its
  // parent no longer counts).
  virtual bool IsAlive() = 0;
  virtual core::Error Kill(Signal sig) = 0;
  // Path of the executable.
  virtual std::string Name() const = 0;
  // Parent process ID, 0 when unknown.
  virtual int PPid() const = 0;
  virtual int Pid() const = 0;
  // Checksum of the executable the process runs (even when deleted or replaced on disk); cached
  // per kind of hash.
  virtual core::Result<checksum::Digest> Sum(checksum::Hash& hash) = 0;
  // Listening TCP addresses of the process, as text. The integer is ignored.
  virtual std::string TCPBindings(int, bool flag) = 0;
  // Reaps the process once and returns the remembered result on every later call; only for
  // children of the agent (others give "wait: no child processes").
  virtual core::Result<ProcessStatePtr> Wait() = 0;
  // "ARG0:PID".
  virtual std::string String() const = 0;
};

using ProcessPtr = std::shared_ptr<Process>;

// How to start a child: entry i of Files becomes descriptor i (nullptr: closed); Env absent
// means the agent's own environment; Dir empty keeps the agent's working directory.
struct ProcAttr {
  std::string Dir;
  env::EnvironPtr Env;
  std::vector<file::FilePtr> Files;
  // The child leads a process group of its own (its pid), which keeps everything it starts
  // reachable by one kill(-pid) even after it has ended itself.
  bool NewGroup = false;
};

// A handle on a process with known facts.
ProcessPtr NewProcess(int pid, int ppid, std::string name, std::vector<std::string> args);

core::Result<ProcessPtr> FindProcess(int pid);
// mode <= 1 compares executable base names with names, a greater mode full paths.
core::Result<std::vector<ProcessPtr>> FindProcsByName(int mode, const std::vector<std::string>& names);
core::Result<ProcessPtr> StartProcess(const std::string& path, const std::vector<std::string>& argv,
                                      const ProcAttr& attr);
// Replaces the process image keeping the listed descriptors open; returns only on failure.
core::Error Exec(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::vector<int>& fds);

inline core::Var<std::function<core::Result<ProcessPtr>(int)>> findProcess{FindProcess};
inline core::Var<std::function<core::Result<std::vector<ProcessPtr>>(int, const std::vector<std::string>&)>>
    findProcsByName{FindProcsByName};
inline core::Var<std::function<core::Result<ProcessPtr>(const std::string&, const std::vector<std::string>&,
                                                        const ProcAttr&)>>
    startProcess{StartProcess};
inline core::Var<std::function<core::Error(const std::string&, const std::vector<std::string>&,
                                           const std::vector<std::string>&, const std::vector<int>&)>>
    exec{Exec};

// A pidfd of the process (pidfd_open(2), Linux 5.3 and later): a close-on-exec descriptor that
// turns readable when the process ends, or -1 with errno set. Tests make it fail to take the ways
// of kernels without pidfds.
int PidfdOpen(int pid);
inline core::Var<std::function<int(int)>> pidfdOpen{PidfdOpen};
// Sends sig to the process a pidfd names (pidfd_send_signal(2)): never to another process that
// got its pid later; ESRCH once it has ended.
core::Error PidfdSignal(int pidfd, Signal sig);

// Given when a process does not run the executable asked for.
inline const core::Error ErrOtherExecutable = core::Error::Fixed("process runs another executable");
// Sends sig to pid only when the process runs the executable exe (its /proc/PID/exe, " (deleted)"
// dropped). A pidfd is opened before the link is read, and the signal goes through it: a process
// that takes over the pid meanwhile is never reached. ErrOtherExecutable when the process runs
// anything else or its link cannot be read (then nothing is sent); ESRCH when it has ended.
core::Error SignalExecutable(int pid, const std::string& exe, Signal sig);
inline core::Var<std::function<core::Error(int, const std::string&, Signal)>> signalExecutable{SignalExecutable};

// The listening-socket lookup behind TCPBindings: (pid, parent pid, executable base name, flag)
// -> bindings text. Discovery installs it; until then every process has no bindings.
inline core::Var<std::function<std::string(int, int, const std::string&, bool)>> processBindings{
    [](int, int, const std::string&, bool) { return std::string(); }};

// The name search's way to executables the agent may not read: (pids) -> their /proc/PID/exe
// paths in order ("" where unknown), or an empty list when it could not answer. The run phase
// installs the process helper's here; unset, the search reads only what the agent may.
inline core::Var<std::function<std::vector<std::string>(const std::vector<int>&)>> processExecutables{nullptr};

// The executable a process runs, from /proc/PID/exe; when the link may not be read, from
// processExecutables, else from the command line (its text up to the first NUL).
core::Result<std::string> GetProcessFilename(int pid);
// Drops the kernel's " (deleted)" mark and a ";HEX" suffix.
std::string TrimExeFilename(std::string path);
// The parent process ID in the text of /proc/PID/stat; 0 when the text does not give one.
int ParentFromStat(std::string_view stat);

// Starting a process: the descriptor table, environment and directory of the child, and
// whether it leads a new session. Every other descriptor is closed in the child.
struct SpawnAttr {
  std::string dir;
  std::vector<std::string> env;
  std::vector<int> fds;
  bool setsid = false;
  bool newGroup = false;  // a process group of its own (implied by setsid)
};
// The child's process ID; the error of a failed start ("fork/exec PATH: cause").
core::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv, const SpawnAttr& attr);

}  // namespace orv::provider::ps
