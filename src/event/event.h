// Event senders: the one-call way to report an event to the service, either in the calling
// thread (Direct) or through a queue of 10 drained by one thread (Queued).
//
//   auto uuid = event::Queued()->Send(hostID, "Restart Loop", "warn", msg);  // "" when dropped
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/provider.h"

namespace orv::event {

class Sender {
 public:
  virtual ~Sender() = default;
  // The new event's UUID, or "" when sending or queueing it failed (the failure is logged).
  virtual std::string Send(std::uint64_t hostID, const std::string& type, const std::string& level,
                           const std::string& message) = 0;
};

inline constexpr std::size_t kQueueSize = 10;

// Creates each event at once through provider::api::Events.
std::shared_ptr<Sender> NewSender();
// Queues up to capacity events and creates them one by one, in order, in a thread of its own.
// The thread ends when the last reference to the sender is dropped (after the event in flight).
std::shared_ptr<Sender> NewAsyncSender(std::size_t capacity = kQueueSize);

// The process-wide senders. The queued one starts its thread at first use.
std::shared_ptr<Sender> Direct();
std::shared_ptr<Sender> Queued();

}  // namespace orv::event
