// The Elasticsearch driver: Java processes whose command line starts an Elasticsearch node, kept
// when they listen on exactly one REST port (9200); the transport port (9300) is dropped from the
// bindings. Hidden: it takes part in discovery only when enabled.
//
//   es::Register();                                     // at program start
//   auto [agents, err] = es::HostAgents("0.0.0.0:9200", {{"query-capture", "sniff"}});
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "discover/discover.h"

namespace orv::discover::drivers::es {

// Registers the driver once (later calls do nothing).
void Register();

// The agents for a node: "sniff" gives metrics and query agents, "poll" the metrics agent only.
core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const std::map<std::string, std::string>& options);

// Whether the arguments start an Elasticsearch node.
bool validateCmdline(const std::vector<std::string>& args);
// The bindings reduced to the one REST address (with its container label, if any).
core::Result<std::string> validateBindings(const std::string& base, const std::string& bindings);

}  // namespace orv::discover::drivers::es
