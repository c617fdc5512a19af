// The first half of the main routine: from process start until the agent runs as the single
// background instance that knows its OS host.
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "agent/agent.h"
#include "agent/internal.h"
#include "agent/status.h"
#include "apiclient/apiclient.h"
#include "core/clock.h"
#include "core/format.h"
#include "daemon/daemon.h"
#include "log/log.h"
#include "optionset/optionset.h"
#include "provider/api/api.h"
#include "provider/env/env.h"
#include "provider/sys/sys.h"
#include "supervisor/program/initlog.h"
#include "sys/notify.h"
#include "sys/process.h"
#include "sys/random.h"
#include "xnet/url.h"
#include "xnet/xnet.h"

namespace orv::agent {

namespace file = provider::file;
namespace ps = provider::ps;
namespace env = provider::env;

namespace {

// ---- process-wide state -------------------------------------------------------------------------

std::mutex optsMu;
std::shared_ptr<config::AppOptions>& optsRef() {
  static auto* o = new std::shared_ptr<config::AppOptions>();
  return *o;
}

// The start-up message stream: a copy of standard error taken before logging may redirect
// descriptor 2 into the log file; -1 drops everything.
int startupFd = -1;

// Output readers whose descriptors must stay open (see copyOutputStreams).
std::mutex keptMu;
std::vector<file::ReaderPtr>& keptReaders() {
  static auto* v = new std::vector<file::ReaderPtr>();
  return *v;
}

// ---- one processor ------------------------------------------------------------------------------

cpu_set_t originalSet;
bool haveOriginalSet = false;

void restoreInChild() {
  if (haveOriginalSet) (void)::sched_setaffinity(0, sizeof originalSet, &originalSet);
}

// Every thread of the process, the calling one included.
void setAllThreads(const cpu_set_t& set) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) {
    (void)::sched_setaffinity(0, sizeof set, &set);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    (void)::sched_setaffinity(static_cast<pid_t>(std::atoi(e->d_name)), sizeof set, &set);
  }
  ::closedir(d);
}

// ---- start-up helpers ---------------------------------------------------------------------------

// Descriptors 0 to 2 are the standard streams and 3 is where the lock file lives (a new image of
// the agent finds it there): fill whichever of them is closed with /dev/null so that nothing else
// gets those numbers by accident.
void reserveLowDescriptors() {
  for (int fd = 0; fd <= 3; fd++) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR | (fd == 3 ? O_CLOEXEC : 0));
    if (n >= 0 && n != fd) {
      (void)::dup3(n, fd, fd == 3 ? O_CLOEXEC : 0);
      ::close(n);
    }
  }
}

[[noreturn]] void failStartup(int status, const std::string& text) {
  detail::startupWrite(text);
  // The service manager shows the reason beside the exit status.
  notifyStatus(text);
  exitNow(status);
}

// Options and the one-shot modes; the process ends here for every one-shot mode and every
// failure before logging exists.
std::shared_ptr<config::AppOptions> startup() {
  auto [o, err] = config::Options();
  if (err) {
    // Printed even with `silent`, which is not known yet.
    std::string line = err.text() + "\n";
    if (log::IsJournalStream(2)) line = log::JournalPrefix(3) + line;
    std::fwrite(line.data(), 1, line.size(), stderr);
    exitNow(2);
  }
  if (o->SelfTest()) exitNow(selfTest(*o));
  if (o->Status() || o->StatusJSON()) exitNow(statusCommand(*o, o->StatusJSON()));
  if (o->HelpSecret()) {
    o->Usage(true);
    exitNow(0);
  }
  if (o->License()) {
    std::string text = config::LicenseText() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    exitNow(0);
  }
  if (o->AllKnownDrivers()) {
    detail::showAllDrivers();
    exitNow(0);
  }
  if (o->AllKnownAgents()) {
    detail::showAllAgents();
    exitNow(0);
  }
  if (o->Silent() && startupFd >= 0) {
    ::close(startupFd);
    startupFd = -1;
  }
  if (o->APIToken().empty()) failStartup(3, "api-token flag required\n");
  if (auto nerr = xnet::NetSetup(o->ProxyURI(), o->OverrideOsCerts(), o->SkipCerts())) {
    failStartup(4, core::Sprintf("bad proxy: %s\n", nerr));
  }
  provider::api::initClient(o->APIURI(), o->APIToken());
  if (o->SelfDelete()) {
    SetOpts(o);
    exitNow(selfDelete(*o));
  }
  for (const auto& b : o->IgnoreBindings()) {
    if (xnet::GetBindStr(b).empty()) failStartup(2, core::Sprintf("invalid binding values: %v\n", o->IgnoreBindings()));
  }
  if (!o->ReleaseKeys().empty()) {
    auto [keys, kerr] = minisign::LoadKeys(o->ReleaseKeys());
    if (kerr) failStartup(2, core::Sprintf("bad release-keys: %s\n", kerr));
    detail::releaseKeys() = keys;
  }
  return o;
}

// In the process the user started: open and lock the single-instance lock file, on descriptor 3.
void takeLock(const config::AppOptions& o) {
  std::string path = core::Sprintf("%s/%s", o.LockDir(), o.AppName());
  if (auto derr = file::checkPrivateDir("lock", o.LockDir(), true)) {
    failStartup(5, core::Sprintf("error opening lock file: %s\n", derr));
  }
  auto [f, err] = file::openFile(path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0400, 0700);
  if (err) failStartup(5, core::Sprintf("error opening lock file: %s\n", err));
  if (f->OsFile() != 3) {
    if (::dup3(f->OsFile(), 3, O_CLOEXEC) < 0) {
      failStartup(5, core::Sprintf("error opening lock file: dup %s: %s\n", path, std::strerror(errno)));
    }
    (void)f->Close();  // descriptor 3 holds the lock file now
    f = file::newFile(3, path);
  }
  if (f->TryLock()) failStartup(5, "another instance appears to be running\n");
  detail::lockFile() = f;
}

// The status socket, from the moment this process holds the lock: it answers with the start-up
// record until the run phase gives it the running daemon's. The error says why there is none.
core::Error openStatusSocket(const config::AppOptions& o) {
  // The pid file, written later, makes its directory when missing; the socket comes first now,
  // so it makes it here (the check below still applies to what it names).
  (void)file::mkdirAll.Get()(o.PidDir(), 0755);
  auto [path, perr] = statusSocketIn(o.PidDir(), o.AppName());
  if (perr) return perr;
  auto [srv, err] = StatusServer::Start(
      path,
      [name = o.AppName(), version = o.Version(), api = xnet::MaskPassword(o.APIURI())] {
        return gatherStartup(name, version, api, detail::startedAt());
      },
      file::effectiveUID.Get()());
  if (err) return err;
  detail::statusServer() = std::move(srv);
  return {};
}

// The agents this daemon runs besides itself: the OS agents and those of the drivers in use.
std::vector<std::string> stopAgents(const config::AppOptions& o) {
  std::vector<std::string> agents(DefaultOsAgents().begin() + 1, DefaultOsAgents().end());
  for (auto& a : detail::driverAgents(o.UseDrivers())) agents.push_back(std::move(a));
  return agents;
}

// Waits until the API answers, within the configured tries.
void reachAPI(const config::AppOptions& o, bool started) {
  std::int64_t retries = started ? 0 : o.StartupNetworkRetries();
  notifyStatus("reaching the API");
  for (std::int64_t i = 1;; i++) {
    auto [resp, err] = provider::api::Ping.Get()->Ping();
    if (!err) {
      if (i > 1 || started) log::Printf("Reached API on try %d; %t", i, false);
      return;
    }
    if (i > retries) {
      std::string msg = core::Sprintf("error reaching API: %s", err);
      if (!started) detail::startupWrite(msg + "\n");
      log::Warnf("%s", msg);
      notifyStatus(msg);
      exitNow(7);
    }
    notifyStatus(core::Sprintf("waiting for the API: %s, try %d, next in %s", err, i, o.StartupNetworkRetryInterval()));
    core::clock::Sleep(o.StartupNetworkRetryInterval());
  }
}

// The agents' standard error pipes that the service manager kept for this daemon (passed as
// LISTEN_FDS, named by the agent's instance as the daemon stored them): read on as if inherited.
void readStoredInitlogs() {
  std::vector<supervisor::program::Initlog> logs;
  for (auto& [fd, name] : sys::notify::TakeListenFds()) {
    struct stat st;
    if (name.rfind(supervisor::program::kInitlogFdPrefix, 0) == 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      logs.push_back({fd, name.substr(std::strlen(supervisor::program::kInitlogFdPrefix))});
    } else {
      log::Warnf("closing descriptor %d (%s) passed by the service manager", fd, name);
      ::close(fd);
    }
  }
  if (logs.empty()) return;
  log::Printf("reading on the standard error of %d agent%s kept by the service manager", logs.size(),
              logs.size() == 1 ? "" : "s");
  supervisor::program::ReadInitlogs(logs);
}

}  // namespace

// ---- shared state -------------------------------------------------------------------------------

namespace detail {

file::FilePtr& lockFile() {
  static auto* f = new file::FilePtr();
  return *f;
}

std::unique_ptr<StatusServer>& statusServer() {
  static auto* s = new std::unique_ptr<StatusServer>();
  return *s;
}

void startupWrite(const std::string& text, int priority) {
  if (startupFd < 0) return;
  // On the journal's stream each line carries its severity.
  static const bool journal = log::IsJournalStream(startupFd);
  std::string prefixed;
  if (journal) {
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
      prefixed += log::JournalPrefix(priority);
      prefixed.append(text, start, end - start);
      start = end;
    }
  }
  const std::string& out = journal ? prefixed : text;
  const char* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    ssize_t w = ::write(startupFd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void copyOutputStreams(const file::ReaderPtr& out, const file::ReaderPtr& err) {
  std::lock_guard<std::mutex> l(keptMu);
  for (const auto& [r, prefix] : {std::pair{out, "(stdout)"}, std::pair{err, "(stderr)"}}) {
    auto f = std::dynamic_pointer_cast<file::File>(r);
    if (!f || f->OsFile() < 0) continue;
    keptReaders().push_back(f);
    // The copier owns a descriptor of its own, so the original stays open whatever the copier does.
    int fd = ::fcntl(f->OsFile(), F_DUPFD_CLOEXEC, 10);
    if (fd >= 0) log::WriteStream(log::WARN, fd, prefix);
  }
}

void restoreProcessorSet() { restoreInChild(); }

}  // namespace detail

// ---- options ------------------------------------------------------------------------------------

std::shared_ptr<config::AppOptions> Opts() {
  std::lock_guard<std::mutex> l(optsMu);
  auto& o = optsRef();
  if (!o) o = config::NewDefaults();
  return o;
}

void SetOpts(std::shared_ptr<config::AppOptions> o) {
  std::lock_guard<std::mutex> l(optsMu);
  optsRef() = std::move(o);
}

const std::vector<std::string>& DefaultOsAgents() {
  static const std::vector<std::string> agents{config::kAppName, "orv-aggregator", "orv-os-metrics"};
  return agents;
}

[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// ---- one processor ------------------------------------------------------------------------------

void limitToOneProcessor() {
  static std::once_flag atfork;
  cpu_set_t current;
  CPU_ZERO(&current);
  if (::sched_getaffinity(0, sizeof current, &current) != 0) return;
  if (!haveOriginalSet) {
    originalSet = current;
    haveOriginalSet = true;
    // Processes started by fork get the set back before they run anything else.
    std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, restoreInChild); });
  }
  int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &originalSet)) {
    cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; i++) {
      if (CPU_ISSET(i, &originalSet)) {
        cpu = i;
        break;
      }
    }
    if (cpu < 0) return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  setAllThreads(one);
}

// ---- logging ------------------------------------------------------------------------------------

core::Error logInit() {
  auto o = Opts();
  const std::string type = o->LogType();
  if (type == "file") {
    if (auto err = file::mkdirAll(o->LogDir(), 0755)) return err;
    // The log is written as this user: its directory must be its own, like the other directories.
    if (auto err = file::checkPrivateDir("log", o->LogDir(), false)) return err;
    log::logfile::Options lo;
    lo.MaxSize = o->LogMaxSize() * 1000000;
    lo.MaxBackups = static_cast<int>(o->LogMaxBackups());
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    std::string dir = o->LogDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (auto err = log::UseLogfile(dir + "/" + o->AppName() + ".log", lo)) return err;
  } else if (type == "syslog") {
    if (auto err = log::UseSyslog(o->AppName())) return err;
  } else if (type != "stderr") {
    return core::Errorf("illegal value for log-type: %s", type);
  }
  log::SetLevel(o->LogLevel());
  if (auto c = provider::api::Client.Get()) c->SetLog(apiclient::AgentLogger());
  return {};
}

// ---- pid file -----------------------------------------------------------------------------------

std::string pidfilePath() {
  auto o = Opts();
  return core::Sprintf("%s/%s.pid", o->PidDir(), o->AppName());
}

core::Error writeCustomPidfile(int pid) {
  const std::string path = pidfilePath();
  const std::string tmp = core::Sprintf("%s.tmp.%d.%d", path, ::getpid(), sys::RandInt63n(999999999));
  struct removeTemp {
    const std::string& p;
    bool created = false;
    ~removeTemp() {
      if (created) (void)file::removeFile(p);
    }
  } cleanup{tmp};
  // A new file of our own: never one (or a link) that someone put at the temporary name.
  auto [f, err] = file::openFile(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644, 0755);
  if (err) return err;
  cleanup.created = true;
  auto [n, werr] = file::WriteString(*f, core::Sprintf("%d\n", pid));
  (void)n;
  auto cerr = f->Close();
  if (werr) return werr;
  if (cerr) return cerr;
  if (auto rerr = file::renameFile(tmp, path)) return rerr;
  log::Debugf("writeCustomPidfile(%d) success", pid);
  return {};
}

core::Error writePidfile() { return writeCustomPidfile(::getpid()); }

void removePidfile() { (void)file::removeFile(pidfilePath()); }

// ---- runtime tuning -----------------------------------------------------------------------------

std::string mergeTuningList(const std::string& current, const std::vector<std::string>& add) {
  std::vector<std::string> entries;
  auto push = [&](std::string e) {
    auto b = e.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return;
    auto last = e.find_last_not_of(" \t\r\n");
    e = e.substr(b, last - b + 1);
    for (const auto& x : entries) {
      if (x == e) return;
    }
    entries.push_back(std::move(e));
  };
  std::size_t start = 0;
  for (;;) {
    auto comma = current.find(',', start);
    push(current.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const auto& a : add) push(a);
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ",";
    out += e;
  }
  return out;
}

// ORV_RUNTIME_TUNING is read by the runtime of the agent programs this agent starts; the entries
// ask it to hand freed memory back to the system at once (release_memory=eager) and not to
// pre-empt its threads asynchronously (async_preempt=off).
void tuneRuntime() {
  std::string current = env::lookupEnv(kRuntimeTuningVar).value_or("");
  std::string merged = mergeTuningList(current, {kTuneReleaseMemory, kTuneAsyncPreempt});
  if (auto err = env::setEnv(kRuntimeTuningVar, merged)) log::Warnf("can't set %s: %s", kRuntimeTuningVar, err);
}

// ---- the main routine ---------------------------------------------------------------------------

core::clock::Time& detail::startedAt() {
  static core::clock::Time t{};
  return t;
}

minisign::KeysPtr& detail::releaseKeys() {
  static minisign::KeysPtr keys;
  return keys;
}

static void tuneMalloc() {
  // The daemon's threads mostly wait; one allocation arena serves them all, where glibc would
  // give each thread that allocates an arena of its own (heap pages that stay private each).
  (void)::mallopt(M_ARENA_MAX, 1);
  // Large buffers (a big answer, a JSON document) are mapped apart from the heap and unmapped
  // when freed. Left to itself glibc raises this threshold after each such free, and the next
  // large buffers stay in the heap for good.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

int Main(int argc, char** argv) {
  // Started by a stopping daemon to keep the pipes of the agents it leaves running read.
  if (const char* fds = ::getenv(supervisor::program::kDrainVar)) return supervisor::program::DrainMain(fds);
  // The service manager's variables, out of the environment before anything is started, and the
  // descriptors it passed moved above the low numbers the lock file needs.
  sys::notify::Init();
  tuneMalloc();
  detail::startedAt() = core::clock::Now();
  // One processor for the agent's own threads. The panic catcher is main's: it wraps this whole
  // routine.
  limitToOneProcessor();
  ::signal(SIGPIPE, SIG_IGN);
  reserveLowDescriptors();
  catchReloadEarly();
  startupFd = ::fcntl(2, F_DUPFD_CLOEXEC, 10);

  // Options, one-shot modes; the parsed options become the process-wide ones.
  std::vector<std::string> args(argv, argv + argc);
  sys::SetArgs(args);
  optionset::osArgs.Set(std::move(args));
  detail::registerDrivers();
  auto o = startup();
  SetOpts(o);
  auto [started, sameProcess] = startedBySupervisor();
  // Until the running daemon has handed over, the service manager takes messages from it only.
  if (started && !sameProcess) sys::notify::Hold(true);
  // A new image of the running daemon: the watchdog counts from here.
  if (started && sameProcess) notifyManager("WATCHDOG=1");

  // The single-instance lock: taken by the process the user started, inherited by the others.
  if (started) {
    detail::lockFile() = lockFromParent();
  } else if (daemon::stage() == 0) {
    takeLock(*o);
  }
  // With the lock held, --status answers: here, unless this is the intermediate stage of
  // daemonizing (which only starts the next), or a new version whose predecessor still answers
  // (until it has handed over, below).
  core::Error statusErr;
  // The same holds for SIGTERM, which from here ends the agents left running too.
  if (started ? sameProcess : daemon::stage() != 1) {
    statusErr = openStatusSocket(*o);
    catchStopEarly(stopAgents(*o));
  }

  // Logging.
  if (auto err = logInit()) failStartup(6, err.text() + "\n");
  if (statusErr) log::Warnf("no status socket: %s", statusErr);
  if (o->LogType() == "stderr" && !o->Foreground() && !started && daemon::stage() == 0) {
    // The background process has no terminal: its standard error is a pipe that only drains.
    detail::startupWrite(
        "log-type stderr without --foreground: the background process drops every log line; "
        "use --foreground to keep the log on standard error, or --log-type=file\n",
        log::Priority(log::WARN));
  }

  // Host facts.
  auto [facts, ferr] = provider::sys::getOsHostInfo(o->Hostname());
  if (ferr) log::Fatalf("couldn't get os info: %s", ferr);

  // Once, in the process the user started: the start-up line and the API check.
  if (daemon::stage() == 0) {
    std::string host = facts.Hostname;
    if (!o->Hostname().empty()) host += " (forced)";
    log::Printf("%s version %s starting on host %s", o->AppName(), o->Version(), host);
    reachAPI(*o, started);
  }

  // Runtime tuning inherited by the agent programs.
  tuneRuntime();

  // Into the background (or, for a new version started by the old one, the streams it hands over).
  std::optional<apiclient::Host> host;
  bool lookedUp = false;
  if (started) {
    if (!sameProcess) {
      auto [h, err] = lookupOsHost(facts);
      if (err) log::Fatalf("OS host lookup failed: %s", err);
      host = h;
      lookedUp = true;
      syncWithParent();
      sys::notify::Hold(false);
      if (auto err = openStatusSocket(*o)) log::Warnf("no status socket: %s", err);
      catchStopEarly(stopAgents(*o));
    }
    // The standard error of the agents the previous process started.
    if (const char* logs = ::getenv(supervisor::program::kInitlogVar)) {
      supervisor::program::ReadInitlogs(supervisor::program::DecodeInitlogs(logs));
    }
    if (!o->Foreground()) {
      auto [out, errs] = streamsFromParent();
      detail::copyOutputStreams(out, errs);
    }
  } else if (!o->Foreground()) {
    daemon::DaemonAttr da;
    da.ProgramName = o->AppName();
    da.CaptureOutput = true;
    da.Files = {&detail::lockFile()};
    auto [out, errs, err] = daemon::makeDaemon(da);
    if (err) log::Fatalf("couldn't daemonize: %s", err);
    detail::copyOutputStreams(out, errs);
  }
  ::unsetenv(supervisor::program::kInitlogVar);
  // The standard error of the agents a daemon that died left behind, kept by the service manager.
  readStoredInitlogs();

  // The pid file.
  if (auto err = writePidfile()) log::Warnf("unable to write pid file: %s", err);

  // The OS host and its default agents. The pid file is written: a fatal end from here on removes
  // it first.
  if (!lookedUp) {
    notifyStatus("looking up the OS host");
    auto [h, err] = lookupOsHost(facts);
    if (err) {
      removePidfile();
      log::Fatalf("OS host lookup failed: %s", err);
    }
    host = h;
  }
  if (!host) {
    notifyStatus("registering the OS host");
    auto [h, err] = registerOsHost(facts);
    if (err) {
      removePidfile();
      log::Fatalf("OS host registration failed: %s", err);
    }
    host = h;
  }
  if (auto err = registerOsAgents(host->id)) {
    removePidfile();
    log::Fatalf("couldn't add default agents: %s", err);
  }

  return detail::runPhase(facts, host->id, host->name.empty() ? facts.Hostname : host->name);
}

}  // namespace orv::agent
