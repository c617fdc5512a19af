// The agent's main routine (start-up, OS host registration, run phase, hand-off to a new version
// of the agent), and what programs and tests outside the module use of it: the supervisor
// factory they replace, the self-test, and the hand-off report and parent variable a new agent
// process reads.
//
//   int main(int argc, char** argv) {
//     try { return agent::Main(argc, argv); } catch (...) { xnet::CatchPanic(); throw; }
//   }
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "config/config.h"
#include "core/error.h"
#include "core/provider.h"
#include "supervisor/supervisor.h"

namespace orv::agent {

// The variable through which a running agent tells the new version it starts who its parent is.
inline constexpr const char* kParentVar = "__ORV_PARENT";

// ---- the main routine ---------------------------------------------------------------------------

// Runs the agent: start-up, registration, run phase. Returns the exit status of a normal end;
// every other end exits the process from inside.
int Main(int argc, char** argv);

// Ends the process at once with a status (no clean-up).
[[noreturn]] void exitNow(int status);

// Creates the supervisor; tests and test programs replace it.
inline core::Var<std::function<supervisor::SupervisorPtr(supervisor::Options)>> newSupervisor{
    supervisor::NewSupervisor};

// ---- self-test ----------------------------------------------------------------------------------

// Checks, in order, the token's form, the host facts, loopback TCP, the network set-up, the API
// with the token (exchanging an install token for the agent's own) and the security gateway;
// returns 0 or the status naming the first failure (1, 3, 4, 7, 8, 10; 125 for a fault).
int selfTest(const config::AppOptions& o);

// Opens a listening TCP socket on "host:port" for network "tcp", "tcp4" or "tcp6" and returns its
// descriptor, which the caller closes. A host name is resolved through xnet::LookupHost.
core::Result<int> ListenTCP(const std::string& network, const std::string& address);
inline core::Var<std::function<core::Result<int>(const std::string&, const std::string&)>> listenTCP{ListenTCP};

// ---- hand-off to a new version ------------------------------------------------------------------

// The child's report.
struct programSpec {
  std::string Sum;        // MD5 of the executable, lower-case hex
  std::string SumSha256;  // SHA-256 of the executable, lower-case hex
  std::string Version;
};

// (started, same process) from __ORV_PARENT.
std::pair<bool, bool> startedBySupervisor();

}  // namespace orv::agent
