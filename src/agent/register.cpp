// The OS host in the service: find it by the host UUID, create it when missing, correct its
// operating-system fields, make sure the default OS agents are configured, take the options the
// service holds for this agent and report the effective configuration back. Every operation
// retries until the service answers; deactivation ends it with ErrUnauthorized.
#include "agent/agent.h"
#include "agent/internal.h"
#include "core/clock.h"
#include "core/format.h"
#include "log/log.h"
#include "provider/api/api.h"

namespace orv::agent {

namespace api = provider::api;

namespace {

// What the daemon waits for, as the service manager and --status show it.
void retrying(const char* what, const std::string& why, int try_, core::Duration next) {
  notifyStatus(core::Sprintf("%s: %s, try %d, next in %s", what, why, try_, next));
}

}  // namespace

// An absent answer counts as not deactivated, and so does a 401 without the header, so in the
// retry loops below such answers lead to another attempt, not to ErrUnauthorized.
bool deactivated(const apiclient::ApiResponsePtr& resp) {
  return resp && resp->StatusCode == 401 && resp->Header.Get("X-ORV-Status-Reason") == "deactivated";
}

core::Result<std::optional<apiclient::Host>> lookup(const std::string& uuid) {
  if (uuid.empty()) return {std::nullopt, {}};
  log::Printf("looking for host with uuid %s", uuid);
  const auto interval = Opts()->LookupRetryInterval();
  apiclient::Filter filter;
  filter.emplace("uuid", uuid);
  for (int try_ = 1;; try_++) {
    auto [hosts, resp, err] = api::Hosts.Get()->List({filter});
    if (deactivated(resp)) return {std::nullopt, ErrUnauthorized};
    if (err) {
      log::Warnf("can't get host by uuid: %s", err);
      retrying("looking up the OS host", err.text(), try_, interval);
    } else if (hosts.size() > 1) {
      log::Warnf("host lookup by uuid found %d hosts", hosts.size());
      retrying("looking up the OS host", core::Sprintf("%d hosts with its uuid", hosts.size()), try_, interval);
    } else if (hosts.empty()) {
      return {std::nullopt, {}};
    } else {
      log::Printf("found host with id %d", hosts[0].id);
      return {hosts[0], {}};
    }
    core::clock::Sleep(interval);
  }
}

// The lookup retries, but the correction is tried once and its error goes to the caller. On
// success the returned host is the record as looked up, still with its former os and arch.
core::Result<std::optional<apiclient::Host>> lookupOsHost(const sys::OsHostInfo& facts) {
  auto [host, err] = lookup(facts.GetUUID());
  if (err) return {std::nullopt, err};
  // An empty optional passes through as "not registered", and a host that is already linux/amd64
  // costs no second request.
  if (!host || (host->os == "linux" && host->arch == "amd64")) return {host, {}};
  // Only fields that differ are set: for a host stored as linux/arm64, props gets arch alone.
  apiclient::HostProperties props;
  if (host->os != "linux") {
    log::Printf("updating OS from %s to %s", host->os, "linux");
    props.os = "linux";
  }
  if (host->arch != "amd64") {
    log::Printf("updating arch from %s to %s", host->arch, "amd64");
    props.arch = "amd64";
  }
  auto [resp, merr] = api::Hosts.Get()->ModifyProperties(host->id, apiclient::Json(props));
  if (deactivated(resp)) return {std::nullopt, ErrUnauthorized};
  if (merr) return {std::nullopt, core::Errorf("error updating properties for host %d: %s", host->id, merr)};
  return {host, {}};
}

core::Result<apiclient::Host> registerOsHost(const sys::OsHostInfo& facts) {
  log::Printf("OS host not found; will register");
  auto o = Opts();
  apiclient::Host h;
  h.uuid = facts.GetUUID();
  h.name = facts.Hostname;
  h.type = "os";
  h.description = "Server " + facts.Hostname + " version " + facts.Version;
  h.parent = 0;
  h.os = "linux";
  h.arch = "amd64";
  const std::int64_t installID = o->InstallID();
  if (installID != 0) h.options = {{"install-id", core::Sprintf("%d", installID)}};
  const auto interval = o->RegisterRetryInterval();
  apiclient::Host created;
  for (int try_ = 1;; try_++) {
    auto [got, resp, err] = api::Hosts.Get()->Create(h);
    if (deactivated(resp)) return {apiclient::Host{}, ErrUnauthorized};
    if (!err) {
      created = got;
      break;
    }
    log::Warnf("unable to register OS (retrying in %s): %s", interval, err.text());
    retrying("registering the OS host", err.text(), try_, interval);
    core::clock::Sleep(interval);
  }
  if (installID != 0) o->EnforceRegistrationHold();
  log::Printf("registered OS host with id %d", created.id);
  return {created, {}};
}

core::Error registerOsAgents(std::uint64_t hostID) {
  auto o = Opts();
  std::vector<apiclient::Agent> agents;
  for (const auto& name : DefaultOsAgents()) {
    apiclient::Agent a;
    a.agent = name;
    a.targetHost = hostID;
    a.version = o->Version();
    agents.push_back(a);
  }
  const auto interval = o->RegisterRetryInterval();
  for (int try_ = 1;; try_++) {
    auto [ignored, resp, err] = api::Agents.Get()->Put(hostID, agents);
    (void)ignored;
    if (deactivated(resp)) return ErrUnauthorized;
    if (!err) break;
    log::Warnf("couldn't add default agents for OS host %d (retrying in %s): %s", hostID, interval, err);
    retrying("adding the default agents", err.text(), try_, interval);
    core::clock::Sleep(interval);
  }
  log::Printf("added default agents for OS host %d (version %s)", hostID, o->Version());
  return {};
}

void applyAPIOptions(std::uint64_t hostID) {
  auto o = Opts();
  auto [values, resp, err] = api::Agents.Get()->GetConfig(hostID, o->AppName());
  (void)resp;
  if (err) {
    log::Warnf("can't get config from the API: %s", err);
    return;
  }
  for (const auto& name : config::LocalOnlyOptions()) {
    if (values.erase(name) != 0) log::Warnf("ignoring %s from the service: only this host may set it", name);
  }
  o->SetMultipleWithSource("api", values);
  log::SetLevel(o->LogLevel());
}

// Sends each option with its source, so the service can tell where a value came from. A failure is
// only logged.
void reportConfig(std::uint64_t hostID) {
  auto o = Opts();
  apiclient::ConfigData data;
  for (const auto& [name, cur] : o->CurrentConfig()) {
    apiclient::ConfigElem e;
    e.value = cur.Value;
    e.source = cur.Source;
    e.sensitive = cur.Sensitive;
    data.Elems[name] = e;
  }
  auto [resp, err] = api::Agents.Get()->ReportConfig(hostID, o->AppName(), data);
  (void)resp;
  if (err) log::Warnf("can't report config to API: %s", err);
}

}  // namespace orv::agent
