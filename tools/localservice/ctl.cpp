// The control API under /_ctl: set what the service answers, read what agents sent, inject faults.
#include "checksum/checksum.h"
#include "core/format.h"
#include "core/ts/ts.h"
#include "core/version/version.h"
#include "service.h"

namespace orv::localservice {

using apiclient::Agent;

namespace {

// Wraps one of the recorded lists as {"data": [...]}. The items are copied while the caller holds
// mu_, since other worker threads append to the same deques. An empty list is sent as [] and not
// as null, because data starts out as an array.
Reply listReply(const std::deque<Json>& items) {
  Json data = Json::array();
  for (const auto& i : items) data.push_back(i);
  return JSONReply(200, Json{{"data", std::move(data)}});
}

// Parses a request body that has to be a JSON object. With emptyOK an empty body stands for {},
// which lets ctlDeactivate be called without one. Look at the error first: on failure the value
// beside it is just an empty Json.
core::Result<Json> objectBody(const std::string& body, bool emptyOK = false) {
  if (body.empty() && emptyOK) return {Json::object(), {}};
  auto [j, err] = apiclient::ParseJSON(body);
  if (err) return {Json(), core::Errorf("request body is not JSON: %s", err)};
  if (!j.is_object()) return {Json(), core::Error::New("request body must be a JSON object")};
  return {std::move(j), {}};
}

// "signed" tells that a signature is stored, not that it fits: a release published with
// signature=bad shows true as well. "source" is "memory" for bytes held by the service, as
// ctlPublish stores them, and otherwise the path of the file that send streams.
Json releaseJSON(const Release& r) {
  return Json{{"name", r.name},
              {"version", r.version},
              {"cdnPath", r.cdnPath},
              {"checksumSha256", r.sha256},
              {"size", r.size},
              {"signed", r.minisig != nullptr},
              {"source", r.bytes ? "memory" : r.file}};
}

}  // namespace

// Works in two passes: each member is copied by its name, then the values are checked, alone and
// against each other. An unknown member is an error, so a misspelt name does not turn into a fault
// that does something else. That covers "id" and "hits" too, which the service sets itself. On an
// error the returned fault may be half filled.
core::Result<Fault> ParseFault(const Json& j) {
  Fault f;
  if (!j.is_object()) return {f, core::Error::New("a fault is a JSON object")};
  try {
    for (const auto& [k, v] : j.items()) {
      if (k == "method") {
        f.method = v.get<std::string>();
      } else if (k == "path") {
        f.path = v.get<std::string>();
      } else if (k == "count") {
        f.count = v.get<std::int64_t>();
      } else if (k == "status") {
        f.status = v.get<int>();
      } else if (k == "headers") {
        if (!v.is_object()) return {f, core::Error::New("fault headers must be a JSON object")};
        for (const auto& [hk, hv] : v.items()) f.headers[hk] = hv.get<std::string>();
      } else if (k == "body") {
        f.body = v.get<std::string>();
      } else if (k == "delayMs") {
        f.delayMs = v.get<std::int64_t>();
      } else if (k == "redirect") {
        f.redirect = v.get<std::string>();
      } else if (k == "drop") {
        f.drop = v.get<bool>();
      } else if (k == "nonJson") {
        f.nonJson = v.get<bool>();
      } else if (k == "size") {
        f.size = v.get<std::uint64_t>();
      } else {
        return {f, core::Errorf("unknown fault member %q", k)};
      }
    }
  } catch (const std::exception& e) {
    // get<>() throws when the JSON type does not fit, such as a text for "count". Caught here, it
    // becomes an ordinary error, which ctlAddFault answers with 400.
    return {f, core::Errorf("bad fault: %s", e.what())};
  }
  // takeFault matches this pattern against the whole request path, with the prefix that handle
  // cuts off later, so a pattern without the leading slash has nothing to match.
  if (f.path.empty() || f.path.front() != '/') return {f, core::Error::New("a fault needs a path starting with /")};
  // takeFault skips a fault whose count is 0, so one that starts there would not fire at all. A
  // negative count is allowed and does not run down.
  if (f.count == 0) return {f, core::Error::New("a fault's count must not be 0")};
  // 0 means that no status was given; handle then picks one to suit the kind of fault, such as 302
  // for a redirect.
  if (f.status != 0 && (f.status < 100 || f.status > 599)) return {f, core::Errorf("bad fault status %d", f.status)};
  // The upper bound is ten minutes. The request waits on its worker thread for all of the delay,
  // so a long one also takes a worker away from other connections.
  if (f.delayMs < 0 || f.delayMs > 600000) return {f, core::Errorf("bad fault delay %d ms", f.delayMs)};
  for (const auto& [k, v] : f.headers) {
    // These end up as real header lines of the answer: a line break in a name or value would start
    // a new line, and a colon would end the name early.
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return {f, core::Errorf("bad fault header %q", k)};
    }
  }
  if (f.redirect.find_first_of("\r\n") != std::string::npos) return {f, core::Error::New("bad fault redirect")};
  // Each kind that is chosen counts as 1, so drop together with nonJson gives 2 and is refused.
  // Without this check handle would quietly use the first kind in its own order: drop, redirect,
  // nonJson.
  if (int(f.drop) + int(!f.redirect.empty()) + int(f.nonJson) > 1) {
    return {f, core::Error::New("a fault drops, redirects or sends a body that is not JSON: one of them")};
  }
  // size becomes Reply::repeatTo, the length to which send repeats the body.
  if (f.size > kMaxFaultBody) return {f, core::Errorf("bad fault size %d (at most %d)", f.size, kMaxFaultBody)};
  if (f.size != 0 && (f.drop || !f.redirect.empty())) {
    return {f, core::Error::New("a fault's size applies to a body it sends, not to a drop or a redirect")};
  }
  return {f, {}};
}

// "count" is what is left, not what was asked for: a fault added with count 3 shows count 2 and
// hits 1 after one match. The result cannot be posted back unchanged, since ParseFault refuses
// "id" and "hits".
Json FaultJSON(const Fault& f) {
  Json h = Json::object();
  for (const auto& [k, v] : f.headers) h[k] = v;
  return Json{{"id", f.id},       {"method", f.method},     {"path", f.path},   {"count", f.count},
              {"hits", f.hits},   {"status", f.status},     {"headers", h},     {"body", f.body},
              {"delayMs", f.delayMs}, {"redirect", f.redirect}, {"drop", f.drop}, {"nonJson", f.nonJson},
              {"size", f.size}};
}

// Entry to the control API; handle has already cut the prefix off c.path. The token is checked
// before the routes are searched, so a caller without it gets 401 for unknown paths too.
Reply Service::ctl(Call& c) {
  std::string auth = c.req->get_header_value("Authorization");
  constexpr std::string_view bearer = "Bearer ";
  // A header shorter than "Bearer " already differs in compare, and the || then stops before
  // substr could be asked for a position past its end.
  if (auth.compare(0, bearer.size(), bearer) != 0 || !SecureEqual(auth.substr(bearer.size()), opts_.ctlToken)) {
    return ErrorReply(401, "unauthorized");
  }
  return dispatch(ctlRoutes_, c);
}

namespace {

// Host, agent and the two times belong to the queue entry and not to the command itself, so they
// are passed beside it. A command that has just been queued is shown with reported 0.
Json commandJSON(const apiclient::Command& cmd, std::uint64_t host, const std::string& agent, bool done,
                 apiclient::Ts queued, apiclient::Ts reported) {
  return Json{{"id", cmd.id},     {"command", cmd.command},          {"result", cmd.result},
              {"host", host},     {"agent", agent},                  {"state", done ? "done" : "pending"},
              {"queued", queued}, {"reported", reported}};
}
}  // namespace

Reply Service::ctlInfo(Call&) {
  // Taken before the lock because BaseURL reads just the options and the port, neither of which
  // mu_ has to guard.
  std::string base = BaseURL();
  std::lock_guard<std::mutex> l(mu_);
  return JSONReply(200, Json{{"api-uri", base + "/api"},
                             {"cdn-uri", base + std::string(kCDNPrefix) + "/"},
                             {"ctl-uri", base + std::string(kCtlPrefix)},
                             {"hosts", hosts_.size()},
                             {"requests", nextRequest_ - 1},
                             {"connections", counters_.connections.load()},
                             {"tlsHandshakes", counters_.tlsHandshakes.load()},
                             {"tlsResumed", counters_.tlsResumed.load()},
                             {"deactivated", deactivated_}});
}

Reply Service::ctlHosts(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  apiclient::HostList list;
  for (const auto& [id, h] : hosts_) list.data.push_back(h);
  return JSONReply(200, Json(list));
}

// The agents and the expiry are read under one lock, so the answer cannot mix the state before and
// after a concurrent ctlSetAgents.
Reply Service::ctlGetAgents(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  apiclient::AgentList list;
  list.data = agentListLocked(*id);
  if (auto it = expires_.find(*id); it != expires_.end()) list.expires = it->second;
  return JSONReply(200, Json(list));
}

// Members that are left out keep their present state. For "data", null removes the override and a
// list replaces it. The whole body is checked before the lock is taken and anything is stored, so
// one bad agent in a list leaves everything as it was.
Reply Service::ctlSetAgents(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  auto [j, err] = objectBody(c.body);
  if (err) return ErrorReply(400, err.text());
  std::optional<std::vector<Agent>> list;
  bool clear = false;
  if (j.contains("data")) {
    if (j["data"].is_null()) {
      clear = true;
    } else if (j["data"].is_array()) {
      // Created before the loop, so that [] becomes an override with no agents instead of looking
      // like a missing "data".
      list.emplace();
      for (const auto& item : j["data"]) {
        Agent a;
        if (auto derr = apiclient::DecodeValue(item, a)) return ErrorReply(400, core::Sprintf("bad agent: %s", derr));
        list->push_back(std::move(a));
      }
    } else {
      return ErrorReply(400, "\"data\" must be a list of agents or null");
    }
  }
  // The optional keeps "not given" apart from 0: without the member the stored expiry stays, while
  // 0 removes it.
  std::optional<std::int64_t> expires;
  if (j.contains("expires")) {
    if (!j["expires"].is_number_integer()) return ErrorReply(400, "\"expires\" must be an integer");
    expires = j["expires"].get<std::int64_t>();
  }
  std::lock_guard<std::mutex> l(mu_);
  if (clear) listOverride_.erase(*id);
  if (list) listOverride_[*id] = std::move(*list);
  if (expires) {
    if (*expires == 0) {
      expires_.erase(*id);
    } else {
      expires_[*id] = *expires;
    }
  }
  apiclient::AgentList out;
  // Reads the list back under the same lock, so the caller sees the state that its change
  // produced.
  out.data = agentListLocked(*id);
  if (auto it = expires_.find(*id); it != expires_.end()) out.expires = it->second;
  return JSONReply(200, Json(out));
}

// Looks for the agent in the override lists first and changes the first match there; agents_ is
// used when no override holds it. An agent found in neither place is created, so a test can patch
// one that was not set up before.
Reply Service::ctlPatchAgent(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  const std::string& name = c.params.at(1);
  auto [patch, err] = objectBody(c.body);
  if (err) return ErrorReply(400, err.text());
  // Repeating the path's values is fine, but changing them is not: agents_ is keyed by host and
  // name, and a changed agent would no longer agree with its key.
  if ((patch.contains("agent") && patch["agent"] != name) || (patch.contains("targetHost") && patch["targetHost"] != *id)) {
    return ErrorReply(400, "the agent name and target host are those of the path");
  }
  // Merges member by member at the top level: a nested object in the patch replaces the old one
  // whole. The result is decoded into a fresh Agent and assigned at the end, so a patch of the
  // wrong type leaves a untouched. An empty optional means success.
  auto merge = [&](Agent& a) -> std::optional<Reply> {
    Json j = a;
    for (const auto& [k, v] : patch.items()) j[k] = v;
    Agent merged;
    if (auto derr = apiclient::DecodeValue(j, merged)) return ErrorReply(400, core::Sprintf("bad agent: %s", derr));
    a = merged;
    return std::nullopt;
  };
  std::lock_guard<std::mutex> l(mu_);
  // Searches the lists of all hosts and compares targetHost, since the key of a list need not be
  // the host that its agents target.
  for (auto& [os, list] : listOverride_) {
    for (auto& a : list) {
      if (a.agent == name && a.targetHost == *id) {
        if (auto r = merge(a)) return *r;
        return JSONReply(200, Json(a));
      }
    }
  }
  auto it = agents_.find({*id, name});
  if (it == agents_.end()) {
    // An agent is stored with an OS host as well as its target. For a host that is not in hosts_,
    // the id from the path serves as both.
    std::uint64_t os = *id;
    if (auto h = hosts_.find(*id); h != hosts_.end()) os = osHostOfLocked(h->second);
    Agent a;
    a.agent = name;
    upsertAgentLocked(os, *id, a);
    // The earlier search ended at end(), so the new entry has to be looked up before it can be
    // used.
    it = agents_.find({*id, name});
  }
  Agent copy = it->second;
  if (auto r = merge(copy)) return *r;
  it->second = copy;
  return JSONReply(200, Json(copy));
}

// Replaces the whole map for this host and agent rather than merging into it. Neither has to exist
// yet, so a configuration can be put in place before the agent is known.
Reply Service::ctlSetConfig(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  apiclient::StringMap m;
  if (auto err = apiclient::Decode(c.body, m)) return ErrorReply(400, core::Sprintf("bad config map: %s", err));
  std::lock_guard<std::mutex> l(mu_);
  agentConfig_[{*id, c.params.at(1)}] = m;
  return JSONReply(200, Json::object());
}

// Takes two shapes. With an "Elems" member the body is decoded as full ConfigData; otherwise it is
// a plain map, where {"a": "1"} becomes Elems["a"] with the value "1". A plain map therefore
// cannot have a key named "Elems".
Reply Service::ctlSetCurrentConfig(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  auto [j, err] = objectBody(c.body);
  if (err) return ErrorReply(400, err.text());
  apiclient::ConfigData data;
  if (j.contains("Elems")) {
    if (auto derr = apiclient::DecodeValue(j, data)) return ErrorReply(400, core::Sprintf("bad config: %s", derr));
  } else {
    apiclient::StringMap m;
    if (auto derr = apiclient::DecodeValue(j, m)) return ErrorReply(400, core::Sprintf("bad config map: %s", derr));
    for (const auto& [k, v] : m) data.Elems[k].value = v;
  }
  std::lock_guard<std::mutex> l(mu_);
  currentConfig_[{*id, c.params.at(1)}] = data;
  return JSONReply(200, Json::object());
}

// Stores a pending command for one agent on one host and answers 201 with its id. Members other
// than "command" are ignored. The body is checked before an id is drawn, so a refused request uses
// none up.
Reply Service::ctlQueueCommand(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  auto [j, err] = objectBody(c.body);
  if (err) return ErrorReply(400, err.text());
  if (!j.contains("command") || !j["command"].is_string()) return ErrorReply(400, "\"command\" text missing");
  std::lock_guard<std::mutex> l(mu_);
  CommandEntry e;
  e.cmd.id = nextCommand_++;
  e.cmd.command = j["command"].get<std::string>();
  e.host = *id;
  e.agent = c.params.at(1);
  e.queued = core::ts::Now();
  commands_[e.cmd.id] = e;
  return JSONReply(201, commandJSON(e.cmd, e.host, e.agent, false, e.queued, 0));
}

// Lists the commands of one host and agent, with the finished ones still included and marked
// "done".
Reply Service::ctlInstanceCommands(Call& c) {
  auto id = HostParam(c);
  if (!id) return BadHost(c);
  std::lock_guard<std::mutex> l(mu_);
  Json data = Json::array();
  for (const auto& [cid, e] : commands_) {
    if (e.host == *id && e.agent == c.params.at(1)) {
      data.push_back(commandJSON(e.cmd, e.host, e.agent, e.done, e.queued, e.reported));
    }
  }
  return JSONReply(200, Json{{"data", std::move(data)}});
}

Reply Service::ctlCommands(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  Json data = Json::array();
  for (const auto& [cid, e] : commands_) data.push_back(commandJSON(e.cmd, e.host, e.agent, e.done, e.queued, e.reported));
  return JSONReply(200, Json{{"data", std::move(data)}});
}

// Reads the request log that logRequest fills. The filters add up: an entry has to pass since,
// path and method. An empty path or method does not filter. The path is a glob pattern, while the
// method must be spelled exactly as logged.
Reply Service::ctlRequests(Call& c) {
  std::uint64_t since = 0;
  if (c.HasQuery("since")) {
    auto s = ParseU64(c.Query("since"));
    if (!s) return ErrorReply(400, core::Sprintf("bad since %q", c.Query("since")));
    since = *s;
  }
  std::string path = c.Query("path");
  std::string method = c.Query("method");
  std::lock_guard<std::mutex> l(mu_);
  Json data = Json::array();
  for (const auto& e : requests_) {
    // since is exclusive: since=5 starts with entry 6.
    if (e["seq"].get<std::uint64_t>() <= since) continue;
    if (!path.empty() && !GlobMatch(path, e["path"].get<std::string>())) continue;
    if (!method.empty() && e["method"] != method) continue;
    data.push_back(e);
  }
  // next is the number that the coming entry will get, so a poller goes on with since = next - 1.
  // When next is 8, since=7 gives just what is logged from then on.
  return JSONReply(200, Json{{"data", std::move(data)}, {"next", nextRequest_}});
}

// nextRequest_ is left alone, so a since value that a caller noted earlier stays valid after
// clearing.
Reply Service::ctlClearRequests(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
  return JSONReply(200, Json::object());
}

Reply Service::ctlEvents(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  return listReply(events_);
}

Reply Service::ctlCheckins(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  return listReply(checkins_);
}

Reply Service::ctlLogs(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  return listReply(logs_);
}

Reply Service::ctlProfiles(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  return listReply(profiles_);
}

// Lists currentConfig_, which ctlSetCurrentConfig writes, and not the maps that ctlSetConfig
// stores in agentConfig_. The map key is split back into host and agent.
Reply Service::ctlConfigs(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  Json data = Json::array();
  for (const auto& [key, cfg] : currentConfig_) {
    data.push_back(Json{{"host", key.first}, {"agent", key.second}, {"config", Json(cfg)}});
  }
  return JSONReply(200, Json{{"data", std::move(data)}});
}

Reply Service::ctlAddFault(Call& c) {
  auto [j, err] = objectBody(c.body);
  if (err) return ErrorReply(400, err.text());
  auto [f, ferr] = ParseFault(j);
  if (ferr) return ErrorReply(400, ferr.text());
  std::lock_guard<std::mutex> l(mu_);
  // The id is set here and not by ParseFault, so a refused fault takes no number. New faults go to
  // the end of the list, and takeFault uses the first that matches, so of two that fit the older
  // one wins until its count is used up.
  f.id = nextFault_++;
  faults_.push_back(f);
  return JSONReply(201, FaultJSON(f));
}

Reply Service::ctlFaults(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  Json data = Json::array();
  for (const auto& f : faults_) data.push_back(FaultJSON(f));
  return JSONReply(200, Json{{"data", std::move(data)}});
}

// A request that is already acting on a fault carries on, since takeFault gave it a copy. Ids go
// on counting, so the ones in the request log are not given out again.
Reply Service::ctlClearFaults(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
  return JSONReply(200, Json::object());
}

// An empty body or {} switches the deactivated state on; {"deactivated": false} switches it off
// again.
Reply Service::ctlDeactivate(Call& c) {
  auto [j, err] = objectBody(c.body, true);
  if (err) return ErrorReply(400, err.text());
  bool on = true;
  if (j.contains("deactivated")) {
    if (!j["deactivated"].is_boolean()) return ErrorReply(400, "\"deactivated\" must be true or false");
    on = j["deactivated"].get<bool>();
  }
  std::lock_guard<std::mutex> l(mu_);
  deactivated_ = on;
  return JSONReply(200, Json{{"deactivated", on}});
}

Reply Service::ctlReleases(Call&) {
  std::lock_guard<std::mutex> l(mu_);
  Json data = Json::array();
  for (const auto& [path, rel] : releases_) data.push_back(releaseJSON(*rel));
  return JSONReply(200, Json{{"data", std::move(data)}});
}

// Publishes the request body as a program held in memory. Checking, hashing and signing are done
// before the lock, so a big upload does not hold up other requests.
Reply Service::ctlPublish(Call& c) {
  const std::string& name = c.params.at(0);
  // The name becomes a folder and a file name in cdnPath, so it has to be one plain path segment.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return ErrorReply(400, core::Sprintf("bad program name %q", name));
  }
  auto [ver, verr] = core::version::New(c.params.at(1));
  if (verr) return ErrorReply(400, verr.text());
  auto rel = std::make_shared<Release>();
  rel->name = name;
  // The parsed version's own text is used from here on, which makes the path follow that form and
  // not the spelling in the request.
  rel->version = ver.String();
  // For a program "tool" in version 1.2.3 this gives /tool/1.2.3/tool.
  rel->cdnPath = "/" + name + "/" + rel->version + "/" + name;
  rel->sha256 = checksum::SHA256Hex(c.body);
  rel->size = c.body.size();
  // With no signature parameter the release is signed if there is a key, and left unsigned without
  // complaint if there is none. "none" leaves it unsigned in either case, while "bad" needs a key
  // and is refused without one.
  const std::string signature = c.Query("signature");
  if (!signature.empty() && signature != "none" && signature != "bad") {
    return ErrorReply(400, core::Sprintf("signature must be none or bad, not %q", signature));
  }
  if (signature == "bad" && !signer_) return ErrorReply(400, "no signing key (--sign-key) for a signature");
  if (signature != "none" && signer_) {
    const std::string comment = c.HasQuery("comment") ? c.Query("comment") : ReleaseComment(*rel);
    // A bad signature is a genuine one made over other bytes: for the body "abc" it signs "abc"
    // with a line feed added. Verification then fails on the content and not on the signature's
    // format or key.
    rel->minisig = std::make_shared<const std::string>(
        signer_->SignBytes(signature == "bad" ? c.body + "\n" : c.body, comment));
  }
  // Moves the body away, so the checksum, the size and the signature must have been taken by now.
  rel->bytes = std::make_shared<const std::string>(std::move(c.body));
  std::lock_guard<std::mutex> l(mu_);
  // A release with the same path is replaced. A download of the old one that is under way goes on,
  // as it shares ownership of its bytes.
  releases_[rel->cdnPath] = rel;
  return JSONReply(200, releaseJSON(*rel));
}

// The new token is decoded before the lock is taken, so a bad body leaves the present one in
// force.
Reply Service::ctlInstallToken(Call& c) {
  apiclient::HostID id;
  if (auto err = apiclient::Decode(c.body, id)) return ErrorReply(400, core::Sprintf("bad install token: %s", err));
  std::lock_guard<std::mutex> l(mu_);
  installToken_ = id;
  return JSONReply(200, Json(id));
}

}  // namespace orv::localservice
