#include "service/service.h"
#include "core/tasks.h"
#include "core/thread.h"
#include "core/timeutil/timeutil.h"
#include "log/log.h"
#include "provider/sys/sys.h"

#include <vector>

namespace orv::service {

using core::Chan;
using core::Select;
using core::Signal;
using core::ts::Ts;

void Set::Add(std::shared_ptr<Service> s) {
  if (s) services[std::move(s)] = true;
}

void Set::all(void (Service::*op)()) {
  std::vector<core::Thread> tasks;
  tasks.reserve(services.size());
  for (auto& [s, _] : services) {
    auto [t, err] = core::StartThread("services", core::StackNet, [svc = s.get(), op] { (svc->*op)(); });
    if (err) {
      // Out of threads: this one on the caller's thread (a stop must still happen).
      log::Debugf("service set: %s; running it here", err);
      (s.get()->*op)();
      continue;
    }
    tasks.push_back(std::move(t));
  }
  // The threads join as they go out of scope.
}

void Set::Init() { all(&Service::Init); }
void Set::Start() { all(&Service::Start); }
void Set::Stop() { all(&Service::Stop); }

TsTimed::TsTimed(StartFunc start, StopFunc stop, TickFunc tick, std::optional<robustly::RunOptions> opts)
    : onStart(std::move(start)), onStop(std::move(stop)), onTick(std::move(tick)), robustlyOpts(std::move(opts)) {}

TsTimed::~TsTimed() { Stop(); }

void TsTimed::Start() {
  std::lock_guard<std::mutex> l(mu);
  if (!quitCh.nil()) return;
  queues q{Signal::New(), Signal::New(), Chan<signalMsg>(0), Chan<signalMsg>(0)};
  quitCh = q.quit;
  doneCh = q.done;
  suspendCh = q.suspend;
  resumeCh = q.resume;
  auto [t, err] = core::StartThread(name.empty() ? "timed-service" : name, core::StackNet, [this, q] { run(q); });
  if (err) {
    // Out of threads: the service stays stopped until its next Start.
    log::Writef(log::ERROR, "%s not started: %s", name.empty() ? "timed service" : name, err);
    quitCh = Signal();
    return;
  }
  runner = std::move(t);
}

void TsTimed::Stop() {
  std::lock_guard<std::mutex> l(mu);
  if (quitCh.nil()) return;
  // Calling Stop from onStart, onTick or onStop would deadlock, since done closes only after they
  // return. The join must come before quitCh turns nil: a later Start assigns to runner, and
  // assigning over a joinable std::thread terminates the process.
  quitCh.Close();
  doneCh.Wait();
  runner.join();
  quitCh = Signal();
}

void TsTimed::Suspend() {
  std::lock_guard<std::mutex> l(mu);
  if (quitCh.nil()) return;
  suspendCh.Send(signalMsg{}, doneCh);
}

void TsTimed::Resume() {
  std::lock_guard<std::mutex> l(mu);
  if (quitCh.nil()) return;
  resumeCh.Send(signalMsg{}, doneCh);
}

void TsTimed::run(queues q) {
  // The starter hands the tick queue back through a one-slot queue, so it never waits.
  Chan<Chan<Ts>> started(1);
  auto [starter, serr] =
      core::StartThread("service-start", core::StackNet, [this, quit = q.quit, started] { started.TrySend(onStart(quit)); });
  if (serr) {
    // Started here instead: a suspend or resume meanwhile waits for it (until quit).
    log::Debugf("%s: %s; starting it here", name, serr);
    started.TrySend(onStart(q.quit));
  }

  bool suspended = false;
  bool arrived = false;
  Chan<Ts> ticks;
  while (!arrived) {
    Select()
        .Recv(q.suspend, [&](auto) { suspended = true; })
        .Recv(q.resume, [&](auto) { suspended = false; })
        .Recv(started,
              [&](std::optional<Chan<Ts>> c) {
                if (c) ticks = *c;
                arrived = true;
              })
        .Wait();
  }
  starter.join();

  if (!q.quit.Closed()) {
    Chan<Ts> current = suspended ? Chan<Ts>() : ticks;
    auto loop = [&] {
      for (bool quit = false; !quit;) {
        Select()
            .On(q.quit, [&] { quit = true; })
            .Recv(q.resume, [&](auto) { current = ticks; })
            .Recv(q.suspend, [&](auto) { current = Chan<Ts>(); })
            .Recv(current,
                  [&](std::optional<Ts> t) {
                    if (!t) {
                      // The queue was closed: no more ticks will come.
                      ticks = current = Chan<Ts>();
                      return;
                    }
                    onTick(*t);
                  })
            .Wait();
      }
    };
    if (robustlyOpts) {
      robustly::Run(loop, robustlyOpts);
    } else {
      loop();
    }
  }
  if (onStop) onStop();
  q.done.Close();
}

core::Chan<core::ts::Ts> BoundaryTicker::Start(const core::Signal& quit, core::Duration interval,
                                               std::uint32_t entropy, const std::string& who) {
  std::lock_guard lk(mu_);
  // A kept ticker wins over the arguments: a new interval or entropy has no effect on it.
  if (ticker_) return ticker_->C();
  if (quit.Closed()) return {};
  // The ticker counts from the next multiple of the interval since the epoch; until then its
  // queue simply stays empty.
  auto now = core::clock::Now();
  auto untilBoundary = std::chrono::duration_cast<core::Duration>(core::timeutil::NextBoundary(now, interval) - now);
  // Whole seconds only: 1500 ms becomes 1, and 500 ms becomes 0, which is refused below.
  auto secs = static_cast<orv::sys::Ts>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  auto [ticker, err] = provider::sys::randomTick(secs, std::vector<std::uint32_t>{entropy}, untilBoundary);
  if (err) {
    // Only a zero interval is refused; without a ticker the service simply takes no ticks.
    log::Warnf("%s: %s", who, err);
    return {};
  }
  ticker_ = ticker;
  return ticker_->C();
}

void BoundaryTicker::EndIfWaiting() {
  std::lock_guard lk(mu_);
  if (ticker_ && !ticker_->Counting()) {
    ticker_->Stop();
    ticker_.reset();
  }
}

void BoundaryTicker::Stop() {
  std::lock_guard lk(mu_);
  if (ticker_) ticker_->Stop();
}

}  // namespace orv::service
