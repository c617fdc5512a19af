// The service's REST API under /api/v2.
#include "checksum/checksum.h"
#include "core/format.h"
#include "core/ts/ts.h"
#include "core/version/version.h"
#include "service.h"

namespace orv::localservice {

using apiclient::Agent;
using apiclient::Host;

namespace {

// The name upsertAgentLocked compares with when it creates a record, to set isSupervisor.
constexpr std::string_view kSupervisorAgent = "orv-keeper";

// Fills v from a JSON body. A returned Reply is the finished 400 answer for the caller to pass on;
// nullopt means v is ready to use. Handlers call this before they take mu_, so a bad body is
// refused without touching any state.
template <class T>
std::optional<Reply> decodeBody(const std::string& body, T& v) {
  if (body.empty()) return ErrorReply(400, "request body missing");
  if (auto err = apiclient::Decode(body, v)) return ErrorReply(400, core::Sprintf("bad request body: %s", err));
  return std::nullopt;
}

Reply empty(int status = 200) {
  Reply r;
  r.status = status;
  return r;
}

Json stringMapJSON(const apiclient::StringMap& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// The name has to work as one path segment: "a.b" passes, while "a/b", ".", ".." and an empty name
// are refused.
bool validAgentName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

// The gate in front of every API handler: token first, then deactivation, then body encoding, then
// the route table. A plain /ping skips the first two checks but not the encoding check; /ping with
// an "auth" query goes through all of them.
Reply Service::api(Call& c) {
  bool open = c.path == "/ping" && !c.HasQuery("auth");
  if (!open) {
    std::string auth = c.req->get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    // The prefix test has to come first: substr throws when the header is shorter than the prefix,
    // and && keeps it from running then. A header of just "Bearer " gives an empty token.
    bool known = auth.compare(0, bearer.size(), bearer) == 0 && SecureEqual(auth.substr(bearer.size()), opts_.token);
    if (!known && auth.compare(0, bearer.size(), bearer) == 0) {
      // The agent token that the install token was exchanged for is accepted too.
      std::lock_guard<std::mutex> l(mu_);
      // An empty hash is left out of the comparison, so that an empty bearer token cannot match an
      // install token that has no hash.
      known = installToken_ && !installToken_->hash.empty() && SecureEqual(auth.substr(bearer.size()), installToken_->hash);
    }
    if (!known) {
      // The exchange of an install token answers an unknown token as not found.
      if (c.path == "/installtokens") return ErrorReply(404, "unknown install token");
      return ErrorReply(401, "unauthorized");
    }
    // The flag is copied out so that mu_ is free again before dispatch: the handlers lock mu_
    // themselves, and std::mutex must not be locked twice by one thread.
    bool off;
    {
      std::lock_guard<std::mutex> l(mu_);
      off = deactivated_;
    }
    if (off) {
      auto r = ErrorReply(401, "agent deactivated");
      // The header lets a client tell this 401 from the one for an unknown token.
      r.headers.emplace_back("X-ORV-Status-Reason", "deactivated");
      return r;
    }
  }
  if (!c.body.empty() && !c.gzipped) return ErrorReply(415, "request bodies must be gzip-compressed");
  return dispatch(apiRoutes_, c);
}

// ---- helpers under the lock ---------------------------------------------------------------------

std::uint64_t Service::osHostOfLocked(const Host& h) const { return h.parent != 0 ? h.parent : h.id; }

// An exact version match wins at once; otherwise the highest version of that name is the answer,
// also when a version was asked for but is not there. With 1.2.0 and 1.3.0 stored, asking for
// 1.2.0 gives 1.2.0, while asking for 1.2.5 or for no version gives 1.3.0. Null only when no
// release has the name. The caller holds mu_.
std::shared_ptr<const Release> Service::findReleaseLocked(const std::string& name, const std::string& version) const {
  std::shared_ptr<const Release> latest;
  for (const auto& [path, rel] : releases_) {
    if (rel->name != name) continue;
    if (!version.empty() && rel->version == version) return rel;
    if (!latest || core::version::Compare(core::version::Version(rel->version),
                                          core::version::Version(latest->version)) > 0) {
      latest = rel;
    }
  }
  return latest;
}

// For callers that do not hold mu_; code already under the lock must use findReleaseLocked or it
// would deadlock. The shared pointer keeps the release alive after the lock is gone.
std::shared_ptr<const Release> Service::findRelease(const std::string& name, const std::string& version) const {
  std::lock_guard<std::mutex> l(mu_);
  return findReleaseLocked(name, version);
}

// Completes an agent with what is needed to download it. If either the checksum or the path is
// missing, version, path and checksum are all taken from one release so that they agree, which can
// change the version asked for. On false the agent is left as it was.
bool Service::fillReleaseLocked(Agent& a) const {
  if (!a.checksumSha256.empty() && !a.cdnPath.empty()) return true;
  auto rel = findReleaseLocked(a.agent, a.version);
  if (!rel) return false;
  a.version = rel->version;
  a.cdnPath = rel->cdnPath;
  a.checksumSha256 = rel->sha256;
  return true;
}

// Builds the agent list of one OS host. An entry in listOverride_ replaces the computed list
// entirely, without the release lookup or check-in data; the pending command counts are added in
// both cases.
std::vector<Agent> Service::agentListLocked(std::uint64_t osHost) const {
  std::vector<Agent> out;
  if (auto it = listOverride_.find(osHost); it != listOverride_.end()) {
    out = it->second;
  } else {
    for (const auto& [key, rec] : agents_) {
      if (rec.osHost != osHost) continue;
      // Works on a copy, so the release and check-in details filled in below reach the reply but
      // not the stored record.
      Agent a = rec;
      // The service lists only agents whose program it can deliver.
      if (!fillReleaseLocked(a)) continue;
      // Check-ins share the agent's key of target host and name. They only fill fields that the
      // record leaves unset.
      if (auto ci = lastCheckin_.find(key); ci != lastCheckin_.end()) {
        if (a.lastSeen == 0) a.lastSeen = ci->second.received;
        if (a.currentVersion.empty()) a.currentVersion = ci->second.status.version;
      }
      out.push_back(std::move(a));
    }
  }
  for (auto& a : out) {
    // A count that is already set, for instance by an override, is kept. Otherwise the open
    // commands for the agent's target host, not its OS host, are counted: two open and one done
    // give 2.
    if (a.commandsPending != 0) continue;
    for (const auto& [id, cmd] : commands_) {
      if (!cmd.done && cmd.host == a.targetHost && cmd.agent == a.agent) ++a.commandsPending;
    }
  }
  return out;
}

// Creates or updates the record for one agent on one target host. An existing record takes over
// only a non-empty version or config, so a sparse registration does not wipe what is known. The
// reference points into agents_, so it is to be used or copied while mu_ is held.
Agent& Service::upsertAgentLocked(std::uint64_t osHost, std::uint64_t target, const Agent& a) {
  AgentKey key{target, a.agent};
  auto it = agents_.find(key);
  if (it == agents_.end()) {
    Agent r = a;
    r.osHost = osHost;
    r.targetHost = target;
    r.running = r.enabled = r.active = true;
    r.isSupervisor = a.agent == kSupervisorAgent;
    return agents_[key] = r;
  }
  Agent& r = it->second;
  r.osHost = osHost;
  if (!a.version.empty()) r.version = a.version;
  if (!a.config.empty()) r.config = a.config;
  return r;
}

// Does nothing once the record exists, so repeated calls never reset the demo agent's version or
// config. The host serves as both OS host and target.
void Service::ensureDemoAgentLocked(std::uint64_t host) {
  if (!opts_.demo || agents_.count({host, opts_.demoAgent})) return;
  Agent a;
  a.agent = opts_.demoAgent;
  a.version = opts_.demoVersion;
  upsertAgentLocked(host, host, a);
}

// Deletes a host with all its descendants: for 1 with child 2 and grandchild 3, the order is 3, 2,
// 1. The caller holds mu_.
void Service::deleteHostLocked(std::uint64_t id) {
  // The child ids are collected first because the recursive calls erase from hosts_, which must
  // not happen while it is being iterated. A host that names itself as parent is skipped, or the
  // recursion would not end.
  std::vector<std::uint64_t> children;
  for (const auto& [cid, h] : hosts_) {
    if (h.parent == id && cid != id) children.push_back(cid);
  }
  for (auto cid : children) deleteHostLocked(cid);
  hosts_.erase(id);
  // An agent goes when the host is its target or when it merely runs there for another target. The
  // per-agent maps further down are keyed by target host alone.
  std::erase_if(agents_, [id](const auto& kv) { return kv.first.first == id || kv.second.osHost == id; });
  listOverride_.erase(id);
  expires_.erase(id);
  std::erase_if(agentConfig_, [id](const auto& kv) { return kv.first.first == id; });
  std::erase_if(currentConfig_, [id](const auto& kv) { return kv.first.first == id; });
  std::erase_if(lastCheckin_, [id](const auto& kv) { return kv.first.first == id; });
}

// ---- operations ---------------------------------------------------------------------------------

Reply Service::ping(Call&) { return empty(); }

Reply Service::installTokens(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  apiclient::HostID id;
  // The hash handed out here is the one api() accepts as a bearer token on later requests.
  if (installToken_) {
    id = *installToken_;
  } else {
    // The token is an agent token already: the exchange gives it back unchanged.
    id.hash = opts_.token;
    id.env = 1;
  }
  return JSONReply(200, Json(id));
}

Reply Service::gatewayPing(Call&) { return JSONReply(200, Json{{"VEZEV", "OK"}}); }

Reply Service::createEvent(Call& c) {
  apiclient::Event ev;
  if (auto r = decodeBody(c.body, ev)) return *r;
  std::lock_guard<std::mutex> l(mu_);
  // Events, check-ins, logs and profiles all draw seq from the same counter, so their order of
  // arrival can be compared across the four lists. The oldest events are dropped beyond
  // kMaxLogged.
  events_.push_back(Json{{"seq", nextUpload_++}, {"received", core::ts::Now()}, {"event", Json(ev)}});
  while (events_.size() > kMaxLogged) events_.pop_front();
  return empty();
}

Reply Service::listHosts(Call& c) {
  // The optional keeps "no parent filter" apart from parent=0, which selects the top-level hosts.
  std::optional<std::uint64_t> parent;
  if (c.HasQuery("parent")) {
    parent = ParseU64(c.Query("parent"));
    if (!parent) return ErrorReply(400, core::Sprintf("bad parent %q", c.Query("parent")));
  }
  // A filter that is absent matches everything; one that is present but empty matches only hosts
  // whose field is empty. All filters must match.
  auto want = [&](const char* key, const std::string& value) { return !c.HasQuery(key) || c.Query(key) == value; };
  apiclient::HostList list;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, h] : hosts_) {
    if (parent && h.parent != *parent) continue;
    if (!want("uuid", h.uuid) || !want("name", h.name) || !want("type", h.type)) continue;
    list.data.push_back(h);
  }
  return JSONReply(200, Json(list));
}

Reply Service::createHost(Call& c) {
  Host h;
  if (auto r = decodeBody(c.body, h)) return *r;
  if (h.uuid.empty()) return ErrorReply(400, "host uuid missing");
  // Held from the duplicate check to the insertion, so that two requests with the same uuid cannot
  // both pass the check.
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, other] : hosts_) {
    if (other.uuid == h.uuid) return ErrorReply(409, core::Sprintf("host with uuid %s exists (id %d)", h.uuid, id));
  }
  if (h.parent != 0 && !hosts_.count(h.parent)) return ErrorReply(400, core::Sprintf("parent host %d not found", h.parent));
  // The service assigns the id; one sent by the client is overwritten.
  h.id = nextHost_++;
  h.created = h.updated = core::ts::Now();
  h.deleted = 0;
  hosts_[h.id] = h;
  if (h.parent == 0 && h.type == "os") ensureDemoAgentLocked(h.id);
  return JSONReply(201, Json(h));
}

// Registers or updates a batch of hosts with their agents, matching hosts by uuid. Each entry gets
// its own result at the same index as its data, and the reply as a whole is 200 even if entries
// were refused. The lock covers the entire batch.
Reply Service::registerMultiple(Call& c) {
  if (c.Query("multi") != "true") return ErrorReply(400, "PUT /hosts registers hosts with multi=true only");
  apiclient::HostAgentsRequest req;
  if (auto r = decodeBody(c.body, req)) return *r;
  apiclient::HostAgentsResponse out;
  auto now = core::ts::Now();
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& entry : req.data) {
    // Starts as an echo of the request, which is what a refused entry returns unless the stored
    // host replaces it.
    apiclient::HostAgents reply = entry;
    apiclient::Result result{200, ""};
    const Host& in = entry.host;
    Host* known = nullptr;
    for (auto& [id, h] : hosts_) {
      if (!in.uuid.empty() && h.uuid == in.uuid) known = &h;
    }
    if (in.uuid.empty()) {
      result = {400, "host uuid missing"};
    } else if (known && known->type != in.type) {
      // A known host cannot change its type. The reply carries the stored host, so the client sees
      // what its uuid belongs to.
      result = {409, core::Sprintf("host %s is registered with type %q, not %q", in.uuid, known->type, in.type)};
      reply.host = *known;
      reply.agents.clear();
    } else if (in.parent != 0 && !hosts_.count(in.parent)) {
      result = {400, core::Sprintf("parent host %d not found", in.parent)};
    } else {
      if (!known) {
        Host h = in;
        h.id = nextHost_++;
        h.created = now;
        h.deleted = 0;
        // Points at the stored host rather than the local copy, so that the timestamp set further
        // down lands in hosts_.
        known = &(hosts_[h.id] = h);
      } else {
        known->name = in.name;
        known->description = in.description;
        known->bindings = in.bindings;
        known->parent = in.parent;
        known->status = in.status;
        known->os = in.os;
        known->arch = in.arch;
        // From here on, a value missing from the request leaves the stored one alone, whereas the
        // fields above are overwritten even with empty values.
        if (in.displayName) known->displayName = in.displayName;
        if (!in.options.empty()) known->options = in.options;
        if (!in.credentials.empty()) known->credentials = in.credentials;
        if (in.discovered) known->discovered = in.discovered;
      }
      known->updated = now;
      // The request's parent takes precedence, then the host's own parent, then the host itself.
      // For host 9 with parent 4 and a request parent of 2 this is 2; without the request parent
      // it is 4; without either it is 9.
      std::uint64_t os = req.parent != 0 ? req.parent : osHostOfLocked(*known);
      reply.host = *known;
      reply.agents.clear();
      for (const auto& a : entry.agents) {
        if (!validAgentName(a.agent)) {
          // Only this agent is skipped: the host and its other agents stay registered although the
          // entry reports 400. With several bad names, the last one is reported.
          result = {400, core::Sprintf("bad agent name %q", a.agent)};
          continue;
        }
        // Returns the merged record, so the client also gets back a version or config it did not
        // send.
        reply.agents.push_back(upsertAgentLocked(os, known->id, a));
      }
    }
    out.data.push_back(std::move(reply));
    out.results.push_back(std::move(result));
  }
  return JSONReply(200, Json(out));
}

namespace {
Reply noHost(std::uint64_t id) { return ErrorReply(404, core::Sprintf("host %d not found", id)); }
}  // namespace

Reply Service::getHost(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  auto it = hosts_.find(*id);
  if (it == hosts_.end()) return noHost(*id);
  return JSONReply(200, Json(it->second));
}

// Changes only the properties that are sent: the stored host is turned into JSON, the request's
// top-level keys are laid over it, and the result is decoded again. A body of {"name":"b"} changes
// the name and keeps the rest, while a nested object is replaced whole.
Reply Service::modifyHost(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  auto [props, err] = apiclient::ParseJSON(c.body);
  if (err || !props.is_object()) return ErrorReply(400, "request body must be a JSON object");
  std::lock_guard<std::mutex> l(mu_);
  auto it = hosts_.find(*id);
  if (it == hosts_.end()) return noHost(*id);
  Json merged = it->second;
  for (const auto& [k, v] : props.items()) {
    if (k != "id") merged[k] = v;
  }
  // Decoding into a separate Host leaves the stored one untouched if the properties turn out bad
  // or the uuid is taken.
  Host updated;
  if (auto derr = apiclient::DecodeValue(merged, updated)) {
    return ErrorReply(400, core::Sprintf("bad host properties: %s", derr));
  }
  for (const auto& [oid, other] : hosts_) {
    // The host's own record is passed over, so sending its present uuid again is no conflict.
    if (oid != *id && !updated.uuid.empty() && other.uuid == updated.uuid) {
      return ErrorReply(409, core::Sprintf("host with uuid %s exists (id %d)", updated.uuid, oid));
    }
  }
  updated.id = *id;
  updated.updated = core::ts::Now();
  it->second = updated;
  return empty();
}

Reply Service::deleteHost(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  // Child hosts are deleted along with it.
  deleteHostLocked(*id);
  return empty();
}

Reply Service::hostConfig(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  auto it = hosts_.find(*id);
  if (it == hosts_.end()) return noHost(*id);
  return JSONReply(200, stringMapJSON(it->second.options));
}

Reply Service::listAgents(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  apiclient::AgentList list;
  list.data = agentListLocked(*id);
  // Without an entry, expires keeps the default value of AgentList.
  if (auto it = expires_.find(*id); it != expires_.end()) list.expires = it->second;
  return JSONReply(200, Json(list));
}

// Adds or updates agents; those not named in the array are kept. Every agent is decoded and its
// name checked before the lock is taken, so one bad item refuses the request with nothing stored.
Reply Service::putAgents(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  auto [j, err] = apiclient::ParseJSON(c.body);
  // A JSON null counts as an empty list.
  if (err || !(j.is_array() || j.is_null())) return ErrorReply(400, "request body must be a JSON array of agents");
  std::vector<Agent> agents;
  for (const auto& item : j.is_array() ? j : Json::array()) {
    Agent a;
    if (auto derr = apiclient::DecodeValue(item, a)) return ErrorReply(400, core::Sprintf("bad agent: %s", derr));
    if (!validAgentName(a.agent)) return ErrorReply(400, core::Sprintf("bad agent name %q", a.agent));
    agents.push_back(std::move(a));
  }
  std::lock_guard<std::mutex> l(mu_);
  auto it = hosts_.find(*id);
  if (it == hosts_.end()) return noHost(*id);
  // All targets are checked before the first upsert, so an unknown one leaves no partly stored
  // request behind.
  for (const auto& a : agents) {
    if (a.targetHost != 0 && !hosts_.count(a.targetHost)) return noHost(a.targetHost);
  }
  std::uint64_t os = osHostOfLocked(it->second);
  // A target of 0 means the host in the path. For host 5 with parent 3, such an agent is stored
  // with OS host 3 and target 5.
  for (const auto& a : agents) upsertAgentLocked(os, a.targetHost != 0 ? a.targetHost : *id, a);
  // registerMultiple does not add the demo agent, so a top-level OS host registered that way gets
  // it here.
  if (it->second.parent == 0 && it->second.type == "os") ensureDemoAgentLocked(*id);
  return JSONReply(200, Json::object());
}

Reply Service::checkin(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  apiclient::AgentStatus st;
  if (auto r = decodeBody(c.body, st)) return *r;
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  auto now = core::ts::Now();
  // The latest status per agent is kept for agentListLocked, while checkins_ keeps a bounded
  // history. The agent itself need not be registered.
  lastCheckin_[{*id, c.params.at(1)}] = Checkin{st, now};
  checkins_.push_back(Json{{"seq", nextUpload_++}, {"received", now}, {"host", *id}, {"agent", c.params.at(1)},
                           {"status", Json(st)}});
  while (checkins_.size() > kMaxLogged) checkins_.pop_front();
  return empty();
}

Reply Service::listCommands(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  apiclient::CommandList list;
  for (const auto& [cid, e] : commands_) {
    // Listing does not mark a command as taken: it is offered on every call until updateCommand
    // reports it done.
    if (!e.done && e.host == *id && e.agent == c.params.at(1)) list.data.push_back(e.cmd);
  }
  return JSONReply(200, Json(list));
}

Reply Service::updateCommand(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  auto cid = ParseU64(c.params.at(2));
  if (!cid) return ErrorReply(400, core::Sprintf("bad command id %q", c.params.at(2)));
  apiclient::Command cmd;
  if (auto r = decodeBody(c.body, cmd)) return *r;
  // An id of 0 in the body counts as not given; any other must agree with the path.
  if (cmd.id != 0 && cmd.id != *cid) return ErrorReply(400, core::Sprintf("command id %d in a request for %d", cmd.id, *cid));
  std::lock_guard<std::mutex> l(mu_);
  auto it = commands_.find(*cid);
  // A command that belongs to another host or agent gets the same 404 as one that does not exist.
  if (it == commands_.end() || it->second.host != *id || it->second.agent != c.params.at(1)) {
    return ErrorReply(404, core::Sprintf("no command %d for %s on host %d", *cid, c.params.at(1), *id));
  }
  // Only the result is taken from the body. Setting done removes the command from listCommands and
  // from the pending counts; a second report overwrites the result and its time.
  it->second.cmd.result = cmd.result;
  it->second.done = true;
  it->second.reported = core::ts::Now();
  return empty();
}

Reply Service::agentConfig(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  AgentKey key{*id, c.params.at(1)};
  // An entry in agentConfig_ takes precedence over the config the agent was registered with, even
  // if it is empty; the two are not merged.
  if (auto it = agentConfig_.find(key); it != agentConfig_.end()) return JSONReply(200, stringMapJSON(it->second));
  if (auto it = agents_.find(key); it != agents_.end()) return JSONReply(200, stringMapJSON(it->second.config));
  return JSONReply(200, Json::object());
}

// Answers with what the agent last sent through reportConfig, not with the config assigned to it.
// Before the first report the object is empty.
Reply Service::currentConfig(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  Json out = Json::object();
  if (auto it = currentConfig_.find({*id, c.params.at(1)}); it != currentConfig_.end()) {
    for (const auto& [name, elem] : it->second.Elems) {
      // Elements without a value are left out rather than shown as null.
      if (elem.value) out[name] = *elem.value;
    }
  }
  return JSONReply(200, out);
}

Reply Service::reportConfig(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  apiclient::ConfigData data;
  if (auto r = decodeBody(c.body, data)) return *r;
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  // Each report replaces the previous one whole, so elements missing from it disappear.
  currentConfig_[{*id, c.params.at(1)}] = data;
  return JSONReply(200, Json::object());
}

Reply Service::sendLog(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  auto logID = ParseU64(c.Query("id"));
  if (!logID) return ErrorReply(400, core::Sprintf("bad log id %q", c.Query("id")));
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  // The content is kept as it stands in c.body, without being parsed; size counts its bytes.
  logs_.push_back(Json{{"seq", nextUpload_++},
                       {"received", core::ts::Now()},
                       {"host", *id},
                       {"agent", c.params.at(1)},
                       {"id", *logID},
                       {"contentType", c.req->get_header_value("Content-Type")},
                       {"gzipped", c.gzipped},
                       {"size", c.body.size()},
                       {"content", c.body}});
  while (logs_.size() > kMaxUploads) logs_.pop_front();
  return empty();
}

// Takes a JSON string holding base64 text. Decoding proves the text valid before anything is
// stored and supplies the bytes for size and sha256, but the text is what is kept: "aGk=" is
// recorded with size 2 and its four characters as data.
Reply Service::sendProfile(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  auto [j, err] = apiclient::ParseJSON(c.body);
  if (err || !j.is_string()) return ErrorReply(400, "request body must be a JSON string");
  auto text = j.get<std::string>();
  auto [bytes, berr] = Base64Decode(text);
  if (berr) return ErrorReply(400, core::Sprintf("bad profile: %s", berr));
  std::lock_guard<std::mutex> l(mu_);
  if (!hosts_.count(*id)) return noHost(*id);
  profiles_.push_back(Json{{"seq", nextUpload_++},
                           {"received", core::ts::Now()},
                           {"host", *id},
                           {"agent", c.params.at(1)},
                           {"kind", c.params.at(2)},
                           {"size", bytes.size()},
                           {"sha256", checksum::SHA256Hex(bytes)},
                           {"data", text}});
  while (profiles_.size() > kMaxUploads) profiles_.pop_front();
  return empty();
}

}  // namespace orv::localservice
