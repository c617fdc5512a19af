// The shape shared by the drivers that find servers by process name: a finder configured with the
// product's process names and checks, an optional query-capture choice, and the agent rule.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "discover/discover.h"
#include "discover/drivers/rules.h"
#include "discover/finder/finder.h"

namespace orv::discover::drivers {

// The agents for a server, from its bindings text and its host options.
using HostAgentsFunc = std::function<core::Result<std::vector<Agent>>(const std::string&, const HostOptions&)>;

struct FinderDriverSpec {
  std::string name;
  std::string product;
  std::vector<std::string> procNames;
  finder::Validators validators{};
  std::set<std::string> agents;
  bool hidden = false;
  HostAgentsFunc hostAgents;
  // The query-capture option (drv-<name>-query-capture); without choices every host is proposed
  // "sniff" and no option exists.
  std::map<std::string, int> captureChoices{};
  std::string captureDefault{};
  std::string captureUsage{};
};

// Registers a process-name driver; each round it proposes {"query-capture": current choice} for
// the hosts it finds and sets up the agents its rule gives. A name already registered is left as
// it is, so a driver's Register may be called more than once.
void RegisterFinderDriver(FinderDriverSpec spec);

}  // namespace orv::discover::drivers
