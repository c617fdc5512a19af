/*
 * Carries a notification from Notify through a bounded queue to drain on the worker's thread,
 * where handle lists the instance's commands and runOne looks up each one, runs it, records it and
 * reports its result. The number and process helpers above the class check what a command is about
 * to act on. Separate mutexes cover the start/stop state, the supervisor pointer and the history,
 * so reading the history or replacing the supervisor does not wait for a running command.
 * Notifications queued while the service is stopped wait for Start.
 */
#include "service/command/command.h"
#include "core/tasks.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/chan.h"
#include "core/format.h"
#include "core/worker.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "service/command/internal.h"
#include "sys/errors.h"

namespace orv::service::command {

// ---- shared pieces --------------------------------------------------------------------------------

std::optional<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: "12x" stops the parse before the end and
  // 18446744073709551616 is out of range, so both give nothing, while "007" gives 7.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parseInt32(std::string_view s) {
  // The sign is set aside only for the digit check, which rejects "-" and "--5"; the parse below
  // sees it again, so -2147483648 fits but 2147483648 does not.
  std::string_view digits = s.substr(s.empty() || s.front() != '-' ? 0 : 1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> hostIDArg(const std::vector<std::string>& args) {
  static constexpr std::string_view prefix = "--host-id=";
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.substr(0, prefix.size()) != prefix) continue;
    // An unparsable value does not end the search: "--host-id=x --host-id=7" gives 7.
    if (auto h = parseUint(a.substr(prefix.size()))) return h;
  }
  return std::nullopt;
}

// Finds the instance's process and cross-checks it against the process table: base name and host
// ID argument must both match, because a PID alone could by now belong to another process. The
// instance is returned with the PID so that a caller can signal through it. Each error text starts
// with prefix.
core::Result<instanceTarget> instanceProcess(const std::string& prefix, std::uint64_t host, const std::string& agent,
                                             Supervisor& sup) {
  auto fail = [&](const std::string& msg) {
    return core::Result<instanceTarget>{{}, core::Error::New(prefix + " " + msg)};
  };
  if (host == 0) return fail("invalid host zero");
  auto [inst, err] = sup.GetInstance(host, agent);
  if (err) return fail(core::Sprintf("cannot find instance: %v", err));
  if (!inst) return fail("nil instance");
  auto [pid, perr] = inst->Pid();
  if (perr) return fail(core::Sprintf("cannot determine pid: %v", perr));
  if (pid == 0) return fail("pid is zero");
  auto [p, ferr] = provider::ps::findProcess(pid);
  if (ferr || !p) return fail("unable to find pid");
  if (p->BaseName() != agent) return fail(core::Sprintf("wrong process name %q", p->BaseName()));
  auto found = hostIDArg(p->Args());
  if (!found) return fail("host not found");
  if (*found != host) return fail(core::Sprintf("bad host %d", *found));
  return {{inst, pid}, {}};
}

void killInstance(Instance& inst, int pid) {
  // ESRCH means the process is already gone, which is the outcome wanted. Other failures are only
  // logged, and nothing here waits for the process to end.
  if (auto err = inst.Signal(pid, SIGKILL); err && sys::ErrnoOf(err) != ESRCH) {
    log::Warnf("failed to terminate process %d: %s", pid, err);
  }
}

const std::map<std::string, Func>& Commands() {
  // Built once, on the first call, and constant afterwards, so lookups need no lock.
  static const std::map<std::string, Func> table = {
      {"fetchlog", Fetchlog}, {"killproc", Killproc},     {"sampling", Sampling},
      {"shutdown", Shutdown}, {"stacktrace", Stacktrace},
  };
  return table;
}

// ---- the service ----------------------------------------------------------------------------------

namespace {

struct cmdEvent {
  std::uint64_t agentHostID = 0;
  std::string agent;
};

// Splits on whitespace only; quotes have no meaning, so "a 'b c'" gives three words. A blank line
// gives an empty vector.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

class commandService : public CommandService {
 public:
  explicit commandService(std::shared_ptr<config::CommandConfig> cfg) : cfg_(std::move(cfg)) {}
  ~commandService() override { Stop(); }

  void Init() override { log::Debugf("initializing commands service"); }

  void Notify(std::uint64_t hostID, const std::string& agent) override {
    if (!eventCh_.TrySend(cmdEvent{hostID, agent})) {
      log::Warnf("unable to notify command for %s(%d)", agent, hostID);
    }
    // Wakes the worker even after a drop, since a full queue still has work waiting.
    worker_.Wake();
  }

  std::pair<std::vector<CommandRecord>, std::uint64_t> History() override {
    std::lock_guard l(historyMu_);
    return {std::vector<CommandRecord>(history_.begin(), history_.end()), ran_};
  }

  void SetSupervisor(SupervisorPtr sup) override {
    std::lock_guard l(superMu_);
    super_ = sup;
  }

  void Start() override {
    std::lock_guard l(mu_);
    if (!quit_) return;
    log::Debugf("starting commands service");
    // Cleared before the wake, or drain could see the flag still set and leave the queue
    // untouched.
    quit_ = false;
    worker_.Resume();
    worker_.Wake();  // for notifications that came while stopped
  }

  // Waits for the command in progress: the worker looks at the quit flag between notifications.
  void Stop() override {
    std::lock_guard l(mu_);
    if (quit_) return;
    // Set before the worker is stopped, so drain ends after the notification in hand instead of
    // emptying the queue first.
    quit_ = true;
    worker_.Stop();
    log::Debugf("commands service stopped");
  }

 private:
  // On the worker's thread, which exists only while notifications wait. The quit flag goes
  // first: a notification that waits when it is set stays queued.
  void drain() {
    while (!quit_) {
      auto ev = eventCh_.TryRecv();
      if (!ev) return;
      handle(*ev);
    }
  }

  void handle(const cmdEvent& ev) {
    auto [cmds, resp, err] = provider::api::Agents.Get()->ListCommands(ev.agentHostID, ev.agent);
    if (err) {
      // The notification has already left the queue, so after a failed listing these commands wait
      // for another Notify.
      log::Warnf("error fetching commands for %s(%d): %v", ev.agent, ev.agentHostID, err);
      return;
    }
    // The quit flag is not read between commands, so a stop waits for the rest of this list.
    for (auto& cmd : cmds) runOne(ev.agentHostID, ev.agent, cmd);
  }

  void runOne(std::uint64_t host, const std::string& agent, apiclient::Command& cmd) {
    log::Printf("command for %s(%d): %s", agent, host, cmd.command);
    auto w = words(cmd.command);
    if (w.empty()) {
      log::Debugf("empty command received");
      return;
    }
    const auto& table = Commands();
    auto it = table.find(w[0]);
    if (it == table.end()) {
      log::Warnf("unknown command: %s", w[0]);
      cmd.result = "unknown command";
    } else {
      SupervisorPtr sup;
      {
        // Locked only to take a strong reference, which then keeps the supervisor alive until the
        // command returns.
        std::lock_guard l(superMu_);
        sup = super_.lock();
      }
      core::Error err = sup ? it->second(host, agent, std::vector<std::string>(w.begin() + 1, w.end()), *sup, *cfg_)
                            : core::Error::New("no supervisor");
      // Tested before the plain error case: a Notice is an error too and would otherwise be logged
      // as a failure.
      if (core::As<Notice>(err)) {
        log::Printf("command finished successfully: %s", err);
        cmd.result = err.text();
      } else if (err) {
        log::Warnln("command failed:", err);
        cmd.result = err.text();
      } else {
        log::Printf("command finished successfully");
        cmd.result.clear();
      }
    }
    // Recorded before reporting, so the history has the command even when the update fails.
    remember(host, agent, w[0], cmd.result);
    if (auto [resp, err] = provider::api::Agents.Get()->UpdateCommand(host, agent, cmd); err) {
      log::Warnf("can't update command: %s", err);
    }
  }

  void remember(std::uint64_t host, const std::string& agent, const std::string& name, const std::string& result) {
    std::lock_guard l(historyMu_);
    // Known names are kept as they are; an unknown one is the service's text, so it is cut short.
    std::string shown = Commands().count(name) ? name : "unknown:" + name.substr(0, 32);
    // The 21st record pushes out the oldest, while ran_ keeps counting: after 25 commands History
    // gives 20 records and 25.
    history_.push_back(CommandRecord{core::clock::Now(), host, agent, std::move(shown), result});
    while (history_.size() > kHistorySize) history_.pop_front();
    ran_++;
  }

  const std::shared_ptr<config::CommandConfig> cfg_;
  std::mutex historyMu_;  // guards the two below
  std::deque<CommandRecord> history_;
  std::uint64_t ran_ = 0;
  const core::Chan<cmdEvent> eventCh_{kQueueSize};  // kept across Stop and Start
  std::mutex superMu_;
  std::weak_ptr<Supervisor> super_;  // weak: the run phase keeps the view alive while it runs
  std::mutex mu_;       // serialises Start and Stop
  // Atomic because drain reads it without mu_; Stop holds mu_ while it waits for the worker, so
  // locking there would deadlock.
  std::atomic<bool> quit_{true};  // true while stopped
  core::Worker worker_{"commands", [this] { drain(); }};  // last: its thread uses the fields above
};

}  // namespace

std::shared_ptr<CommandService> NewCommandSvc(std::shared_ptr<config::CommandConfig> cfg) {
  return std::make_shared<commandService>(std::move(cfg));
}

}  // namespace orv::service::command
