#include "core/worker.h"

#include "core/tasks.h"
#include "core/thread.h"

namespace orv::core {

void Worker::Wake() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  if (running_) {
    again_ = true;
    return;
  }
  // A thread that ran before has given up the lock for good and is only returning.
  if (thread_.joinable()) thread_.join();
  auto [t, err] = StartThread(name_, StackNet, [this] { run(); });
  if (err) {
    // Out of threads: the work waits for the next Wake, which tries again.
    return;
  }
  running_ = true;
  thread_ = std::move(t);
}

void Worker::run() {
  for (;;) {
    fn_();
    std::lock_guard<std::mutex> l(mu_);
    if (!again_ || stopped_) {
      running_ = false;
      return;
    }
    again_ = false;
  }
}

void Worker::Stop() {
  Thread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  if (t.joinable() && t.get_id() == std::this_thread::get_id()) {
    // Called by fn itself: the thread ends when fn returns, and is joined later.
    std::lock_guard<std::mutex> l(mu_);
    thread_ = std::move(t);
    return;
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> l(mu_);
  running_ = false;
  again_ = false;
}

void Worker::Resume() {
  std::lock_guard<std::mutex> l(mu_);
  stopped_ = false;
}

bool Worker::Running() {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

}  // namespace orv::core
