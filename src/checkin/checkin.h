// The check-in state: the process-wide status record sent at each check-in, its table of named
// task states, and the agent's startup and shutdown events.
//
//   checkin::Setup("orv-keeper", "1.2.0", "1.2.0 3f2a9c", provider::api::Agents.Get());
//   checkin::Update("HostDiscovery", "Started", "");
//   checkin::Send(hostID);  // logs the outcome, never fails its caller
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apiclient/records.h"
#include "core/clock.h"
#include "core/provider.h"
#include "provider/api/api.h"

namespace orv::checkin {

// (Re)initialises the status record: pid, version, started = ts = now, sha = the part of
// buildVersion after its last blank (empty without a blank after the first character). The
// task table is kept. Check-ins go through agents as agentName.
void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
           std::shared_ptr<provider::api::AgentsService> agents);

// Records a task state and returns the status stored: "Exited" is refined by the previous
// status of the task ("ExitedOK", "ExitedWarn" or "Exited").
std::string Update(const std::string& task, const std::string& status, const std::string& event);

// Sends one check-in for hostID with the current record and task table; logs the outcome.
void Send(std::uint64_t hostID);

// The end of the last check-in Send made.
struct Outcome {
  core::clock::Time at{};  // zero before the first
  std::string error;       // why it failed; empty when it succeeded
};
Outcome LastCheckin();

// A copy of the record with ts and tasks as Send would send them (for tests and diagnostics).
apiclient::AgentStatus Snapshot();

// Forgets the record, the client and every task state (tests).
void Reset();

// The part of buildVersion after its last blank; empty when there is none after the first
// character.
std::string ShaOf(const std::string& buildVersion);

void SendStartupEvent(std::shared_ptr<provider::api::EventsService> events, std::uint64_t hostID,
                      const std::string& appName, const std::string& version);
void SendShutdownEvent(std::shared_ptr<provider::api::EventsService> events, std::uint64_t hostID,
                       const std::string& message);

// The entry points the services use, with the provider's clients; replaceable in tests.
extern core::Var<std::function<void(const std::string& agentName, const std::string& version,
                                    const std::string& buildVersion)>>
    setup;
extern core::Var<std::function<std::string(const std::string& task, const std::string& status,
                                           const std::string& event)>>
    update;
extern core::Var<std::function<void(std::uint64_t hostID)>> send;
extern core::Var<std::function<void(std::uint64_t hostID, const std::string& appName, const std::string& version)>>
    sendStartupEvent;
extern core::Var<std::function<void(std::uint64_t hostID, const std::string& message)>> sendShutdownEvent;

}  // namespace orv::checkin
