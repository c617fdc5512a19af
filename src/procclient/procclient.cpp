#include "procclient/procclient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "apiclient/records.h"
#include "core/format.h"
#include "core/thread.h"
#include "log/log.h"
#include "procclient/wire.h"
#include "provider/api/api.h"
#include "provider/ps/ps.h"
#include "sys/errors.h"

namespace orv::procclient {

namespace {

using sys::ps::Bindings;

// Reports an event to the service in the calling thread (the event senders live in a layer
// above this one).
void createEvent(std::uint64_t hostID, const std::string& type, const std::string& level, const std::string& message) {
  auto ev = apiclient::NewEvent(hostID, type, level, message);
  auto events = provider::api::Events.Get();
  core::Error err = events ? events->Create(ev).second : core::Error::New("no API client");
  if (err) log::Warnf("failed to send '%s' event (%s): %s", type, message, err);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One run of the helper: its process, the two streams and the signals of its end.
struct life {
  pid_t pid = -1;
  int in = -1;   // the helper's standard input (we write requests)
  int out = -1;  // the helper's standard output (we read answers)
  wire::Encoder enc{-1};
  wire::Decoder dec{-1, wire::kMaxResponse};
  core::Signal cancel = core::Signal::New();  // ends this run
  core::Signal exited = core::Signal::New();  // the process has ended (not yet reaped)
  core::Signal finished = core::Signal::New();  // reaped and handed back; the watcher is done
  bool noExes = false;  // this helper does not answer the name search

  ~life() {
    closeFd(in);
    closeFd(out);
  }
};

// Ends a helper that was started but never handed to a watcher.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

std::chrono::steady_clock::time_point replyDeadline() { return std::chrono::steady_clock::now() + replyTimeout.Get(); }

class orvprocHelper {
 public:
  orvprocHelper(core::Signal ctx, std::string path) : ctx_(std::move(ctx)), helperBinary_(std::move(path)) {}
  ~orvprocHelper() {
    std::vector<tasks> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& t : tasks_) t.l->cancel.Close();
      all = std::move(tasks_);
    }
    all.clear();  // joins every watcher, which needs the lock
  }
  orvprocHelper(const orvprocHelper&) = delete;
  orvprocHelper& operator=(const orvprocHelper&) = delete;

  // A running helper; false (warned) when it can't be started.
  bool runningLocked() {
    // A run that is being ended counts as gone.
    if (cmd_ && cmd_->cancel.Closed()) cmd_.reset();
    if (cmd_) return true;
    if (auto err = startLocked()) {
      log::Warnf("%s", err);
      return false;
    }
    return true;
  }

  std::optional<Bindings> lookup(int pid, int ppid, const std::string& name, bool sortBinds) {
    std::lock_guard<std::mutex> g(mu_);
    if (!runningLocked()) return std::nullopt;
    wire::GetProcessBindingsArgs args{pid, ppid, name, sortBinds};
    if (auto err = cmd_->enc.Write(args.ToRecord())) {
      log::Warnf("Process Helper GetProcessBindings encoding failed: %s", err);
      return std::nullopt;
    }
    auto [rec, err] = cmd_->dec.Read(replyDeadline());
    if (err) {
      // The streams are out of step (or gone): this helper can't be trusted with another request.
      cmd_->cancel.Close();
      log::Warnf("Process Helper GetProcessBindings decoding failed: %s", err);
      return std::nullopt;
    }
    auto [resp, rerr] = wire::GetProcessBindingsResponse::From(rec);
    if (rerr) {
      log::Warnf("Process Helper GetProcessBindings decoding failed: %s", rerr);
      return std::nullopt;
    }
    // The helper switches namespace support on for itself; the agent's switch decides.
    if (!resp.Namespace.empty() && !sys::ps::NamespacesWanted()) return std::nullopt;
    return sys::ps::NewBindings(resp.Bind, resp.Namespace, false);
  }

  // The executables of the pids, in order ("" where the helper could not read one); empty when
  // the exchange failed.
  std::vector<std::string> exes(const std::vector<int>& pids) {
    std::lock_guard<std::mutex> g(mu_);
    if (pids.empty() || !runningLocked() || cmd_->noExes) return {};
    std::vector<std::string> out;
    out.reserve(pids.size());
    for (std::size_t from = 0; from < pids.size(); from += wire::kMaxExesPids) {
      wire::GetProcessExesArgs args;
      for (std::size_t i = from; i < pids.size() && i < from + wire::kMaxExesPids; i++) {
        args.Pids.push_back(std::to_string(pids[i]));
      }
      if (auto err = cmd_->enc.Write(args.ToRecord())) {
        log::Warnf("Process Helper GetProcessExes encoding failed: %s", err);
        return {};
      }
      auto [rec, err] = cmd_->dec.Read(replyDeadline());
      if (err) {
        cmd_->cancel.Close();
        log::Warnf("Process Helper GetProcessExes decoding failed: %s", err);
        return {};
      }
      auto [resp, rerr] = wire::GetProcessExesResponse::From(rec);
      if (rerr || resp.Exe.size() != args.Pids.size()) {
        // A helper that does not know the request (an older one) answers with an error record:
        // the streams are still in step, and the name search does without it for this run.
        cmd_->noExes = true;
        log::Warnf("Process Helper GetProcessExes decoding failed: %s",
                   rerr ? rerr : core::Errorf("%d paths for %d pids", resp.Exe.size(), args.Pids.size()));
        return {};
      }
      for (auto& e : resp.Exe) out.push_back(std::move(e));
    }
    return out;
  }

  pid_t pid() {
    std::lock_guard<std::mutex> g(mu_);
    return cmd_ ? cmd_->pid : 0;
  }

 private:
  // The two tasks of one run: the waiter sees the process end, the watcher ends and reaps it.
  struct tasks {
    std::shared_ptr<life> l;
    core::Thread waiter, watcher;
  };

  core::Error startLocked() {
    if (ctx_.Closed()) {
      return core::Error::New(core::Sprintf("Process Helper exec %q failed: %s", helperBinary_, "context canceled"));
    }
    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
      return core::Error::New(core::Sprintf("Process Helper StdinPipe failed: %s", sys::SyscallError("pipe2", errno)));
    }
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      auto err = sys::SyscallError("pipe2", errno);
      ::close(inPipe[0]);
      ::close(inPipe[1]);
      return core::Error::New(core::Sprintf("Process Helper StdoutPipe failed: %s", err));
    }
    auto l = std::make_shared<life>();
    l->in = inPipe[1];
    l->out = outPipe[0];
    core::Error startErr;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      startErr = sys::SyscallError("pipe2", errno);
      ::close(inPipe[0]);
      ::close(outPipe[1]);
    } else {
      provider::ps::SpawnAttr attr;  // an empty environment: the helper needs none
      attr.fds = {inPipe[0], outPipe[1], errPipe[1]};
      auto [pid, err] = provider::ps::Spawn(helperBinary_, {helperBinary_}, attr);
      ::close(inPipe[0]);
      ::close(outPipe[1]);
      ::close(errPipe[1]);
      if (err) {
        ::close(errPipe[0]);
        startErr = err;
      } else {
        l->pid = pid;
        log::WriteStream(log::INFO, errPipe[0], "orv-proc");
      }
    }
    if (startErr) return core::Error::New(core::Sprintf("Process Helper exec %q failed: %s", helperBinary_, startErr));

    l->enc = wire::Encoder(l->in);
    l->dec = wire::Decoder(l->out, wire::kMaxResponse);
    core::Error err;
    if (auto werr = l->enc.Write(wire::GetVersionArgs{}.ToRecord())) {
      err = core::Error::New(core::Sprintf("Process Helper GetVersion encoding failed: %s", werr));
    } else {
      auto [rec, rerr] = l->dec.Read(replyDeadline());
      auto [v, verr] = rerr ? std::make_pair(wire::GetVersionResponse{}, rerr) : wire::GetVersionResponse::From(rec);
      if (verr) {
        err = core::Error::New(core::Sprintf("Process Helper GetVersion decoding failed: %s", verr));
      } else {
        log::Printf("orv-proc process helper version %s build %s", v.Version, v.BuildVersion);
      }
    }
    if (err) {
      killAndReap(l->pid);
      return err;
    }
    // Tasks of earlier runs that have finished are joined here (they no longer need the lock).
    std::erase_if(tasks_, [](const tasks& t) { return t.l->finished.Closed(); });
    tasks t{l, {}, {}};
    core::Error terr;
    std::tie(t.waiter, terr) = core::StartThread("helper-wait", core::StackSmall, [l] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(l->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      l->exited.Close();
    });
    if (!terr) std::tie(t.watcher, terr) = core::StartThread("helper-watch", core::StackSmall, [this, l] { watch(l); });
    if (terr) {
      // Out of threads: no run without its watchers; the next lookup starts the helper again.
      killAndReap(l->pid);
      t.waiter.join();  // it ends with the process
      return core::Error::New(core::Sprintf("Process Helper exec %q failed: %s", helperBinary_, terr));
    }
    cmd_ = l;
    tasks_.push_back(std::move(t));
    return {};
  }

  // Waits for the end of a run (the helper exits, the run is cancelled, or the context given at
  // creation closes), ends the process if needed and reaps it. The process stays unreaped until
  // then, so its pid can't be reused before the kill.
  void watch(const std::shared_ptr<life>& l) {
    core::Select().On(ctx_, [] {}).On(l->cancel, [] {}).On(l->exited, [] {}).Wait();
    if (!l->exited.Closed()) {
      ::kill(l->pid, SIGKILL);
      l->exited.Wait();
    }
    int st = 0;
    while (::waitpid(l->pid, &st, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      auto state = provider::ps::NewProcessState(l->pid, st);
      core::Error exitErr = state->Success() ? core::Error() : core::Error::New(state->String());
      log::Printf("Process Helper finished with exit code: %v", exitErr);
      if (cmd_ == l) cmd_.reset();
      l->cancel.Close();
    }
    l->finished.Close();
  }

  std::mutex mu_;  // one exchange at a time; guards cmd_ and tasks_
  core::Signal ctx_;
  const std::string helperBinary_;
  std::shared_ptr<life> cmd_;  // the running helper, null when none runs
  std::vector<tasks> tasks_;
};

struct helperCall {
  std::shared_ptr<orvprocHelper> h;
  std::optional<Bindings> operator()(int pid, int ppid, const std::string& name, bool sortBinds) const {
    return h->lookup(pid, ppid, name, sortBinds);
  }
};

}  // namespace

core::Var<std::function<void(std::uint64_t, const std::string&, const std::string&, const std::string&)>> sendEvent{
    createEvent};

core::Error CheckExePermissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::Error::New(core::Sprintf("Could not stat() file %q: %s", path, sys::PathError("stat", path, errno)));
  }
  std::string perm;
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) perm += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
  std::string text = std::string(S_ISDIR(st.st_mode) ? "d" : "-") + perm;
  if (text.size() < 9) {
    return core::Error::New(core::Sprintf("File permissions for %q are %q and length >=%d expected", path, text, 9));
  }
  std::string last = text.substr(text.size() - 9);
  if (last != "r-x------") {
    return core::Error::New(core::Sprintf("File permissions for %q are %q and expected %q", path, last, "r-x------"));
  }
  return {};
}

Lookup newHelperLookup(core::Signal ctx, const std::string& helperPath) {
  return helperCall{std::make_shared<orvprocHelper>(std::move(ctx), helperPath)};
}

ExeLookup helperExes(const Lookup& lookup) {
  auto* call = lookup.target<helperCall>();
  if (!call) return nullptr;
  return [h = call->h](const std::vector<int>& pids) { return h->exes(pids); };
}

pid_t helperPid(const Lookup& lookup) {
  auto* call = lookup.target<helperCall>();
  return call ? call->h->pid() : 0;
}

Lookup GetProcessBindings(core::Signal ctx, const std::string& helperPath, std::uint64_t hostID) {
  if (helperPath.empty() || effectiveUID() == 0) return sys::ps::GetProcessBindings;
  if (auto err = CheckExePermissions(helperPath)) {
    log::Warnf("%s: %s", "Process Helper Misconfigured", err);
    sendEvent(hostID, "Process Helper Misconfigured", "crit", err.text());
    return [](int, int, const std::string&, bool) { return std::optional<Bindings>(); };
  }
  return newHelperLookup(std::move(ctx), helperPath);
}

}  // namespace orv::procclient
