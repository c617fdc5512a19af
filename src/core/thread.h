// Thread: a named thread with a stack of a chosen size. StartThread reports a failure to create
// it (the process, the cgroup or the user is out of tasks or memory: EAGAIN) as an error instead
// of throwing std::system_error, so the caller can go on and try again later.
//
//   auto [t, err] = core::StartThread("checkin", core::StackNet, [this] { run(); });
//   if (err) { log::Errorf("%s", err); ...retry later... }
//   t.join();
//
// A Thread is joined or detached like a std::thread; one still joinable when destroyed or
// assigned over is joined first. The thread carries its name from its first instruction (the
// kernel keeps 15 bytes); an exception that escapes fn ends the process, as with std::thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/provider.h"

namespace orv::core {

// Stack sizes by what a thread runs, measured with bench/thread_stacks.sh (deepest use of each
// kind of thread with a wide margin). Sanitizer builds multiply them (see StackFor).
// Waits on queues, locks, descriptors; small helpers around them.
inline constexpr std::size_t StackSmall = 128 << 10;
// Runs the daemon's own logic: the supervisor's steps, agent starts, log copying, commands.
inline constexpr std::size_t StackMedium = 512 << 10;
// Reaches libcurl, OpenSSL, getaddrinfo, JSON parsing or a discovery round.
inline constexpr std::size_t StackNet = 2 << 20;

// The size asked of the system for a stack of `size`: larger in sanitizer builds, whose frames
// carry red zones, and never below the system's minimum.
std::size_t StackFor(std::size_t size);

// The error of a thread that could not be created; code is the errno value (EAGAIN, ENOMEM).
class ThreadError : public ErrorRep {
 public:
  ThreadError(std::string name, int code) : name(std::move(name)), code(code) {}
  std::string Message() const override;
  const std::string name;
  const int code;
};

class Thread {
 public:
  Thread() noexcept = default;
  ~Thread();
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const noexcept { return joinable_; }
  void join();
  void detach();
  // Comparable with std::this_thread::get_id(); the default id when not joinable.
  std::thread::id get_id() const noexcept;

 private:
  friend Result<Thread> StartThread(std::string name, std::size_t stack, std::function<void()> fn);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts fn on a new thread named name with a stack of StackFor(stack) bytes.
Result<Thread> StartThread(std::string name, std::size_t stack, std::function<void()> fn);

// How threads are created: pthread_create with the thread's name first (tests make it fail).
using PthreadCreateFunc =
    std::function<int(const std::string& name, pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>;
extern Var<PthreadCreateFunc> pthreadCreate;

}  // namespace orv::core
