#include "core/loop.h"
#include "core/thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <set>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/tasks.h"

namespace orv::core::loop {
namespace {

std::mutex& reportMu() {
  static std::mutex mu;
  return mu;
}
StallReport& reportFn() {
  static StallReport* r = new StallReport();
  return *r;
}

void reportStall(const char* name, std::chrono::nanoseconds took) {
  StallReport fn;
  {
    std::lock_guard<std::mutex> l(reportMu());
    fn = reportFn();
  }
  if (fn) {
    fn(name, took);
    return;
  }
  std::fprintf(stderr, "event loop handler %s ran for %lld ms\n", name,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

class eventLoop {
 public:
  static eventLoop& get() {
    // Never destroyed: timers keep firing while static destructors run.
    static eventLoop* l = new eventLoop();
    return *l;
  }

  Id watch(int fd, short events, std::function<bool(short)> fn, const char* name) {
    auto w = std::make_shared<watchEntry>(watchEntry{fd, events, std::move(fn), name});
    std::lock_guard<std::mutex> l(mu_);
    Id id = ++seq_;
    watches_.emplace(id, std::move(w));
    startLocked();
    // The loop thread itself polls the new descriptor on its next round anyway.
    if (std::this_thread::get_id() != threadId_) wakeLocked();
    return id;
  }

  void unwatch(Id id) {
    std::shared_ptr<watchEntry> gone;  // destroyed outside the lock: its handler may own anything
    std::unique_lock<std::mutex> l(mu_);
    if (auto it = watches_.find(id); it != watches_.end()) {
      gone = std::move(it->second);
      watches_.erase(it);
      if (std::this_thread::get_id() != threadId_) wakeLocked();
    }
    if (std::this_thread::get_id() != threadId_) {
      // Waits out a call in progress on the loop thread. The handler itself skips this: running_
      // is cleared only after it returns, so it would wait for itself forever.
      idle_.wait(l, [&] { return running_ != id; });
    }
    l.unlock();
  }

  Id at(steady::time_point when, std::function<void()> fn, const char* name) {
    std::lock_guard<std::mutex> l(mu_);
    Id id = ++seq_;
    bool first = timers_.empty() || when < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(when, id), timerEntry{std::move(fn), name});
    timerAt_.emplace(id, when);
    startLocked();
    if (first && std::this_thread::get_id() != threadId_) wakeLocked();
    return id;
  }

  bool cancel(Id id) {
    timerEntry gone;
    std::lock_guard<std::mutex> l(mu_);
    auto it = timerAt_.find(id);
    if (it == timerAt_.end()) return false;
    auto t = timers_.find(std::make_pair(it->second, id));
    gone = std::move(t->second);
    timers_.erase(t);
    timerAt_.erase(it);
    return true;
  }

  bool onLoopThread() {
    std::lock_guard<std::mutex> l(mu_);
    return std::this_thread::get_id() == threadId_;
  }

 private:
  struct watchEntry {
    int fd;
    short events;
    std::function<bool(short)> fn;
    const char* name;
  };
  struct timerEntry {
    std::function<void()> fn;
    const char* name = nullptr;
  };

  // Reports a handler that ran too long, once per name (called unlocked).
  void measured(const char* name, steady::time_point start) {
    auto took = steady::now() - start;
    if (took <= StallLimit) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!stalled_.insert(name ? name : "").second) return;
    }
    reportStall(name ? name : "unnamed", std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  }

  eventLoop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void startLocked() {
    if (thread_.joinable()) return;
    // Out of threads, the loop is started by the next call that needs it; what was asked of it
    // meanwhile is served then.
    auto [t, err] = StartThread("loop", StackNet, [this] { run(); });
    if (err) return;
    thread_ = std::move(t);
    threadId_ = thread_.get_id();
  }

  void wakeLocked() {
    // One unread write is enough to end the sleep, so further wake-ups are skipped until the loop
    // drains the eventfd.
    if (wakePending_ || wakeFd_ < 0) return;
    std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) == sizeof one) wakePending_ = true;
  }

  // Runs every timer that is due, each outside the lock.
  void fireDueLocked(std::unique_lock<std::mutex>& l) {
    for (;;) {
      if (timers_.empty() || timers_.begin()->first.first > steady::now()) return;
      auto node = timers_.extract(timers_.begin());
      timerAt_.erase(node.key().second);
      l.unlock();
      const auto start = steady::now();
      node.mapped().fn();
      measured(node.mapped().name, start);
      node = {};
      l.lock();
    }
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Id> ids;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      fireDueLocked(l);
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      ids.assign(1, 0);
      for (auto& [id, w] : watches_) {
        fds.push_back(pollfd{w->fd, w->events, 0});
        ids.push_back(id);
      }
      timespec ts{};
      timespec* timeout = nullptr;
      if (!timers_.empty()) {
        auto d = timers_.begin()->first.first - steady::now();
        if (d < steady::duration::zero()) d = steady::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &ts;
      }
      l.unlock();
      int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
      l.lock();
      if (n <= 0) continue;  // a timer is due, or a signal interrupted the wait
      if (fds[0].revents != 0) {
        std::uint64_t v;
        while (::read(wakeFd_, &v, sizeof v) > 0) {
        }
        wakePending_ = false;
      }
      for (std::size_t i = 1; i < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        auto it = watches_.find(ids[i]);
        if (it == watches_.end()) continue;  // ended meanwhile
        std::shared_ptr<watchEntry> w = it->second;
        running_ = ids[i];
        l.unlock();
        const auto start = steady::now();
        bool keep = w->fn(fds[i].revents);
        measured(w->name, start);
        // A descriptor closed without Unwatch would be reported invalid forever.
        if (fds[i].revents & POLLNVAL) keep = false;
        l.lock();
        running_ = 0;
        idle_.notify_all();
        std::shared_ptr<watchEntry> gone;
        if (!keep) {
          if (auto again = watches_.find(ids[i]); again != watches_.end()) {
            gone = std::move(again->second);
            watches_.erase(again);
          }
        }
        // The last reference may be ours: release it, and what its handler owns, unlocked.
        l.unlock();
        w.reset();
        gone.reset();
        l.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;  // running_ changed
  const int wakeFd_;
  bool wakePending_ = false;
  Thread thread_;  // serves until the process ends
  std::thread::id threadId_;
  Id seq_ = 0;
  Id running_ = 0;  // the watch whose handler runs now
  std::map<Id, std::shared_ptr<watchEntry>> watches_;
  std::map<std::pair<steady::time_point, Id>, timerEntry> timers_;
  std::set<std::string> stalled_;  // names already reported
  std::unordered_map<Id, steady::time_point> timerAt_;
};

}  // namespace

Id Watch(int fd, short events, std::function<bool(short)> fn, const char* name) {
  return eventLoop::get().watch(fd, events, std::move(fn), name);
}
void Unwatch(Id id) { eventLoop::get().unwatch(id); }
Id At(steady::time_point when, std::function<void()> fn, const char* name) {
  return eventLoop::get().at(when, std::move(fn), name);
}
void SetStallReport(StallReport report) {
  std::lock_guard<std::mutex> l(reportMu());
  reportFn() = std::move(report);
}
bool Cancel(Id id) { return eventLoop::get().cancel(id); }
bool OnLoopThread() { return eventLoop::get().onLoopThread(); }

}  // namespace orv::core::loop
