// The Redis discovery driver: finds redis-server processes, keeps those that answer as Redis data
// servers (a password-protected one included, a Sentinel not), and sets up the Redis agents.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/provider.h"
#include "discover/discover.h"
#include "redisclient/redisclient.h"

namespace orv::discover::drivers::redis {

// Returned by connect when the server wants a password.
inline const core::Error ErrAuthRequired = core::Error::Fixed("Authentication required");
// The server is a Sentinel, not a data server.
inline const core::Error ErrSentinel = core::Error::Fixed("sentinel mode");

// The connect, read and write time-outs of each probe connection.
inline core::Var<core::Duration> probeTimeout{std::chrono::seconds(10)};

// Registers the driver once (later calls do nothing).
void Register();

// The agents for a Redis server: query-capture "sniff" -> orv-redis-metrics {binding} and
// orv-redis-query {binding}; "poll" -> orv-redis-metrics {binding}.
core::Result<std::vector<Agent>> HostAgents(const std::string& binding,
                                            const std::map<std::string, std::string>& options);

// The bindings check of the finder: accepts a Redis data server or a password-protected one with
// its bindings unchanged; rejects a Sentinel with "sentinel mode", and a server none of whose
// addresses answers with the last connection error.
core::Result<std::string> validateBindings(const std::string& baseName, const std::string& bindings);

// A pool of connections to the server at a listening address, after a PING: ErrAuthRequired when
// the server wants a password, else the connection or protocol error.
core::Result<redisclient::PoolPtr> connect(const std::string& address);

}  // namespace orv::discover::drivers::redis
