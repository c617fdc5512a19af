/*
 * Turns a report into an API event and has it created either in the calling thread or by one
 * worker that empties a bounded queue. Both paths build the event with newEvent and hand it to
 * create, which looks up the events service at the moment of creation. The direct path can
 * therefore answer a failed request with an empty UUID. The queued path has already returned the
 * UUID by then, so a failed request shows up only in the log.
 */
#include "event/event.h"
#include "core/tasks.h"

#include <atomic>
#include <thread>

#include "apiclient/records.h"
#include "core/chan.h"
#include "core/worker.h"
#include "log/log.h"
#include "provider/api/api.h"

namespace orv::event {
namespace {

// Messages name agents, versions and errors that come from outside; the service shows them as
// text, so they go with their control characters escaped, one line each.
apiclient::Event newEvent(std::uint64_t hostID, const std::string& type, const std::string& level,
                          const std::string& message) {
  return apiclient::NewEvent(hostID, type, level, core::EscapeControls(message));
}

core::Error create(apiclient::Event& ev) {
  auto events = provider::api::Events.Get();
  if (!events) return core::Error::New("no API client");
  return events->Create(ev).second;
}

class sender : public Sender {
 public:
  std::string Send(std::uint64_t hostID, const std::string& type, const std::string& level,
                   const std::string& message) override {
    auto ev = newEvent(hostID, type, level, message);
    if (auto err = create(ev)) {
      log::Warnf("failed to send '%s' event (%s): %s", type, message, err);
      return "";
    }
    return ev.uuid;
  }
};

class asyncSender : public Sender {
 public:
  explicit asyncSender(std::size_t capacity) : queue_(capacity) {}
  ~asyncSender() override {
    // Set before Stop so that drain ends after the event in flight; events still queued at that
    // point are not sent.
    quit_ = true;
    worker_.Stop();
  }

  std::string Send(std::uint64_t hostID, const std::string& type, const std::string& level,
                   const std::string& message) override {
    auto ev = newEvent(hostID, type, level, message);
    if (!queue_.TrySend(ev)) {
      log::Warnf("failed to queue '%s' event (%s)", type, message);
      return "";
    }
    // Must follow TrySend: a worker woken earlier could find the queue empty and finish, leaving
    // this event to wait for the next Send.
    worker_.Wake();
    return ev.uuid;
  }

 private:
  // On the worker's thread, which exists only while events wait.
  void drain() {
    while (!quit_) {
      auto ev = queue_.TryRecv();
      if (!ev) return;
      if (auto err = create(*ev)) {
        log::Warnf("failed to async-send '%s' event (%s): %s", ev->type, ev->message, err);
      }
    }
  }

  core::Chan<apiclient::Event> queue_;
  std::atomic<bool> quit_{false};
  core::Worker worker_{"events", [this] { drain(); }};  // last: its thread uses the fields above
};

}  // namespace

std::shared_ptr<Sender> NewSender() { return std::make_shared<sender>(); }
std::shared_ptr<Sender> NewAsyncSender(std::size_t capacity) { return std::make_shared<asyncSender>(capacity); }

std::shared_ptr<Sender> Direct() {
  static const auto s = NewSender();
  return s;
}

std::shared_ptr<Sender> Queued() {
  static const auto s = NewAsyncSender(kQueueSize);
  return s;
}

}  // namespace orv::event
