// The event loop: one thread of the process that sleeps in ppoll(2) until a watched descriptor is
// ready or the earliest timer is due, and runs the handler of each on that thread. It serves the
// real clock's timers and every wait on a descriptor that would otherwise need a thread of its
// own (pidfds of dying processes, lock-file watches, agents' output pipes, the signal pipe).
//
//   auto id = loop::Watch(fd, POLLIN, [](short revents) { ...; return true; }, "name");  // false: done
//   loop::Unwatch(id);                       // afterwards the handler neither runs nor will run
//   auto t = loop::At(steady::now() + 5s, [] { ... }, "name");
//   loop::Cancel(t);                         // true when it had not fired
//
// Handlers run one at a time and must not block: every other descriptor and timer of the process
// waits meanwhile. In particular a handler never takes a lock that any thread holds while it
// waits for the loop (a timer, a pidfd), for a process or for the network: that wait would never
// end. A handler may call every function here, also for itself.
//
// The loop measures every handler: one that runs longer than StallLimit is reported once per
// name through the stall report (the logger installs one that writes a warning).
//
// The loop starts with its first use and serves until the process ends (static destructors
// included, which may still sleep on timers); it is never stopped.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace orv::core::loop {

using steady = std::chrono::steady_clock;
using Id = std::uint64_t;

// Calls fn(revents) on the loop thread whenever fd is ready for events (POLLHUP and POLLERR are
// always reported). When fn returns false the descriptor is no longer watched. The loop never
// closes fd: its owner closes it once the watch has ended.
// name (a literal: it is kept, not copied) says what the handler is in a stall report.
Id Watch(int fd, short events, std::function<bool(short revents)> fn, const char* name);

// Ends a watch: when Unwatch returns, fn is not running and will not run again. Called by the
// handler itself it only prevents later calls. Unknown or ended watches are ignored.
void Unwatch(Id id);

// Runs fn once on the loop thread when the steady clock reaches `when`.
Id At(steady::time_point when, std::function<void()> fn, const char* name);

// Cancels a timer of At: true when it had not fired yet (fn will not run); false when it has
// fired, is running or is unknown.
bool Cancel(Id id);

// Whether the caller runs on the loop thread.
bool OnLoopThread();

// A handler that runs longer than this is reported.
inline constexpr std::chrono::milliseconds StallLimit{100};

// Called on the loop thread, after the handler returned, the first time a handler of that name
// ran longer than StallLimit. Until one is set the report goes to standard error.
using StallReport = std::function<void(const char* name, std::chrono::nanoseconds took)>;
void SetStallReport(StallReport report);

}  // namespace orv::core::loop
