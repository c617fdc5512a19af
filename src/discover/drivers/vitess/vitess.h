// The Vitess driver: vtgate and vttablet processes. A server is kept when one of its addresses
// serves the Vitess status page (/debug/health) and, for a vtgate, another speaks the MySQL
// protocol; its bindings become "MYSQL,http://HTTP" (the MySQL part is empty for a tablet).
// Hidden: it takes part in discovery only when enabled.
//
//   vitess::Register();                                 // at program start
//   auto [agents, err] = vitess::HostAgents("127.0.0.1:3306,http://127.0.0.1:15001", options);
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "discover/discover.h"

namespace orv::discover::drivers::vitess {

// Registers the driver once (later calls do nothing).
void Register();

// The agents for a server from its "MYSQL,HTTP" bindings (the HTTP part may also come from the
// host option "binding-http"). Without a MySQL part only the metrics agent runs, reading the
// query log.
core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const std::map<std::string, std::string>& options);

// Probes each address of the bindings; base is the process's base name ("vttablet" is a tablet,
// which has no MySQL port).
core::Result<std::string> validateBindings(const std::string& base, const std::string& bindings);

// Whether the server at address greets with a MySQL protocol-10 handshake.
bool isMySQL(const std::string& address);
// "http://ADDRESS" when address answers /debug/health with "ok" or "not ok"; empty otherwise.
std::string isVitessHTTP(const std::string& address);

}  // namespace orv::discover::drivers::vitess
