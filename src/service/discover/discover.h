// The discovery service: discovery rounds on a timer, each turning what the drivers find into
// child hosts of the OS host, registered with the service in one batch per round. It is the
// registrar of every driver and remembers the child hosts the service already knows, so that a
// rediscovered server keeps its identity and its options.
//
//   auto svc = service::discover::newDiscover(hostID, hostName, opts);
//   set.Add(svc);                      // Init registers the drivers' registrar, runs a first round
//   supervisor.BeforeList = [svc] { svc->Suspend(); };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/provider.h"
#include "service/service.h"

namespace orv::service::discover {

// What an operator sees of the discovery rounds.
struct RoundReport {
  core::clock::Time at{};      // when the last round ended; zero before the first
  std::size_t found = 0;       // hosts the drivers declared in that round
  std::size_t registered = 0;  // of those, the ones the service accepted
  std::size_t known = 0;       // hosts registered by this agent so far
  std::string error;           // why the registration failed; empty when it did not
};

class DiscoverService : public Service {
 public:
  virtual RoundReport LastRound() = 0;
  // Waits (at most suspendWait) for a running round to end; then no round starts, and a round
  // still running holds its batch, until Resume.
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  // One round: the drivers' discovery and the registration of the batch.
  virtual void Discover() = 0;
};

// How long Suspend waits for a running round before it lets the agent list go first.
inline core::Var<core::Duration> suspendWait{std::chrono::seconds(2)};
// A round stops declaring hosts after this long (logged), and registers what it found.
inline core::Var<core::Duration> roundTimeLimit{std::chrono::minutes(5)};

// cfg must outlive the service.
std::shared_ptr<DiscoverService> NewDiscover(std::uint64_t hostID, const std::string& hostName,
                                             config::DiscoveryConfig& cfg);
inline core::Var<std::function<std::shared_ptr<DiscoverService>(std::uint64_t, const std::string&,
                                                                config::DiscoveryConfig&)>>
    newDiscover{NewDiscover};

}  // namespace orv::service::discover
