// The manual driver: database servers the user names by URI (drv-manual-host-uri) rather than
// servers found by their processes. Each URI gives the kind of server (its schema), the address,
// the credentials and a few parameters:
//
//   [name=]mysql://monitor:p%40ss@10.0.0.5:3306/app?sslmode=require&query-capture=slow-log
//
// The URIs are read in the first round; every round registers each server again, hands it its
// credentials (through the host handle only: they never reach a log line or an error text) and
// sets up the agents that the kind's agent rule chooses.
//
//   manual::Register();                               // at program start
//   auto [attrs, err] = manual::parseURI("redis://127.0.0.1:6379");
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/provider.h"
#include "discover/discover.h"
#include "discover/drivers/rules.h"
#include "xnet/url.h"

namespace orv::discover::drivers::manual {

// The agents for a server from its bindings text and host options.
using AgentRule = std::function<core::Result<std::vector<Agent>>(const std::string&, const HostOptions&)>;

// One server named by a URI.
struct hostAttrs {
  std::string hostType;       // host type sent to the service
  std::string name;           // the name given before "=", or empty
  std::string product;        // product name for texts
  std::string bindings;       // "host:port", "[host]:port" or the bindings parameter
  std::string captureMethod;  // the query-capture parameter, or empty
  AgentRule agents;
  std::map<std::string, std::string> credentials;
  std::map<std::string, std::string> extraArgs;  // extra host options ("binding-http")

  // Applies the URI's parameters (names compared in lower case, repeated values joined with
  // ","); the first failing parameter fails. An ssl, tls or sslenabled value wins over the
  // "true" that sslca, sslkey, sslcert and sslmode imply.
  core::Error addURIParams(const xnet::Values& params);
};

// Registers the driver (first call only).
void Register();

// The description of a schema before the URI's own parts are added; "unsupported schema: 'x'"
// for an unknown one.
core::Result<hostAttrs> hostAttrsBase(const std::string& schema);
// Parses "schema://[user[:password]@]host:port[/db][?key=value&...]". The port may be a service
// name. Reserved characters must be percent-encoded: an "@" outside the user information (a raw
// "/", "?" or "#" in a password puts one there) or a schema without "//" makes the URI malformed.
core::Result<hostAttrs> parseURI(const std::string& text);
// Parses "name=URI"; any failure is "no name found".
core::Result<hostAttrs> parseNameURI(const std::string& text);
// Splits the authority's "host:port" or "[host]:port"; an IPv6 host comes back in canonical form
// (its zone kept) and a service name as its TCP port number.
std::tuple<std::string, int, core::Error> getHostPort(const std::string& hostport);

// The TCP port of a service name ("postgresql" is 5432), from the system's services database.
extern core::Var<std::function<core::Result<int>(const std::string&)>> lookupPort;

}  // namespace orv::discover::drivers::manual
