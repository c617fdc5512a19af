// The discovery drivers as the main routine sees them: their registration and options, the drivers
// in use, and the listing modes.
#include <algorithm>
#include <cstdio>

#include "agent/agent.h"
#include "agent/internal.h"
#include "config/config.h"
#include "core/format.h"
#include "discover/discover.h"
#include "discover/all/all.h"
#include "log/log.h"

namespace orv::agent::detail {

namespace {

// Works on its own copy, so a caller's list keeps its order; duplicates stay.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Joins the lines first and hands them over in one write; an empty list prints nothing.
void printLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

void registerDrivers() {
  discover::all::RegisterAll();
  config::addDriverOptions.Set(discover::AddConfig);
}

std::vector<std::string> driverAgents(const std::vector<std::string>& useDrivers) {
  if (!useDrivers.empty()) {
    // Switching everything off first makes the list exclusive; an empty list skips this and leaves
    // the enabled set as it was.
    discover::DisableAll();
    for (const auto& name : useDrivers) discover::SetEnabled(name, true);
  }
  return sorted(discover::agentNames(discover::driverUsed));
}

DriverLists setupDrivers(const std::vector<std::string>& useDrivers) {
  DriverLists l;
  // Has to come first: it changes which drivers are enabled, and the driver names below are read
  // from that state.
  l.otherAgents = driverAgents(useDrivers);
  l.knownAgents = DefaultOsAgents();
  // Only the appended part is sorted, so the agent's own names stay in front.
  l.knownAgents.insert(l.knownAgents.end(), l.otherAgents.begin(), l.otherAgents.end());
  l.drivers = sorted(discover::driverNames(discover::driverUsed));
  log::Debugf("discovery drivers: %q", l.drivers);
  log::Debugf("known agents: %q", l.knownAgents);
  return l;
}

void showAllDrivers() { printLines(sorted(discover::driverNames(discover::driverAll))); }

void showAllAgents() {
  std::vector<std::string> agents = discover::agentNames(discover::driverAll);
  // Literal names, not taken from DefaultOsAgents(), so a change there does not reach this
  // listing.
  agents.push_back("orv-aggregator");
  agents.push_back("orv-os-metrics");
  printLines(sorted(std::move(agents)));
}

}  // namespace orv::agent::detail
