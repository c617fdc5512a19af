// TaskGroup: the owner of a changing set of short-lived tasks. Go starts a task on a thread of
// its own; threads of tasks that have finished are joined by the next Go; Wait, and the
// destructor, join them all. A task that must be stoppable watches a Signal of its own.
//
//   core::TaskGroup tasks;
//   tasks.Go([sig] { ...; sig.Close(); });
//   tasks.Wait();
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/thread.h"

namespace orv::core {

// Names the calling thread for top -H, ps -L and debuggers; the kernel keeps 15 bytes.
inline void SetThreadName(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// What a task of a TaskGroup that ends by an exception does: called inside the catch
// (std::current_exception() is that exception), it reports the fault and ends the process. The
// transport layer installs its panic report (CatchPanic); without one the process terminates.
inline std::function<void()>& TaskPanic() {
  static std::function<void()> report;
  return report;
}

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The error of a thread that could not be started (fn then never runs).
  Error Go(std::function<void()> fn, std::string name = "task", std::size_t stack = StackMedium) {
    std::list<task> finished;
    Error err;
    {
      std::lock_guard<std::mutex> l(mu_);
      takeFinishedLocked(finished);
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto [t, terr] = StartThread(std::move(name), stack, [fn = std::move(fn), done] {
        try {
          fn();
        } catch (...) {
          if (auto& report = TaskPanic()) report();
          std::terminate();
        }
        done->store(true);
      });
      err = terr;
      if (!err) tasks_.push_back(task{std::move(t), done});
    }
    for (auto& t : finished) t.thread.join();
    return err;
  }

  // Takes over the thread of a task that is ending: a thread whose last act is to drop the
  // object that owned it hands itself over here instead of detaching. It is joined like a
  // finished task.
  void Adopt(Thread t) {
    std::list<task> finished;
    {
      std::lock_guard<std::mutex> l(mu_);
      takeFinishedLocked(finished);
      tasks_.push_back(task{std::move(t), std::make_shared<std::atomic<bool>>(true)});
    }
    for (auto& f : finished) f.thread.join();
  }

  // Joins every task started so far (tasks started meanwhile included).
  void Wait() {
    for (;;) {
      std::list<task> all;
      {
        std::lock_guard<std::mutex> l(mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (auto& t : all) t.thread.join();
    }
  }

  // Tasks not yet joined (running, or finished and waiting for the next Go).
  std::size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return tasks_.size();
  }

 private:
  struct task {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Moves the tasks that have finished into out, to be joined outside the lock.
  void takeFinishedLocked(std::list<task>& out) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) out.splice(out.end(), tasks_, it);
      it = next;
    }
  }
  mutable std::mutex mu_;
  std::list<task> tasks_;
};

// The process-wide owner of threads handed over by their ending tasks (see Adopt).
inline TaskGroup& Orphans() {
  static TaskGroup group;
  return group;
}

}  // namespace orv::core
