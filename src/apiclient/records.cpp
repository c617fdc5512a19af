/*
 * Converts the API's records between C++ structs and JSON, and JSON between text and tree.
 * Decoding starts in a from_json, which hands each member to field; that picks a decodeInto
 * overload by the member's type, and nested records lead back into their own from_json. A value of
 * the wrong type leaves as a DecodeError exception, whereas ParseJSON reports bad text as a
 * returned error. Encoding goes the other way through to_json, with listJSON and mapJSON for the
 * containers. The key strings in the two directions must stay in step.
 */
#include "apiclient/records.h"

#include <limits>
#include <sstream>
#include <type_traits>

#include "core/format.h"
#include "core/strings.h"
#include "core/timeutil/timeutil.h"
#include "core/ts/ts.h"

namespace orv::apiclient {

namespace {

// ---- decoding helpers ---------------------------------------------------------------------------

const char* kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Numbers are quoted in the message, other kinds are only named: -1 for a uint64 gives "number
// -1", while a string gives just "string". Callers rely on this never returning, as they use the
// value straight after the check.
[[noreturn]] void mismatch(const Json& j, const std::string& where, std::string_view type) {
  std::string what = kindOf(j);
  if (j.is_number()) what += " " + j.dump();
  throw DecodeError(core::Sprintf("json: cannot unmarshal %s into %s of type %s", what, where, type));
}

std::string fieldPath(const char* rec, const char* name) { return core::Sprintf("field %s.%s", rec, name); }

void decodeInto(const Json& j, bool& v, const std::string& where) {
  // For plain values null means "no change": v keeps what it had. Containers and optionals below
  // are cleared by null instead.
  if (j.is_null()) return;
  if (!j.is_boolean()) mismatch(j, where, "bool");
  v = j.get<bool>();
}

void decodeInto(const Json& j, std::string& v, const std::string& where) {
  if (j.is_null()) return;
  if (!j.is_string()) mismatch(j, where, "string");
  v = j.get_ref<const std::string&>();
}

// bool is integral too, but the non-template overload above wins for it, so it never gets here.
template <class I>
  requires std::is_integral_v<I>
void decodeInto(const Json& j, I& v, const std::string& where) {
  const char* name = std::is_signed_v<I> ? (sizeof(I) == 8 ? "int64" : "int32") : (sizeof(I) == 8 ? "uint64" : "uint32");
  if (j.is_null()) return;
  // Must come before the is_number_integer test, which is also true for unsigned values; reading a
  // number above the int64 maximum as signed would turn it negative.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) mismatch(j, where, name);
    v = static_cast<I>(u);
    return;
  }
  if (j.is_number_integer()) {
    auto s = j.get<std::int64_t>();
    if (s < 0 && !std::is_signed_v<I>) mismatch(j, where, name);
    if constexpr (std::is_signed_v<I>) {
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
        mismatch(j, where, name);
      }
    } else {
      // s is not negative here, since the check above has already thrown for -1 and the like, so
      // the cast keeps its value.
      if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) mismatch(j, where, name);
    }
    v = static_cast<I>(s);
    return;
  }
  // Reached by non-numbers and by floating-point values. The parser stores 3.0 and 1e3 as floating
  // point, so they are refused although they are whole numbers, and so is an integer too large for
  // uint64.
  mismatch(j, where, name);
}

void decodeInto(const Json& j, double& v, const std::string& where) {
  if (j.is_null()) return;
  if (!j.is_number()) mismatch(j, where, "float64");
  // Integers are accepted as well, but above 2^53 they may be rounded.
  v = j.get<double>();
}

void decodeInto(const Json& j, std::optional<std::string>& v, const std::string& where) {
  // Null is a real state here: it resets the optional, so a caller can tell it from an empty
  // string.
  if (j.is_null()) {
    v.reset();
    return;
  }
  if (!j.is_string()) mismatch(j, where, "string");
  v = j.get_ref<const std::string&>();
}

// Takes the value as it is, null included, so there is no type to mismatch.
void decodeInto(const Json& j, Json& v, const std::string&) { v = j; }

void decodeInto(const Json& j, StringMap& m, const std::string& where) {
  if (j.is_null()) {
    m.clear();
    return;
  }
  if (!j.is_object()) mismatch(j, where, "map[string]string");
  for (const auto& [k, val] : j.items()) {
    // A fresh string for each entry, so a null value is stored as "" and not as the previous
    // entry's text. Entries are added to m; keys already there and not in j remain.
    std::string s;
    decodeInto(val, s, where);
    m[k] = std::move(s);
  }
}

// Records: from_json checks for an object itself.
template <class R>
  requires requires(const Json& j, R& r) { from_json(j, r); }
void decodeInto(const Json& j, R& v, const std::string&) {
  // The path is not passed on: an error inside a nested record names that record and its own
  // member, not the list or map that holds it.
  from_json(j, v);
}

template <class T>
void decodeInto(const Json& j, std::vector<T>& v, const std::string& where) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_array()) mismatch(j, where, "array");
  // Built aside and moved in at the end, so v is untouched if an element throws. A null element
  // keeps its place with the default value: [1,null,3] read as integers gives 1, 0, 3.
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    decodeInto(e, item, where);
    out.push_back(std::move(item));
  }
  v = std::move(out);
}

template <class T>
void decodeInto(const Json& j, std::map<std::string, T>& m, const std::string& where) {
  if (j.is_null()) {
    m.clear();
    return;
  }
  if (!j.is_object()) mismatch(j, where, "map");
  for (const auto& [k, val] : j.items()) {
    // A key that already exists gets a newly decoded item, not a merge with the old one. Unlike
    // the vector case, entries are written straight into m, so those before a failing one stay.
    T item{};
    decodeInto(val, item, where);
    m[k] = std::move(item);
  }
}

// A record member; missing members keep their value.
template <class T>
void field(const Json& obj, const char* rec, const char* name, T& out) {
  // The key is matched exactly, including case. Absent differs from null here: an absent list
  // keeps its old contents, while a null one is emptied.
  auto it = obj.find(name);
  if (it == obj.end()) return;
  decodeInto(*it, out, fieldPath(rec, name));
}

// True when j is an object to decode; null leaves the record as it is.
bool recordStart(const Json& j, const char* rec) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    // The record does not know which member holds it, so the message names only its type, as in
    // "cannot unmarshal array into value of type Host".
    throw DecodeError(core::Sprintf("json: cannot unmarshal %s into value of type %s", kindOf(j), rec));
  }
  return true;
}

// ---- encoding helpers ---------------------------------------------------------------------------

template <class T>
Json listJSON(const std::vector<T>& v) {
  // An empty list is written as null, not as []. decodeInto turns null back into an empty vector,
  // so nothing is lost on the way round.
  if (v.empty()) return nullptr;
  Json a = Json::array();
  // Json(e) finds the element's own to_json, which is how lists of records are encoded.
  for (const auto& e : v) a.push_back(Json(e));
  return a;
}

// Same rule as listJSON: an empty map becomes null, unless the caller leaves the member out
// beforehand.
template <class T>
Json mapJSON(const std::map<std::string, T>& m) {
  if (m.empty()) return nullptr;
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = Json(v);
  return o;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

void to_json(Json& j, const Host& v) {
  // Replaces whatever j held, so no members from earlier use can remain.
  j = Json::object();
  j["id"] = v.id;
  j["uuid"] = v.uuid;
  j["created"] = v.created;
  j["updated"] = v.updated;
  j["deleted"] = v.deleted;
  j["lastSeen"] = v.lastSeen;
  j["parent"] = v.parent;
  j["cluster"] = v.cluster;
  j["name"] = v.name;
  // Left out when unset, but written as "" when set to an empty string.
  if (v.displayName) j["displayName"] = *v.displayName;
  j["bindings"] = listJSON(v.bindings);
  j["type"] = v.type;
  j["description"] = v.description;
  j["status"] = v.status;
  j["tags"] = listJSON(v.tags);
  j["os"] = v.os;
  j["arch"] = v.arch;
  // Empty options and credentials are left out, while empty bindings and tags above appear as
  // null. The difference matters when decoding into a record already filled: absent keeps the old
  // map, null clears the old list.
  if (!v.options.empty()) j["options"] = mapJSON(v.options);
  if (!v.credentials.empty()) j["credentials"] = mapJSON(v.credentials);
  j["discovered"] = v.discovered;
  j["hidden"] = v.hidden;
  j["isNameUnique"] = v.isNameUnique;
}

// Members are set one after another, so if one throws, those before it have already changed.
// Decode into a fresh record if a half-updated one would do harm.
void from_json(const Json& j, Host& v) {
  if (!recordStart(j, "Host")) return;
  field(j, "Host", "id", v.id);
  field(j, "Host", "uuid", v.uuid);
  field(j, "Host", "created", v.created);
  field(j, "Host", "updated", v.updated);
  field(j, "Host", "deleted", v.deleted);
  field(j, "Host", "lastSeen", v.lastSeen);
  field(j, "Host", "parent", v.parent);
  field(j, "Host", "cluster", v.cluster);
  field(j, "Host", "name", v.name);
  field(j, "Host", "displayName", v.displayName);
  field(j, "Host", "bindings", v.bindings);
  field(j, "Host", "type", v.type);
  field(j, "Host", "description", v.description);
  field(j, "Host", "status", v.status);
  field(j, "Host", "tags", v.tags);
  field(j, "Host", "os", v.os);
  field(j, "Host", "arch", v.arch);
  field(j, "Host", "options", v.options);
  field(j, "Host", "credentials", v.credentials);
  field(j, "Host", "discovered", v.discovered);
  field(j, "Host", "hidden", v.hidden);
  field(j, "Host", "isNameUnique", v.isNameUnique);
}

void to_json(Json& j, const Agent& v) {
  j = Json::object();
  j["agent"] = v.agent;
  j["osHost"] = v.osHost;
  j["targetHost"] = v.targetHost;
  j["version"] = v.version;
  j["currentVersion"] = v.currentVersion;
  j["cdnPath"] = v.cdnPath;
  j["checksum"] = v.checksum;
  j["checksumSha256"] = v.checksumSha256;
  j["autoUpgrade"] = v.autoUpgrade;
  j["isSupervisor"] = v.isSupervisor;
  j["running"] = v.running;
  j["enabled"] = v.enabled;
  j["active"] = v.active;
  j["needsRestart"] = v.needsRestart;
  j["commandsPending"] = v.commandsPending;
  j["status"] = v.status;
  j["lastSuccessTs"] = v.lastSuccessTs;
  j["lastErrorTs"] = v.lastErrorTs;
  j["lastErrorDesc"] = v.lastErrorDesc;
  j["lastErrorEvent"] = v.lastErrorEvent;
  j["lastSeen"] = v.lastSeen;
  // Follows the same rule as a host's options: no member at all when empty.
  if (!v.config.empty()) j["config"] = mapJSON(v.config);
}

void from_json(const Json& j, Agent& v) {
  if (!recordStart(j, "Agent")) return;
  field(j, "Agent", "agent", v.agent);
  field(j, "Agent", "osHost", v.osHost);
  field(j, "Agent", "targetHost", v.targetHost);
  field(j, "Agent", "version", v.version);
  field(j, "Agent", "currentVersion", v.currentVersion);
  field(j, "Agent", "cdnPath", v.cdnPath);
  field(j, "Agent", "checksum", v.checksum);
  field(j, "Agent", "checksumSha256", v.checksumSha256);
  field(j, "Agent", "autoUpgrade", v.autoUpgrade);
  field(j, "Agent", "isSupervisor", v.isSupervisor);
  field(j, "Agent", "running", v.running);
  field(j, "Agent", "enabled", v.enabled);
  field(j, "Agent", "active", v.active);
  field(j, "Agent", "needsRestart", v.needsRestart);
  field(j, "Agent", "commandsPending", v.commandsPending);
  field(j, "Agent", "status", v.status);
  field(j, "Agent", "lastSuccessTs", v.lastSuccessTs);
  field(j, "Agent", "lastErrorTs", v.lastErrorTs);
  field(j, "Agent", "lastErrorDesc", v.lastErrorDesc);
  field(j, "Agent", "lastErrorEvent", v.lastErrorEvent);
  field(j, "Agent", "lastSeen", v.lastSeen);
  field(j, "Agent", "config", v.config);
}

void to_json(Json& j, const HostAgents& v) {
  j = Json::object();
  // The nested host is written even if it holds only defaults; it is encoded by Host's own
  // to_json.
  j["host"] = Json(v.host);
  j["agents"] = listJSON(v.agents);
}

void from_json(const Json& j, HostAgents& v) {
  if (!recordStart(j, "HostAgents")) return;
  field(j, "HostAgents", "host", v.host);
  field(j, "HostAgents", "agents", v.agents);
}

void to_json(Json& j, const HostAgentsRequest& v) {
  j = Json::object();
  // A parent of 0 is treated as not given and left out, while data is written in any case, as null
  // when empty.
  if (v.parent != 0) j["parent"] = v.parent;
  j["data"] = listJSON(v.data);
}

void from_json(const Json& j, HostAgentsRequest& v) {
  if (!recordStart(j, "HostAgentsRequest")) return;
  field(j, "HostAgentsRequest", "parent", v.parent);
  field(j, "HostAgentsRequest", "data", v.data);
}

void to_json(Json& j, const Result& v) {
  j = Json::object();
  j["statusCode"] = v.statusCode;
  // Only the description is optional; a statusCode of 0 is still written.
  if (!v.description.empty()) j["description"] = v.description;
}

void from_json(const Json& j, Result& v) {
  if (!recordStart(j, "Result")) return;
  field(j, "Result", "statusCode", v.statusCode);
  field(j, "Result", "description", v.description);
}

void to_json(Json& j, const HostAgentsResponse& v) {
  j = Json::object();
  j["data"] = listJSON(v.data);
  j["results"] = listJSON(v.results);
}

void from_json(const Json& j, HostAgentsResponse& v) {
  if (!recordStart(j, "HostAgentsResponse")) return;
  // The two lists are decoded independently, and nothing here requires them to have equal lengths.
  field(j, "HostAgentsResponse", "data", v.data);
  field(j, "HostAgentsResponse", "results", v.results);
}

void to_json(Json& j, const AgentTaskStatus& v) {
  j = Json::object();
  j["name"] = v.name;
  j["status"] = v.status;
  j["event"] = v.event;
  j["ts"] = v.ts;
}

void from_json(const Json& j, AgentTaskStatus& v) {
  if (!recordStart(j, "AgentTaskStatus")) return;
  field(j, "AgentTaskStatus", "name", v.name);
  field(j, "AgentTaskStatus", "status", v.status);
  field(j, "AgentTaskStatus", "event", v.event);
  field(j, "AgentTaskStatus", "ts", v.ts);
}

void to_json(Json& j, const AgentStatus& v) {
  j = Json::object();
  j["pid"] = v.pid;
  j["version"] = v.version;
  j["started"] = v.started;
  j["sha"] = v.sha;
  j["ts"] = v.ts;
  // With no tasks the member is still there, as null.
  j["tasks"] = listJSON(v.tasks);
}

void from_json(const Json& j, AgentStatus& v) {
  if (!recordStart(j, "AgentStatus")) return;
  field(j, "AgentStatus", "pid", v.pid);
  field(j, "AgentStatus", "version", v.version);
  field(j, "AgentStatus", "started", v.started);
  field(j, "AgentStatus", "sha", v.sha);
  field(j, "AgentStatus", "ts", v.ts);
  field(j, "AgentStatus", "tasks", v.tasks);
}

// Fills six members and leaves the others at Event's defaults, so group, metric, score, digest and
// the rest are for the caller to set.
Event NewEvent(std::uint64_t hostID, const std::string& type, const std::string& level, const std::string& message) {
  Event ev;
  ev.start = core::ts::Now();
  ev.uuid = core::timeutil::Rand();
  ev.host = hostID;
  ev.type = type;
  ev.level = level;
  ev.message = message;
  return ev;
}

void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["start"] = v.start;
  j["uuid"] = v.uuid;
  j["host"] = v.host;
  j["type"] = v.type;
  // Here and at the end of this function, members with an empty, zero or false value are left out.
  // The others are written whatever their value.
  if (!v.category.empty()) j["category"] = v.category;
  j["group"] = v.group;
  j["metric"] = v.metric;
  j["duration"] = v.duration;
  j["level"] = v.level;
  j["score"] = v.score;
  // Written as a decimal string because many JSON readers keep numbers as doubles, which are exact
  // only up to 2^53 and would lose the low digits of a 64-bit value.
  j["digest"] = std::to_string(v.digest);
  j["message"] = v.message;
  j["meta"] = v.meta;
  if (!v.action.empty()) j["action"] = v.action;
  if (v.alert != 0) j["alert"] = v.alert;
  if (v.internal) j["internal"] = v.internal;
  if (v.resolved) j["resolved"] = v.resolved;
}

void from_json(const Json& j, Event& v) {
  if (!recordStart(j, "Event")) return;
  field(j, "Event", "start", v.start);
  field(j, "Event", "uuid", v.uuid);
  field(j, "Event", "host", v.host);
  field(j, "Event", "type", v.type);
  field(j, "Event", "category", v.category);
  field(j, "Event", "group", v.group);
  field(j, "Event", "metric", v.metric);
  field(j, "Event", "duration", v.duration);
  field(j, "Event", "level", v.level);
  field(j, "Event", "score", v.score);
  // Decoded by hand since the integer decodeInto takes only JSON numbers, while to_json writes
  // this one as a string. A bare number is refused here. Missing or null leaves the digest alone.
  if (auto it = j.find("digest"); it != j.end() && !it->is_null()) {
    // A decimal number inside a JSON string.
    bool ok = it->is_string();
    std::uint64_t d = 0;
    if (ok) {
      const auto& s = it->get_ref<const std::string&>();
      // The largest uint64, 18446744073709551615, has 20 digits. Longer text is refused even if it
      // is only padded with leading zeros.
      ok = !s.empty() && s.size() <= 20;
      for (char c : s) {
        if (!ok) break;
        // Signs, spaces and decimal points are refused as well, so "-1" and " 1" both fail.
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        std::uint64_t next = d * 10 + static_cast<std::uint64_t>(c - '0');
        // Detects wrap-around, which 20 digits can still cause. For 18446744073709551616 the last
        // step has d = 1844674407370955161 and next wraps to 0; 0 / 10 is not d, so the text is
        // refused. One less ends in 5, and dividing gives d back.
        if (next / 10 != d) ok = false;
        d = next;
      }
    }
    if (!ok) {
      throw DecodeError(core::Sprintf("json: invalid use of ,string struct tag, trying to unmarshal %s into uint64",
                                      it->dump()));
    }
    // Assigned only after the whole string has passed, so a bad digest leaves the old one in
    // place.
    v.digest = d;
  }
  field(j, "Event", "message", v.message);
  field(j, "Event", "meta", v.meta);
  field(j, "Event", "action", v.action);
  field(j, "Event", "alert", v.alert);
  field(j, "Event", "internal", v.internal);
  field(j, "Event", "resolved", v.resolved);
}

void to_json(Json& j, const Command& v) {
  j = Json::object();
  j["id"] = v.id;
  j["command"] = v.command;
  // No member is optional here, so an empty result is written too.
  j["result"] = v.result;
}

void from_json(const Json& j, Command& v) {
  if (!recordStart(j, "Command")) return;
  field(j, "Command", "id", v.id);
  field(j, "Command", "command", v.command);
  field(j, "Command", "result", v.result);
}

void to_json(Json& j, const ConfigElem& v) {
  j = Json::object();
  // An unset value is written as null and not left out, which keeps it apart from "". The optional
  // overload of decodeInto turns the null back into an unset value.
  j["value"] = v.value ? Json(*v.value) : Json(nullptr);
  if (!v.source.empty()) j["source"] = v.source;
  if (v.sensitive) j["sensitive"] = v.sensitive;
}

void from_json(const Json& j, ConfigElem& v) {
  if (!recordStart(j, "ConfigElem")) return;
  field(j, "ConfigElem", "value", v.value);
  field(j, "ConfigElem", "source", v.source);
  field(j, "ConfigElem", "sensitive", v.sensitive);
}

void to_json(Json& j, const ConfigData& v) {
  j = Json::object();
  // The key has a capital E, unlike the other records' keys, and decoding is case-sensitive, so it
  // must stay that way.
  j["Elems"] = mapJSON(v.Elems);
}

void from_json(const Json& j, ConfigData& v) {
  if (!recordStart(j, "ConfigData")) return;
  field(j, "ConfigData", "Elems", v.Elems);
}

void to_json(Json& j, const HostProperties& v) {
  j = Json::object();
  // Each empty string is left out, so a record with nothing known encodes as {}.
  if (!v.uuid.empty()) j["uuid"] = v.uuid;
  if (!v.os.empty()) j["os"] = v.os;
  if (!v.arch.empty()) j["arch"] = v.arch;
}

void from_json(const Json& j, HostProperties& v) {
  if (!recordStart(j, "HostProperties")) return;
  field(j, "HostProperties", "uuid", v.uuid);
  field(j, "HostProperties", "os", v.os);
  field(j, "HostProperties", "arch", v.arch);
}

void to_json(Json& j, const HostID& v) {
  j = Json::object();
  j["id"] = v.id;
  j["hash"] = v.hash;
  j["env"] = v.env;
}

void from_json(const Json& j, HostID& v) {
  if (!recordStart(j, "HostID")) return;
  field(j, "HostID", "id", v.id);
  field(j, "HostID", "hash", v.hash);
  field(j, "HostID", "env", v.env);
}

void to_json(Json& j, const AgentList& v) {
  j = Json::object();
  j["data"] = listJSON(v.data);
  // An expires of 0 is left out and, when decoding, its absence leaves the member unchanged.
  if (v.expires != 0) j["expires"] = v.expires;
}

void from_json(const Json& j, AgentList& v) {
  if (!recordStart(j, "AgentList")) return;
  field(j, "AgentList", "data", v.data);
  field(j, "AgentList", "expires", v.expires);
}

void to_json(Json& j, const HostList& v) {
  j = Json::object();
  // An empty list gives {"data":null}, and the from_json below reads that as no hosts.
  j["data"] = listJSON(v.data);
}

void from_json(const Json& j, HostList& v) {
  if (!recordStart(j, "HostList")) return;
  field(j, "HostList", "data", v.data);
}

void to_json(Json& j, const CommandList& v) {
  j = Json::object();
  j["data"] = listJSON(v.data);
}

void from_json(const Json& j, CommandList& v) {
  if (!recordStart(j, "CommandList")) return;
  field(j, "CommandList", "data", v.data);
}

// Makes the string-map decoder available outside this namespace block. With no member to name,
// errors say "value"; they are thrown as DecodeError, and existing keys in m stay unless j is
// null.
void DecodeStringMap(const Json& j, StringMap& m) { decodeInto(j, m, "value"); }

// ---- text ---------------------------------------------------------------------------------------

core::Result<Json> ParseJSON(std::string_view text) {
  auto nonSpace = text.find_first_not_of(" \t\r\n");
  // Blank text has an error of its own so that DecodeAnswer can tell an empty body from a
  // malformed one.
  if (nonSpace == std::string_view::npos) return {Json(), ErrEmptyJSON};
  // Checked on the text before a tree is built. Later work such as dump recurses once per level,
  // so unlimited nesting could exhaust the stack. Exactly kMaxJSONDepth levels still pass.
  if (core::JSONDepth(text, core::kMaxJSONDepth) > core::kMaxJSONDepth) {
    return {Json(), core::Errorf("invalid JSON: nested deeper than %d levels", core::kMaxJSONDepth)};
  }
  // Reading from a stream stops after the first complete value, so text following it does not
  // cause an error, as a strict parse of the whole string would.
  std::istringstream in{std::string(text)};
  Json j;
  try {
    in >> j;
  } catch (const Json::parse_error& e) {
    std::string msg = e.what();
    // Text that breaks off early, such as {"a": with nothing after it, gets this short message,
    // separate from real syntax errors.
    if (msg.find("unexpected end of input") != std::string::npos) return {Json(), core::Error::New("unexpected EOF")};
    // "[json.exception.parse_error.101] parse error at ..." without the library's prefix.
    if (auto close = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      msg = msg.substr(close + 2);
    }
    return {Json(), core::Error::New("invalid JSON: " + msg)};
  } catch (const std::exception& e) {
    // Catches what is not a parse_error: a number too large for a double, such as 1e999, makes the
    // library throw out_of_range.
    return {Json(), core::Error::New(std::string("invalid JSON: ") + e.what())};
  }
  return {std::move(j), {}};
}

// Compact output on one line, with non-ASCII characters kept as UTF-8. The replace handler turns
// invalid UTF-8 into U+FFFD; the default would throw, and makeRequest has no handler for that.
std::string Encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace orv::apiclient
