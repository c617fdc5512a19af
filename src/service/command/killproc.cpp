// killproc NAME HOST PID: kills process PID when its base name is NAME and, for a HOST other than
// 0, it runs for that host.
//
// NAME must be one of the agent programs the supervisor runs (its own name included), so that a
// queued command cannot reach any other process on the host; PID must be positive, since 0 and
// negative numbers name process groups to kill(), and not the daemon's own. PID must also be a
// managed instance of NAME, which is then killed through the handle its manager owns (the manager
// reaps it and starts it again), or a process that runs NAME's installed executable: a program
// that merely has the agent's base name, anywhere else, is refused like a bad pid.
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/format.h"
#include "log/log.h"
#include "service/command/command.h"
#include "service/command/internal.h"
#include "sys/errors.h"

namespace orv::service::command {
namespace {
constexpr const char* kKillproc = "killproc";

// Where the agent program name is installed.
std::string installedPath(std::string dir, const std::string& name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}
}  // namespace

core::Error Killproc(std::uint64_t, const std::string&, const std::vector<std::string>& args,
                     Supervisor& sup, config::CommandConfig& cfg) {
  if (args.size() != 3) return core::Errorf("invalid number of arguments for %s", kKillproc);
  const std::string& name = args[0];
  auto host = parseUint(args[1]);
  if (!host) return core::Errorf("invalid host for %s: %s", kKillproc, args[1]);
  auto pid = parseInt32(args[2]);
  // The daemon's own pid too: killing it would leave its agents without a supervisor, send no
  // stop event and leave a stale pid file.
  if (!pid || *pid <= 0 || *pid == ::getpid()) return core::Errorf("invalid pid for %s: %s", kKillproc, args[2]);
  if (!sup.IsKnownAgent(name))
    return core::Errorf("%s refused: %s is not an agent program of this supervisor", kKillproc, name);

  log::Printf("instructed to kill %s, pid %d%s", name, *pid, *host != 0 ? core::Sprintf(", host %d", *host) : "");
  auto [p, err] = provider::ps::findProcess(*pid);
  if (err || !p) {
    log::Warnf("unable to find pid %d", *pid);
    return {};
  }
  if (p->BaseName() != name) {
    return core::Errorf("wrong process name in %s: pid %d is %s, not %s", kKillproc, *pid, p->BaseName(), name);
  }
  if (*host != 0) {
    auto found = hostIDArg(p->Args());
    if (!found) return core::Errorf("no host id found for pid %d", *pid);
    if (*found != *host) return core::Errorf("bad host %d for pid %d; running with %d", *host, *pid, *found);
  }
  if (auto inst = sup.InstanceByPid(name, *pid)) {
    killInstance(*inst, *pid);
    return {};
  }
  const std::string exe = installedPath(cfg.AgentInstallDir(), name);
  if (auto kerr = provider::ps::signalExecutable(*pid, exe, SIGKILL)) {
    if (kerr == provider::ps::ErrOtherExecutable) {
      log::Warnf("%s: pid %d is neither an instance nor %s", kKillproc, *pid, exe);
      return core::Errorf("invalid pid for %s: %s", kKillproc, args[2]);
    }
    if (sys::ErrnoOf(kerr) != ESRCH) log::Warnf("failed to terminate process %d: %s", *pid, kerr);
  }
  return {};
}

}  // namespace orv::service::command
