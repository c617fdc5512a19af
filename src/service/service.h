// The life-cycle contract of the agent's background services, the set that starts and stops
// them together, and TsTimed, the runner of periodic services.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/chan.h"
#include "core/duration.h"
#include "core/thread.h"
#include "core/ts/ts.h"
#include "robustly/robustly.h"
#include "sys/ticker.h"

namespace orv::service {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// What the supervisor sees of the service set.
class Collection {
 public:
  virtual ~Collection() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Adds a member while the set is built; a service is held once.
  virtual void Add(std::shared_ptr<Service> s) = 0;
};

// Init, Start and Stop run the same operation of every member, each in a thread of its own, all
// at once, and return when all have returned. Add must not run concurrently with them.
class Set : public Collection {
 public:
  void Init() override;
  void Start() override;
  void Stop() override;
  void Add(std::shared_ptr<Service> s) override;
  std::size_t Len() const { return services.size(); }

 private:
  void all(void (Service::*op)());
  std::map<std::shared_ptr<Service>, bool> services;
};

// Runs a periodic service: Start obtains the service's tick queue from onStart and calls onTick
// for each tick in a runner thread of its own, until Stop. Suspend and Resume switch the taking
// of ticks off and on; each waits until the runner has taken the request (so a tick in progress
// finishes first). Start, Stop, Suspend and Resume are serialised; Suspend, Resume and Stop do
// nothing while stopped, Start nothing while running. After Stop it can be started again.
//
// onStart gets the quit signal and must return promptly once it is closed (returning a nil queue
// is fine then); the runner watches the quit signal only once the queue has arrived. A tick
// queue that is closed simply stops delivering ticks. onStop, when set, runs once at the end of
// each run, before Stop returns. onTick calls never overlap.
//
// With robust options the tick loop runs under robustly::Run: an exception from onTick is
// reported through the options' logger and the loop goes on with the same current queue; when
// Run gives up, its exception leaves the runner thread and ends the process (std::terminate).
// Without them, an exception from onTick, onStart or onStop ends the process the same way.
class TsTimed : public Service {
 public:
  using StartFunc = std::function<core::Chan<core::ts::Ts>(core::Signal quit)>;
  using StopFunc = std::function<void()>;
  using TickFunc = std::function<void(core::ts::Ts)>;

  TsTimed(StartFunc onStart, StopFunc onStop, TickFunc onTick,
          std::optional<robustly::RunOptions> robustlyOpts = std::nullopt);
  TsTimed(const TsTimed&) = delete;
  TsTimed& operator=(const TsTimed&) = delete;
  // Stops the runner if it is running. A service whose functions use its own fields stops the
  // runner itself before those fields go away (or declares its TsTimed member after them).
  ~TsTimed() override;

  void Init() override {}
  void Start() override;
  void Stop() override;
  void Suspend();
  void Resume();
  // The name of the runner's thread (top -H, ps -L); set before Start.
  void SetName(std::string n) { name = std::move(n); }

 private:
  struct signalMsg {};
  struct queues {
    core::Signal quit;
    core::Signal done;
    core::Chan<signalMsg> suspend;
    core::Chan<signalMsg> resume;
  };
  void run(queues q);

  StartFunc onStart;
  StopFunc onStop;
  TickFunc onTick;
  std::optional<robustly::RunOptions> robustlyOpts;

  std::mutex mu;
  core::Signal quitCh;  // nil while stopped
  core::Signal doneCh;
  core::Chan<signalMsg> suspendCh;
  core::Chan<signalMsg> resumeCh;
  core::Thread runner;
  std::string name;
};

// The tick source of a periodic service: from the next multiple of the interval since the Unix
// epoch, one tick per interval at a point within it fixed by the entropy. A restart of the
// service keeps the ticker it made first.
class BoundaryTicker {
 public:
  ~BoundaryTicker() { Stop(); }
  // The tick queue (at once; it stays empty until the boundary), or none when quit is closed or
  // the ticker is refused (the refusal is warned with `who` in front).
  core::Chan<core::ts::Ts> Start(const core::Signal& quit, core::Duration interval, std::uint32_t entropy,
                                 const std::string& who);
  void Stop();
  // Ends a ticker that has not started counting yet: a service stopped before its first
  // boundary leaves no timer behind, and its next start makes a new ticker.
  void EndIfWaiting();

 private:
  std::mutex mu_;
  std::shared_ptr<orv::sys::RandomTicker> ticker_;
};

}  // namespace orv::service
