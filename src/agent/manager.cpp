// What the daemon tells the service manager (systemd) that runs it: its state and status lines,
// a reload into a new process of its own executable, and the watchdog.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <tuple>
#include <chrono>
#include <ctime>
#include <string_view>

#include "agent/internal.h"
#include "agent/status.h"
#include "checksum/checksum.h"
#include "core/format.h"
#include "core/loop.h"
#include "log/log.h"
#include "provider/file/file.h"
#include "provider/ps/ps.h"
#include "sys/notify.h"

namespace orv::agent {

namespace {

// "hh:mm:ss" in local time.
std::string clockTime(core::clock::Time t) {
  auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// CLOCK_MONOTONIC in microseconds, which the manager wants beside RELOADING=1.
long long monotonicUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The version the executable at path reports with --version ("NAME version X"), within 10 s.
core::Result<std::string> reportedVersion(const std::string& path) {
  auto [r, w, perr] = provider::file::pipe();
  if (perr) return {"", core::Errorf("can't create a pipe: %s", perr)};
  auto [devnull, nerr] = provider::file::openFile("/dev/null", O_RDWR, 0, 0);
  if (nerr) {
    (void)r->Close();
    (void)w->Close();
    return {"", nerr};
  }
  provider::ps::ProcAttr attr;
  attr.Files = {devnull, w, devnull};
  const std::vector<std::string> args{baseName(path), "--version"};
  auto [proc, serr] = provider::ps::startProcess.Get()(path, args, attr);
  (void)w->Close();
  (void)devnull->Close();
  if (serr) {
    (void)r->Close();
    return {"", core::Errorf("can't run %s --version: %s", path, serr)};
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{r->OsFile(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    char buf[256];
    ssize_t n = ::read(r->OsFile(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 4096) break;
  }
  (void)r->Close();
  (void)proc->Kill(SIGKILL);  // it has ended by now, unless it hangs
  (void)proc->Wait();
  constexpr std::string_view mark = " version ";
  auto at = out.find(mark);
  if (at == std::string::npos) return {"", core::Errorf("%s --version printed no version", path)};
  std::string v = out.substr(at + mark.size());
  v = v.substr(0, v.find_first_of(" \t\r\n"));
  if (v.empty()) return {"", core::Errorf("%s --version printed no version", path)};
  return {v, {}};
}

}  // namespace

void notifyManager(const std::string& state) {
  // The status socket shows what the manager's status line says.
  for (std::size_t at = 0; at < state.size();) {
    auto nl = state.find('\n', at);
    std::string_view line(state.data() + at, (nl == std::string::npos ? state.size() : nl) - at);
    if (line.rfind("STATUS=", 0) == 0) publishStatusLine(std::string(line.substr(7)));
    at = nl == std::string::npos ? state.size() : nl + 1;
  }
  static std::atomic<bool> warned{false};
  if (auto err = sys::notify::Send(state); err && !warned.exchange(true)) log::Warnf("%s", err);
}

void notifyStatus(const std::string& text) { notifyManager("STATUS=" + sys::notify::StatusLine(text)); }

std::string runningStatus(std::size_t instances, const supervisor::PollReport& poll) {
  std::string text = core::Sprintf("supervising %d agent%s", instances, instances == 1 ? "" : "s");
  if (poll.at == core::clock::Time{}) return text + ", no poll yet";
  text += ", last poll " + clockTime(poll.at);
  if (!poll.error.empty()) text += " failed: " + poll.error;
  return text;
}

core::Error reloadSelf() {
  auto o = Opts();
  // The executable at the path this process runs from: the same file, or the one a package
  // upgrade put there since. The new process must report exactly its checksum and version.
  auto [self, err] = provider::ps::findProcess(::getpid());
  if (err) err = core::Errorf("can't find the running executable: %s", err);
  std::string path, sum, version;
  if (!err) {
    path = self->Name();
    auto [d, serr] = provider::file::sum.Get()(path, *checksum::NewSHA256());
    if (serr) {
      err = core::Errorf("can't read the executable %s: %s", path, serr);
    } else {
      sum = checksum::Hex(d);
    }
  }
  if (!err) std::tie(version, err) = reportedVersion(path);
  if (!err) {
    // The watchdog restarts its count: the new image's first check comes a period after its start.
    notifyManager(core::Sprintf("RELOADING=1\nMONOTONIC_USEC=%d\nWATCHDOG=1\nSTATUS=reloading: starting %s",
                                monotonicUsec(), path));
    log::Printf("reloading: handing over to a new process of %s (version %s)", path, version);
    err = restart(path, sum, version, o->ForbidRestarts(), o->HealthCheck());
  }
  notifyManager("READY=1\nSTATUS=" + sys::notify::StatusLine("reload failed, running on: " + err.text()));
  return err;
}

// ---- the watchdog -------------------------------------------------------------------------------

WatchdogTask::~WatchdogTask() {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->stopped = true;
  if (state_->timer != 0) (void)core::loop::Cancel(state_->timer);
}

std::unique_ptr<WatchdogTask> WatchdogTask::Start(supervisor::SupervisorPtr sup, core::Duration interval) {
  auto task = std::unique_ptr<WatchdogTask>(new WatchdogTask);
  task->state_->sup = std::move(sup);
  task->state_->period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval / 2);
  schedule(task->state_);
  return task;
}

void WatchdogTask::schedule(const std::shared_ptr<State>& st) {
  std::lock_guard<std::mutex> l(st->mu);
  if (st->stopped) return;
  st->timer = core::loop::At(std::chrono::steady_clock::now() + st->period, [weak = std::weak_ptr<State>(st)] {
    auto s = weak.lock();
    if (!s) return;
    // Running here proves the event loop goes round; the main loop proves it by its heartbeat.
    if (mainLoopAlive(*s->sup, std::chrono::steady_clock::now(), s->period)) notifyManager("WATCHDOG=1");
    schedule(s);
  }, "watchdog");
}

bool WatchdogTask::mainLoopAlive(supervisor::Supervisor& sup, std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::duration period) {
  auto age = now - sup.Heartbeat();
  if (age < period) return true;
  // Quiet for a whole period (polls may be further apart): a live loop answers the ping before
  // the next check. Quiet for two periods, a whole watchdog interval: it is stuck.
  sup.Ping();
  return age < 2 * period;
}

}  // namespace orv::agent
