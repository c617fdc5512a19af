// Worker: a thread that exists only while there is work. Wake() starts it when it does not run;
// it calls fn, and calls it once more when Wake() came meanwhile, then ends. A service that
// waits for rare events (a queued command, an event to send) thus holds no thread while idle.
//
//   core::Worker w("commands", [this] { while (auto job = queue.TryRecv()) run(*job); });
//   queue.TrySend(job); w.Wake();
//   w.Stop();    // waits for fn to return; Wake() does nothing until Resume()
//
// fn must return once there is nothing left; a long fn that must stop early watches a flag the
// owner sets before Stop().
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/thread.h"

namespace orv::core {

class Worker {
 public:
  Worker(std::string name, std::function<void()> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Wake();
  // Waits for the thread; until Resume, Wake starts nothing.
  void Stop();
  void Resume();
  // Whether fn runs or is about to (tests).
  bool Running();

 private:
  void run();

  const std::string name_;
  const std::function<void()> fn_;
  std::mutex mu_;
  bool running_ = false;  // the thread runs fn, or will
  bool again_ = false;    // Wake came while it ran
  bool stopped_ = false;
  Thread thread_;
};

}  // namespace orv::core
