#include "provider/ps/ps.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/format.h"
#include "log/log.h"
#include "optionset/optionset.h"
#include "sys/errors.h"
#include "sys/kernel.h"
#include "sys/process.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace orv::provider::ps {
namespace {


std::vector<std::string> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (;;) {
    auto i = s.find(sep);
    if (i == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

class processState : public ProcessState {
 public:
  processState(int pid, int status) : pid_(pid), status_(status) {}
  bool Exited() const override { return WIFEXITED(status_); }
  bool Success() const override { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  int Sys() const override { return status_; }
  int ExitCode() const override { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  std::string String() const override {
    if (WIFEXITED(status_)) return core::Sprintf("exit status %d", WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) {
      std::string s = "signal: " + SignalText(WTERMSIG(status_));
      if (WCOREDUMP(status_)) s += " (core dumped)";
      return s;
    }
    if (WIFSTOPPED(status_)) return "stop signal: " + SignalText(WSTOPSIG(status_));
    if (WIFCONTINUED(status_)) return "continued";
    return core::Sprintf("unknown wait status %d", status_);
  }
  int pid() const { return pid_; }

 private:
  int pid_;
  int status_;
};

class process : public Process {
 public:
  process(int pid, int ppid, std::string name, std::vector<std::string> args)
      : pid_(pid), ppid_(ppid), name_(std::move(name)), args_(std::move(args)) {}

  std::vector<std::string> Args() const override { return args_; }
  std::string BaseName() const override { return file::Base(name_); }
  bool IsAlive() override {
    if (reaped_.load()) return false;
    if (::kill(pid_, 0) != 0) return false;
    // A zombie still takes signal 0, but it has ended: its lock files are free and it runs
    // nothing. Its state letter follows the last ") " of the stat line.
    auto [stat, err] = sys::ReadFile(core::Sprintf("/proc/%d/stat", pid_));
    if (!err) {
      auto i = stat.rfind(") ");
      if (i != std::string::npos && i + 2 < stat.size() && stat[i + 2] == 'Z') return false;
    }
    return true;
  }
  core::Error Kill(Signal sig) override {
    // Once reaped, the process ID may already belong to another process.
    if (reaped_.load()) return sys::Errno(ESRCH);
    if (::kill(pid_, sig) != 0) return sys::Errno(errno);
    return {};
  }
  std::string Name() const override { return name_; }
  int PPid() const override { return ppid_; }
  int Pid() const override { return pid_; }

  core::Result<checksum::Digest> Sum(checksum::Hash& hash) override {
    std::lock_guard<std::mutex> l(sumMux_);
    if (!sum_.empty() && sumType_ == hash.Kind()) return {sum_, {}};
    hash.Reset();
    auto [d, err] = file::sum(core::Sprintf("/proc/%d/exe", pid_), hash);
    if (err) {
      sum_.clear();
      sumType_.clear();
      return {{}, err};
    }
    sum_ = d;
    sumType_ = hash.Kind();
    return {d, {}};
  }

  std::string TCPBindings(int, bool flag) override { return processBindings(pid_, ppid_, BaseName(), flag); }

  core::Result<ProcessStatePtr> Wait() override {
    std::lock_guard<std::mutex> l(waitMux_);
    if (!waited_) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        exitError_ = sys::SyscallError("wait", errno);
      } else {
        exitState_ = NewProcessState(pid_, status);
        reaped_.store(true);
      }
      waited_ = true;
    }
    return {exitState_, exitError_};
  }

  std::string String() const override { return core::Sprintf("%s:%d", args_.empty() ? "" : args_[0], pid_); }

 private:
  const int pid_;
  const int ppid_;
  const std::string name_;
  const std::vector<std::string> args_;

  std::mutex sumMux_;
  checksum::Digest sum_;
  std::string sumType_;

  std::mutex waitMux_;
  bool waited_ = false;
  ProcessStatePtr exitState_;
  core::Error exitError_;
  std::atomic<bool> reaped_{false};
};

bool isHex64(std::string_view s) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string SignalText(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof names / sizeof names[0])) return names[sig];
  return core::Sprintf("signal %d", sig);
}

ProcessStatePtr NewProcessState(int pid, int waitStatus) { return std::make_shared<processState>(pid, waitStatus); }

ProcessPtr NewProcess(int pid, int ppid, std::string name, std::vector<std::string> args) {
  return std::make_shared<process>(pid, ppid, std::move(name), std::move(args));
}

std::string TrimExeFilename(std::string path) {
  static const std::string_view deleted = " (deleted)";
  if (path.size() >= 10 && std::string_view(path).substr(path.size() - deleted.size()) == deleted) {
    path.resize(path.size() - deleted.size());
  }
  auto semi = path.rfind(';');
  if (semi != std::string::npos && semi > 0) {
    std::string_view tail = std::string_view(path).substr(semi + 1);
    if (tail.empty() || isHex64(tail)) path.resize(semi);
  }
  return path;
}

namespace {

// The executable link of a process; refused is set when the link exists but may not be read.
core::Result<std::string> readExe(int pid, bool& refused) {
  refused = false;
  auto [target, err] = sys::Readlink(core::Sprintf("/proc/%d/exe", pid));
  if (!err) return {target, {}};
  int e = sys::ErrnoOf(err);
  refused = e == EACCES || e == EPERM;
  return {"", err};
}

// What the helper (if installed) says the executables of pids are; "" where it does not know.
std::vector<std::string> askExecutables(const std::vector<int>& pids) {
  const auto& ask = processExecutables.Get();
  std::vector<std::string> out;
  if (ask && !pids.empty()) out = ask(pids);
  if (out.size() != pids.size()) out.assign(pids.size(), "");
  return out;
}

// The names another user's process goes by, best first: the command line's text up to its first
// NUL; for a command line that is one string (a server that set its process title, such as
// "redis-server 127.0.0.1:6379") its first blank-separated word; and the kernel's command name
// (/proc/PID/comm, at most 15 characters).
std::vector<std::string> fallbackNames(int pid) {
  std::vector<std::string> out;
  auto [cmdline, cerr] = sys::ReadFile(core::Sprintf("/proc/%d/cmdline", pid));
  if (!cerr) {
    auto nul = cmdline.find('\0');
    std::string first = cmdline.substr(0, nul);
    if (!first.empty()) {
      out.push_back(first);
      bool oneString = nul == std::string::npos || cmdline.find_first_not_of('\0', nul) == std::string::npos;
      auto blank = first.find(' ');
      if (oneString && blank != std::string::npos && blank > 0) out.push_back(first.substr(0, blank));
    }
  }
  auto [comm, merr] = sys::ReadFile(core::Sprintf("/proc/%d/comm", pid));
  if (!merr) {
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    if (!comm.empty()) out.push_back(comm);
  }
  return out;
}

}  // namespace

core::Result<std::string> GetProcessFilename(int pid) {
  bool refused = false;
  auto [target, err] = readExe(pid, refused);
  if (!err) return {target, {}};
  if (!refused) return {"", err};
  if (auto known = askExecutables({pid}); !known[0].empty()) return {known[0], {}};
  auto [cmdline, cerr] = sys::ReadFile(core::Sprintf("/proc/%d/cmdline", pid));
  if (cerr) return {"", cerr};
  if (cmdline.empty()) return {"", file::ErrUnexpectedEOF};
  auto nul = cmdline.find('\0');
  if (nul != std::string::npos) cmdline.resize(nul);
  if (cmdline.empty()) return {"", file::ErrEOF};
  return {cmdline, {}};
}

int ParentFromStat(std::string_view stat) {
  auto parts = splitAll(stat, ") ");
  if (parts.size() != 2) return 0;
  // state, parent, the rest
  std::vector<std::string> fields;
  std::string_view rest = parts[1];
  for (int i = 0; i < 2; i++) {
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    fields.emplace_back(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
  }
  fields.emplace_back(rest);
  if (fields.size() != 3 || fields[0].size() != 1) return 0;
  int v = 0;
  auto [p, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), v);
  return ec == std::errc() && p == fields[1].data() + fields[1].size() ? v : 0;
}

int PidfdOpen(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

core::Error PidfdSignal(int pidfd, Signal sig) {
#ifdef SYS_pidfd_send_signal
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) return sys::Errno(errno);
  return {};
#else
  (void)pidfd;
  (void)sig;
  return sys::Errno(ENOSYS);
#endif
}

namespace {
// path with its directory's links resolved, as the kernel shows an executable; path itself when
// the directory cannot be resolved.
std::string resolvedDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return (out == "/" ? "" : out) + path.substr(slash);
}
}  // namespace

core::Error SignalExecutable(int pid, const std::string& exe, Signal sig) {
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return sys::Errno(errno);
  // Read after the pidfd names the process: if the pid changed hands in between, the link
  // describes the newcomer, and the signal below fails with ESRCH instead of reaching it.
  auto [target, err] = sys::Readlink(core::Sprintf("/proc/%d/exe", pid));
  core::Error result;
  if (err) {
    result = sys::ErrnoOf(err) == ENOENT ? sys::Errno(ESRCH) : ErrOtherExecutable;
  } else if (std::string runs = TrimExeFilename(target); runs != exe && runs != resolvedDir(exe)) {
    result = ErrOtherExecutable;
  } else {
    result = PidfdSignal(pidfd, sig);
  }
  ::close(pidfd);
  return result;
}

namespace {

// A process whose executable is known: its parent from /proc/PID/stat, its arguments.
core::Result<ProcessPtr> processWithExe(int pid, const std::string& exe) {
  int ppid = 0;
  auto [stat, serr] = sys::ReadFile(core::Sprintf("/proc/%d/stat", pid));
  if (!serr && !stat.empty()) ppid = ParentFromStat(stat);
  auto [cmdline, cerr] = sys::ReadFile(core::Sprintf("/proc/%d/cmdline", pid));
  if (cerr) return {nullptr, cerr};
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  return {NewProcess(pid, ppid, TrimExeFilename(exe), splitAll(cmdline, std::string_view("\0", 1))), {}};
}

}  // namespace

core::Result<ProcessPtr> FindProcess(int pid) {
  auto [exe, eerr] = GetProcessFilename(pid);
  if (eerr) return {nullptr, eerr};
  return processWithExe(pid, exe);
}


namespace {

// The executables of the host's processes, remembered from one lookup to the next, so that a
// lookup costs the same on a host with thousands of processes (one per database connection) as
// on a quiet one: neither a pass over /proc nor a readlink per process.
//
// The table is built once by a pass over /proc and then kept by the kernel's process events (the
// netlink process connector, open to root), which queue on a socket that nobody watches and are
// applied at the start of each lookup: a fork adds a process (it runs its parent's executable
// until it execs), an exec makes its executable be read again, an exit removes it. Thread
// events are dropped in the kernel by a socket filter. Where events were lost (the socket's
// queue overflowed), the table is built again; where the connector is refused (another user, a
// container's own pid namespace), nothing is remembered and every lookup reads every process.
class exeCache {
 public:
  // What a set of processes runs: the cleaned executable; for a process whose executable this
  // one may not read and the helper did not give, the names it goes by (fallbackNames), of which
  // only the first is a path. Shared by every process that runs the same (thousands of
  // database connections are one record).
  struct exeRecord {
    std::vector<std::string> names;
    std::vector<std::string> bases;  // file::Base of each name
    std::unordered_set<int> pids;
  };

  // The lookup's pass: fn(record) for every executable that some process runs, in no
  // particular order.
  core::Error each(const std::function<void(const exeRecord&)>& fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (!triedConnector_) {
      triedConnector_ = true;
      cn_ = openConnector();
    }
    const bool remember = cn_ >= 0;
    if (remember) drainEvents();
    if (!remember || !complete_) {
      clear();
      if (auto err = listProc()) return err;
      complete_ = remember;
    }
    resolvePending();
    for (const auto& [key, rec] : exes_) fn(*rec);
    if (!remember) clear();
    return {};
  }

 private:
  struct entry {
    exeRecord* exe = nullptr;  // null when nothing is known of what it runs
    bool resolved = false;
  };

  void clear() {
    known_.clear();
    exes_.clear();
    pending_.clear();
  }

  // Every process under /proc, unresolved.
  core::Error listProc() {
    int dfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return sys::PathError("open", "/proc", errno);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      long n = ::syscall(SYS_getdents64, dfd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(dfd);
        return sys::PathError("readdirent", "/proc", e);
      }
      if (n == 0) break;
      for (long off = 0; off < n;) {
        struct dirent64 rec;
        std::memcpy(&rec, buf.data() + off, offsetof(struct dirent64, d_name));
        const char* name = buf.data() + off + offsetof(struct dirent64, d_name);
        off += rec.d_reclen;
        if (rec.d_type != DT_DIR && rec.d_type != DT_UNKNOWN) continue;
        long long pid = 0;
        const std::size_t len = ::strnlen(name, rec.d_reclen);
        auto [p, ec] = std::from_chars(name, name + len, pid);
        if (ec != std::errc() || p != name + len || len == 0 || pid < 0 || pid > 0x7fffffffLL) continue;
        markPending(static_cast<int>(pid));
      }
    }
    ::close(dfd);
    return {};
  }

  void markPending(int pid) {
    auto& e = known_[pid];
    if (e.resolved || pending_.empty() || pending_.back() != pid) pending_.push_back(pid);
    e.resolved = false;
  }

  // Ties pid to the record of names (none: not known), or unties it.
  void setExe(int pid, entry& e, std::vector<std::string> names) {
    if (e.exe) {
      e.exe->pids.erase(pid);
      if (e.exe->pids.empty()) exes_.erase(e.exe->names);
      e.exe = nullptr;
    }
    if (names.empty()) return;
    auto& rec = exes_[names];
    if (!rec) {
      rec = std::make_unique<exeRecord>();
      for (const auto& n : names) rec->bases.push_back(file::Base(n));
      rec->names = std::move(names);
    }
    rec->pids.insert(pid);
    e.exe = rec.get();
  }

  void forget(int pid) {
    auto it = known_.find(pid);
    if (it == known_.end()) return;
    setExe(pid, it->second, {});
    known_.erase(it);
  }

  // Reads the executables of the processes added or changed since the last lookup; those this
  // process may not read are asked of the helper all at once.
  void resolvePending() {
    std::vector<int> refusedPids;
    for (int pid : pending_) {
      auto it = known_.find(pid);
      if (it == known_.end() || it->second.resolved) continue;
      auto& e = it->second;
      e.resolved = true;
      bool no = false;
      auto [exe, err] = readExe(pid, no);
      if (no) refusedPids.push_back(pid);
      setExe(pid, e, err ? std::vector<std::string>{} : std::vector<std::string>{TrimExeFilename(exe)});
    }
    pending_.clear();
    if (refusedPids.empty()) return;
    auto given = askExecutables(refusedPids);
    for (std::size_t i = 0; i < refusedPids.size(); i++) {
      auto it = known_.find(refusedPids[i]);
      if (it == known_.end()) continue;
      setExe(refusedPids[i], it->second,
             given[i].empty() ? fallbackNames(refusedPids[i]) : std::vector<std::string>{TrimExeFilename(given[i])});
    }
  }

  // Where the fields of an event sit in a message of the connector.
  static constexpr std::size_t eventAt = NLMSG_HDRLEN + offsetof(struct cn_msg, data);
  static constexpr std::size_t whatAt = eventAt + offsetof(struct proc_event, what);
  static constexpr std::size_t forkPidAt = eventAt + offsetof(struct proc_event, event_data.fork.child_pid);
  static constexpr std::size_t forkTgidAt = eventAt + offsetof(struct proc_event, event_data.fork.child_tgid);
  static constexpr std::size_t exitPidAt = eventAt + offsetof(struct proc_event, event_data.exit.process_pid);
  static constexpr std::size_t exitTgidAt = eventAt + offsetof(struct proc_event, event_data.exit.process_tgid);

  // Applies the queued process events; a lost event makes the table incomplete.
  void drainEvents() {
    constexpr unsigned batch = 16;
    constexpr std::size_t msgSize = 256;
    alignas(struct nlmsghdr) char bufs[batch][msgSize];
    struct iovec iov[batch];
    struct mmsghdr msgs[batch];
    // Bounded: a host that makes events faster than they are read here is treated as lost events.
    for (int round = 0; round < 8192; round++) {
      std::memset(msgs, 0, sizeof msgs);
      for (unsigned i = 0; i < batch; i++) {
        iov[i] = {bufs[i], msgSize};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(cn_, msgs, batch, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {
        complete_ = false;
        continue;
      }
      if (n <= 0) return;
      for (int i = 0; i < n; i++) apply(bufs[i], msgs[i].msg_len);
      if (static_cast<unsigned>(n) < batch) return;
    }
    complete_ = false;
  }

  void apply(const char* msg, std::size_t len) {
    if (len < NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(struct proc_event)) return;
    const auto* cn = reinterpret_cast<const struct cn_msg*>(msg + NLMSG_HDRLEN);
    if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) return;
    struct proc_event ev;
    std::memcpy(&ev, msg + eventAt, sizeof ev);
    if (!complete_) return;  // the table is built again anyway
    switch (ev.what) {
      case proc_event::PROC_EVENT_FORK:
        if (ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid) markPending(ev.event_data.fork.child_tgid);
        break;
      case proc_event::PROC_EVENT_EXEC:
        markPending(ev.event_data.exec.process_tgid);
        break;
      case proc_event::PROC_EVENT_EXIT:
        if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid) forget(ev.event_data.exit.process_tgid);
        break;
      default:
        break;
    }
  }

  // Keeps forks and exits of processes (not threads), execs and the connector's answers.
  static void attachFilter(int s) {
    auto be = [](std::uint32_t v) { return htonl(v); };  // BPF_ABS loads in network order
    struct sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, whatAt),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, be(proc_event::PROC_EVENT_EXEC), 11, 0),
        /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, be(proc_event::PROC_EVENT_NONE), 10, 0),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, be(proc_event::PROC_EVENT_FORK), 1, 0),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, be(proc_event::PROC_EVENT_EXIT), 4, 9),
        /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, forkPidAt),
        /* 6 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, forkTgidAt),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 4, 5),
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, exitPidAt),
        /* 10 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, exitTgidAt),
        /* 12 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
        /* 13 */ BPF_STMT(BPF_RET | BPF_K, 0xffff),
        /* 14 */ BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_fprog prog {};
    prog.len = sizeof code / sizeof code[0];
    prog.filter = code;
    // Without the filter every event comes through and apply() drops the threads'.
    (void)::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
  }

  // The subscribed connector socket, or -1 when the kernel does not confirm the subscription
  // within a second (it refuses other users and ignores other pid namespaces).
  static int openConnector() {
    int s = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (s < 0) return -1;
    struct sockaddr_nl sa {};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = CN_IDX_PROC;
    if (::bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(s);
      return -1;
    }
    attachFilter(s);
    // Room for the events of a busy host between two lookups (about 800 bytes each, the kernel
    // doubles the figure); beyond, the table is built again. Memory is taken only while queued.
    int size = 4 << 20;
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // nlmsghdr, cn_msg, then the operation alone: every kind of event (the socket filter keeps
    // the wanted ones). Linux 6.6 and later also take a mask of the kinds wanted, but then drop
    // the answer to the request itself, which says whether the kernel accepted it.
    const std::uint32_t input = PROC_CN_MCAST_LISTEN;
    const std::size_t inputLen = sizeof input;
    char req[NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof input)] = {};
    auto* h = reinterpret_cast<struct nlmsghdr*>(req);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct cn_msg) + inputLen);
    h->nlmsg_type = NLMSG_DONE;
    auto* cn = static_cast<struct cn_msg*>(NLMSG_DATA(h));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    // The answer carries the acknowledgement number plus one (newer kernels overwrite its
    // sequence number); it goes to every listener, so others' answers are told apart by it.
    const std::uint32_t cookie = (static_cast<std::uint32_t>(::getpid()) << 8) ^ 0x6f72766bU;
    cn->ack = cookie;
    cn->len = static_cast<std::uint16_t>(inputLen);
    std::memcpy(cn->data, &input, inputLen);
    if (::send(s, req, h->nlmsg_len, 0) != static_cast<ssize_t>(h->nlmsg_len)) {
      ::close(s);
      return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    alignas(struct nlmsghdr) char msg[512];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd pfd {s, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::recv(s, msg, sizeof msg, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)) continue;
      if (n < 0) break;
      if (static_cast<std::size_t>(n) < eventAt + sizeof(struct proc_event)) continue;
      const auto* got = reinterpret_cast<const struct cn_msg*>(msg + NLMSG_HDRLEN);
      struct proc_event ev;
      std::memcpy(&ev, msg + eventAt, sizeof ev);
      if (ev.what != proc_event::PROC_EVENT_NONE || got->ack != cookie + 1) continue;
      if (ev.event_data.ack.err != 0) break;
      return s;
    }
    ::close(s);
    return -1;
  }

  std::mutex mu_;
  bool triedConnector_ = false;
  int cn_ = -1;
  bool complete_ = false;              // known_ holds every process of the host
  std::vector<int> pending_;           // added or changed since the last lookup
  std::unordered_map<int, entry> known_;
  std::map<std::vector<std::string>, std::unique_ptr<exeRecord>> exes_;
};

exeCache& exes() {
  static auto* c = new exeCache;  // lives as long as the process, its socket too
  return *c;
}

// Orders process IDs as the names of /proc as text ("10" before "9").
bool textBefore(int a, int b) {
  char x[16], y[16];
  auto ex = std::to_chars(x, x + sizeof x, a).ptr;
  auto ey = std::to_chars(y, y + sizeof y, b).ptr;
  return std::lexicographical_compare(x, ex, y, ey);
}

}  // namespace

core::Result<std::vector<ProcessPtr>> FindProcsByName(int mode, const std::vector<std::string>& names) {
  std::vector<ProcessPtr> out;
  std::vector<std::pair<int, std::string>> matched;
  auto err = exes().each([&](const exeCache::exeRecord& known) {
    // Only the first name is a path (the executable, or the command line's text).
    for (std::size_t i = 0; i < known.names.size() && (mode <= 1 || i == 0); i++) {
      const std::string& key = mode <= 1 ? known.bases[i] : known.names[i];
      if (std::find(names.begin(), names.end(), key) != names.end()) {
        for (int pid : known.pids) matched.emplace_back(pid, known.names[i]);
        return;
      }
    }
  });
  if (err) return {out, err};
  std::sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return textBefore(a.first, b.first); });
  for (const auto& [pid, name] : matched) {
    auto [proc, ferr] = processWithExe(pid, name);
    if (!ferr && proc) out.push_back(proc);
  }
  return {out, {}};
}

namespace {

[[noreturn]] void childFail(int pipefd, int err) {
  ssize_t r;
  do {
    r = ::write(pipefd, &err, sizeof err);
  } while (r < 0 && errno == EINTR);
  ::_exit(127);
}

// Runs in the forked child: only system calls from here on.
[[noreturn]] void childExec(const char* path, char* const* argv, char* const* envp, const char* dir, int* fds, int n,
                            int pipefd, int nextfd, int openMax, bool newSession, bool newGroup) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // The daemon's handlers are inherited until exec: a signal that arrives (or pends) before it
  // would run one in this child once the mask opens below. Every handled signal gets its default.
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction cur;
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &cur) != 0) continue;
    const bool handled = (cur.sa_flags & SA_SIGINFO) ? cur.sa_sigaction != nullptr
                                                     : cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN;
    if (handled) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);

  if (newSession && ::setsid() < 0) childFail(pipefd, errno);
  if (newGroup && !newSession && ::setpgid(0, 0) < 0) childFail(pipefd, errno);
  if (pipefd < n) {
    int moved = ::fcntl(pipefd, F_DUPFD_CLOEXEC, nextfd);
    if (moved < 0) childFail(pipefd, errno);
    pipefd = moved;
    nextfd = moved + 1;
  }
  // Move every source that a lower target would overwrite out of the way first.
  for (int i = 0; i < n; i++) {
    if (fds[i] >= 0 && fds[i] < i) {
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, nextfd);
      if (moved < 0) childFail(pipefd, errno);
      fds[i] = moved;
      nextfd = moved + 1;
    }
  }
  for (int i = 0; i < n; i++) {
    if (fds[i] < 0) {
      ::close(i);
    } else if (fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) < 0) childFail(pipefd, errno);
    } else if (::dup2(fds[i], i) < 0) {
      childFail(pipefd, errno);
    }
  }
  // Nothing else reaches the new program.
  if (::syscall(SYS_close_range, static_cast<unsigned>(n), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = n; fd < openMax; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (dir[0] != '\0' && ::chdir(dir) != 0) childFail(pipefd, errno);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  childFail(pipefd, errno);
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

core::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv, const SpawnAttr& attr) {
  // Everything the child uses is prepared here: after fork it may only make system calls.
  std::vector<char*> cargv = cStrings(argv);
  std::vector<char*> cenv = cStrings(attr.env);
  std::vector<int> fds = attr.fds;
  int n = static_cast<int>(fds.size());
  struct rlimit rl;
  int openMax = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1048576) {
    openMax = static_cast<int>(rl.rlim_cur);
  }

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return {-1, sys::PathError("fork/exec", path, errno)};
  int nextfd = std::max(n, errPipe[1] + 1);
  for (int fd : fds) nextfd = std::max(nextfd, fd + 1);

  // No signal handler may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    childExec(path.c_str(), cargv.data(), cenv.data(), attr.dir.c_str(), fds.data(), n, errPipe[1], nextfd, openMax,
              attr.setsid, attr.newGroup);
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    return {-1, sys::PathError("fork/exec", path, forkErr)};
  }
  // The pipe closes on a successful exec; otherwise the child sends its errno.
  int childErr = 0;
  std::size_t got = 0;
  while (got < sizeof childErr) {
    ssize_t r = ::read(errPipe[0], reinterpret_cast<char*>(&childErr) + got, sizeof childErr - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(errPipe[0]);
  if (got == sizeof childErr) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, sys::PathError("fork/exec", path, childErr)};
  }
  return {pid, {}};
}

core::Result<ProcessPtr> StartProcess(const std::string& path, const std::vector<std::string>& argv,
                                      const ProcAttr& attr) {
  log::Debugf("startProcess %s argv=%v dir=%s", path, optionset::MaskArgs(argv), attr.Dir);
  SpawnAttr sa;
  sa.dir = attr.Dir;
  sa.env = attr.Env ? attr.Env->List() : env::OsList();
  for (const auto& f : attr.Files) sa.fds.push_back(f ? f->OsFile() : -1);
  sa.newGroup = attr.NewGroup;
  core::Result<pid_t> r;
  {
    auto lock = sys::OpenLock();
    r = Spawn(path, argv, sa);
  }
  if (r.second) return {nullptr, r.second};
  return {NewProcess(r.first, 0, path, argv), {}};
}

core::Error Exec(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::vector<int>& fds) {
  auto setFlags = [](const std::vector<int>& list, int flags) {
    for (int fd : list) {
      if (::fcntl(fd, F_SETFD, flags) != 0) {
        log::Fatalf("unable to set flags (%d) for descriptor %d: %s", flags, fd, sys::Errno(errno));
      }
    }
  };
  std::vector<char*> cargv = cStrings(argv);
  std::vector<char*> cenv = cStrings(env);
  setFlags(fds, 0);
  ::execve(path.c_str(), cargv.data(), cenv.data());
  int e = errno;
  setFlags(fds, FD_CLOEXEC);
  return sys::Errno(e);
}

}  // namespace orv::provider::ps
