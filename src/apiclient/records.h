// The records exchanged with the service's REST API and their JSON form.
//
// Member names are the JSON names. Encoding writes every member except those marked "omitted when
// empty"; an empty list or map is written as null (an absent list). Decoding ignores unknown
// members, leaves missing ones as they are, and answers a member of the wrong JSON type with a
// DecodeError (from_json) or an Error (Decode):
//
//   apiclient::Host h;
//   if (auto err = apiclient::Decode(text, h)) ...;
//   apiclient::Json j = h;   // encode
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orv::apiclient {

// JSON values keep their members in the order written.
using Json = nlohmann::ordered_json;
// Seconds since the Unix epoch.
using Ts = std::uint32_t;

// A JSON value of the wrong type or range for a record member.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using StringMap = std::map<std::string, std::string>;

// A monitored host.
struct Host {
  std::uint64_t id = 0;
  std::string uuid;
  Ts created = 0;
  Ts updated = 0;
  Ts deleted = 0;
  Ts lastSeen = 0;
  std::uint64_t parent = 0;
  std::uint64_t cluster = 0;
  std::string name;
  std::optional<std::string> displayName;  // omitted when absent
  std::vector<std::string> bindings;
  std::string type;
  std::string description;
  std::int64_t status = 0;
  std::vector<Json> tags;
  std::string os;
  std::string arch;
  StringMap options;      // omitted when empty
  StringMap credentials;  // omitted when empty
  Ts discovered = 0;
  bool hidden = false;
  bool isNameUnique = false;
};

// One agent program configured on a host.
struct Agent {
  std::string agent;
  std::uint64_t osHost = 0;
  std::uint64_t targetHost = 0;
  std::string version;
  std::string currentVersion;
  std::string cdnPath;
  std::string checksum;
  std::string checksumSha256;
  bool autoUpgrade = false;
  bool isSupervisor = false;
  bool running = false;
  bool enabled = false;
  bool active = false;
  bool needsRestart = false;
  std::int64_t commandsPending = 0;
  std::string status;
  Ts lastSuccessTs = 0;
  Ts lastErrorTs = 0;
  std::string lastErrorDesc;
  std::string lastErrorEvent;
  Ts lastSeen = 0;
  StringMap config;  // omitted when empty
};

struct HostAgents {
  Host host;
  std::vector<Agent> agents;
};

struct HostAgentsRequest {
  std::uint64_t parent = 0;  // omitted when empty
  std::vector<HostAgents> data;
};

// The outcome of one registration of a multiple registration.
struct Result {
  std::int64_t statusCode = 0;
  std::string description;  // omitted when empty
};

struct HostAgentsResponse {
  std::vector<HostAgents> data;
  std::vector<Result> results;
};

struct AgentTaskStatus {
  std::string name;
  std::string status;
  std::string event;
  Ts ts = 0;
};

// The check-in body.
struct AgentStatus {
  std::int64_t pid = 0;
  std::string version;
  Ts started = 0;
  std::string sha;
  Ts ts = 0;
  std::vector<AgentTaskStatus> tasks;
};

struct Event {
  Ts start = 0;
  std::string uuid;
  std::uint64_t host = 0;
  std::string type;
  std::string category;  // omitted when empty
  std::string group;
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  std::uint64_t digest = 0;  // written as a JSON string of decimal digits
  std::string message;
  std::string meta;
  std::string action;     // omitted when empty
  Ts alert = 0;           // omitted when empty
  bool internal = false;  // omitted when false
  bool resolved = false;  // omitted when false
};

// An event of the given kind for a host, starting now, with a fresh UUID.
Event NewEvent(std::uint64_t hostID, const std::string& type, const std::string& level, const std::string& message);

// A command queued by the service for an agent instance.
struct Command {
  std::uint64_t id = 0;
  std::string command;
  std::string result;
};

struct ConfigElem {
  std::optional<std::string> value;  // null when absent
  std::string source;                // omitted when empty
  bool sensitive = false;            // omitted when false
};

// The agent's effective options as reported to the service.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

// The properties sent by HostsService.ModifyProperties for the OS host; each omitted when empty.
struct HostProperties {
  std::string uuid;
  std::string os;
  std::string arch;
};

// The answer about the install token.
struct HostID {
  std::int64_t id = 0;
  std::string hash;
  std::uint32_t env = 0;
};

// Answer envelopes.
struct AgentList {
  std::vector<Agent> data;
  std::int64_t expires = 0;  // omitted when empty
};
struct HostList {
  std::vector<Host> data;
};
struct CommandList {
  std::vector<Command> data;
};

#define ORV_API_RECORD(T)                  \
  void to_json(Json& j, const T& v);       \
  void from_json(const Json& j, T& v);
ORV_API_RECORD(Host)
ORV_API_RECORD(Agent)
ORV_API_RECORD(HostAgents)
ORV_API_RECORD(HostAgentsRequest)
ORV_API_RECORD(Result)
ORV_API_RECORD(HostAgentsResponse)
ORV_API_RECORD(AgentTaskStatus)
ORV_API_RECORD(AgentStatus)
ORV_API_RECORD(Event)
ORV_API_RECORD(Command)
ORV_API_RECORD(ConfigElem)
ORV_API_RECORD(ConfigData)
ORV_API_RECORD(HostProperties)
ORV_API_RECORD(HostID)
ORV_API_RECORD(AgentList)
ORV_API_RECORD(HostList)
ORV_API_RECORD(CommandList)
#undef ORV_API_RECORD

// Decoding into a map of text to text (null leaves it as it is).
void DecodeStringMap(const Json& j, StringMap& m);

// Decodes a parsed value or a JSON text into v; errors instead of exceptions.
template <class T>
core::Error DecodeValue(const Json& j, T& v) {
  try {
    if constexpr (std::is_same_v<T, StringMap>) {
      DecodeStringMap(j, v);
    } else {
      from_json(j, v);
    }
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  }
  return {};
}
// The first JSON value of text (what follows it is ignored); ErrEmptyJSON when text holds none.
core::Result<Json> ParseJSON(std::string_view text);
inline const core::Error ErrEmptyJSON = core::Error::Fixed("EOF");
template <class T>
core::Error Decode(std::string_view text, T& v) {
  auto [j, err] = ParseJSON(text);
  if (err) return err;
  return DecodeValue(j, v);
}

// The JSON text of a value, invalid UTF-8 replaced.
std::string Encode(const Json& j);

}  // namespace orv::apiclient
