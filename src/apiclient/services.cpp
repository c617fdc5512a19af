/*
 * Turns typed calls for agents, events, hosts, pings and install tokens into single requests on
 * the client c_. A method builds the path and any query, converts its record with Json(...), and
 * passes either an out record to be filled from the answer or {} when no answer body is wanted.
 * Value, response and error come back together, so a caller must look at the error before relying
 * on the value.
 */
#include <openssl/evp.h>

#include "apiclient/apiclient.h"

namespace orv::apiclient {

namespace {

// Host 7, agent "db" and rest "/checkin" give /hosts/7/agents/db/checkin. Both texts go in as they
// are, so rest must bring its own leading slash and may end in a query string.
std::string agentPath(std::uint64_t host, std::string_view agent, std::string_view rest) {
  return core::Sprintf("/hosts/%d/agents/%s%s", host, agent, rest);
}

std::string base64(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock writes four characters for each group of up to three bytes and then a
  // terminating NUL, which the extra byte holds. For 4 input bytes that is 4 * 2 + 1 = 9.
  out.resize(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so those 9 bytes shrink to 8 characters of text.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Json agentsJSON(const std::vector<Agent>& agents) {
  if (agents.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& ag : agents) a.push_back(Json(ag));
  return a;
}

}  // namespace

// ---- agents -------------------------------------------------------------------------------------

std::tuple<std::vector<Agent>, std::int64_t, ApiResponsePtr, core::Error> AgentsService::List(std::uint64_t host,
                                                                                             std::string_view binSet) {
  Query q;
  if (!binSet.empty()) q["binSet"] = std::string(binSet);
  AgentList list;
  auto [resp, err] = c_->makeRequest("GET", core::Sprintf("/hosts/%d/agents", host), q, {}, list);
  return {std::move(list.data), list.expires, resp, err};
}

std::tuple<StringMap, ApiResponsePtr, core::Error> AgentsService::Put(std::uint64_t host,
                                                                      const std::vector<Agent>& agents) {
  StringMap out;
  auto [resp, err] = c_->makeRequest("PUT", core::Sprintf("/hosts/%d/agents", host), {}, agentsJSON(agents), out);
  return {std::move(out), resp, err};
}

Outcome AgentsService::CheckIn(std::uint64_t host, std::string_view agent, const AgentStatus& status) {
  return c_->makeRequest("POST", agentPath(host, agent, "/checkin"), {}, Json(status), {});
}

std::tuple<std::vector<Command>, ApiResponsePtr, core::Error> AgentsService::ListCommands(std::uint64_t host,
                                                                                         std::string_view agent) {
  CommandList list;
  auto [resp, err] = c_->makeRequest("GET", agentPath(host, agent, "/commands"), {}, {}, list);
  return {std::move(list.data), resp, err};
}

Outcome AgentsService::UpdateCommand(std::uint64_t host, std::string_view agent, const Command& command) {
  return c_->makeRequest("PUT", agentPath(host, agent, core::Sprintf("/commands/%d", command.id)), {}, Json(command),
                         {});
}

std::tuple<StringMap, ApiResponsePtr, core::Error> AgentsService::GetConfig(std::uint64_t host, std::string_view agent) {
  StringMap out;
  auto [resp, err] = c_->makeRequest("GET", agentPath(host, agent, "/config"), {}, Json::object(), out);
  return {std::move(out), resp, err};
}

std::tuple<StringMap, ApiResponsePtr, core::Error> AgentsService::GetCurrentConfig(std::uint64_t host,
                                                                                   std::string_view agent) {
  StringMap out;
  auto [resp, err] = c_->makeRequest("GET", agentPath(host, agent, "/config/current"), {}, Json::object(), out);
  return {std::move(out), resp, err};
}

Outcome AgentsService::ReportConfig(std::uint64_t host, std::string_view agent, const ConfigData& data) {
  // Works on a copy, so the caller's data keeps the real values. Only names that begin with
  // "secret-" are masked: "secret-key" = "abc" is sent as "secret", while absent and empty values
  // stay as they are and still show that nothing was set.
  ConfigData masked = data;
  for (auto& [name, elem] : masked.Elems) {
    if (name.rfind("secret-", 0) == 0 && elem.value && !elem.value->empty()) elem.value = "secret";
  }
  // The answer needs somewhere to be decoded into although nobody reads it; a body left undecoded
  // is what WarnUnexpectedPayload reports.
  StringMap discarded;
  return c_->makeRequest("PUT", agentPath(host, agent, "/config/current?version=1"), {}, Json(masked), discarded);
}

Outcome AgentsService::SendLog(std::uint64_t host, std::string_view agent, std::uint64_t id,
                               std::shared_ptr<Reader> reader) {
  Stream s{std::move(reader), "text/plain", "", true, true};
  return c_->makeRequest("POST", agentPath(host, agent, core::Sprintf("/log?id=%d", id)), {}, std::move(s), {});
}

Outcome AgentsService::SendProfile(std::uint64_t host, std::string_view agent, std::string_view kind,
                                   std::string_view bytes) {
  // Profile bytes need not be valid UTF-8, which JSON text requires, so they travel as one base64
  // string.
  return c_->makeRequest("POST", agentPath(host, agent, core::Sprintf("/profiles/%s", kind)), {}, Json(base64(bytes)),
                         {});
}

// ---- events -------------------------------------------------------------------------------------

Outcome EventsService::Create(Event& event) {
  // The default is written into the caller's own event, so the caller sees it after the call.
  if (event.group.empty()) event.group = "system";
  return c_->makeRequest("POST", "/events", {}, Json(event), {}, EventTimeout.Get());
}

// ---- hosts --------------------------------------------------------------------------------------

std::tuple<std::vector<Host>, ApiResponsePtr, core::Error> HostsService::List(const std::vector<Filter>& filters) {
  Query q;
  for (const auto& f : filters) {
    // All filters end up in one query, so a key repeated in a later filter replaces the earlier
    // value.
    for (const auto& [k, v] : f) q[k] = v.text();
  }
  HostList list;
  auto [resp, err] = c_->makeRequest("GET", "/hosts", q, Json::object(), list);
  return {std::move(list.data), resp, err};
}

std::tuple<Host, ApiResponsePtr, core::Error> HostsService::Create(const Host& host) {
  Host out;
  auto [resp, err] = c_->makeRequest("POST", "/hosts", {}, Json(host), out);
  return {std::move(out), resp, err};
}

Outcome HostsService::Delete(std::uint64_t id) {
  return c_->makeRequest("DELETE", core::Sprintf("/hosts/%d", id), {}, {}, {});
}

std::tuple<HostAgentsResponse, ApiResponsePtr, core::Error> HostsService::RegisterMultiple(
    const HostAgentsRequest& request) {
  HostAgentsResponse out;
  // err speaks for the request as a whole; the outcome of each registration is in out.results, so
  // a caller has to look there too.
  auto [resp, err] = c_->makeRequest("PUT", "/hosts?multi=true", {}, Json(request), out);
  return {std::move(out), resp, err};
}

std::tuple<StringMap, ApiResponsePtr, core::Error> HostsService::GetConfig(std::uint64_t id) {
  StringMap out;
  auto [resp, err] = c_->makeRequest("GET", core::Sprintf("/hosts/%d/config", id), {}, {}, out);
  return {std::move(out), resp, err};
}

Outcome HostsService::ModifyProperties(std::uint64_t id, const Json& properties) {
  return c_->makeRequest("PUT", core::Sprintf("/hosts/%d", id), {}, properties, {});
}

// ---- ping ---------------------------------------------------------------------------------------

namespace {
Outcome pingRule(Outcome o) {
  // A HEAD answer has no body, so the status is all there is to judge. Anything but 200 becomes an
  // error, even 204, while an error already set is kept.
  if (!o.second && o.first && o.first->StatusCode != 200) {
    o.second = core::Errorf("HTTP Status Code: %s", o.first->Status);
  }
  return o;
}
}  // namespace

Outcome PingService::Ping() { return pingRule(c_->makeRequest("HEAD", "/ping", {}, {}, {})); }

Outcome PingService::AuthPing() { return pingRule(c_->makeRequest("HEAD", "/ping?auth=1", {}, {}, {})); }

// ---- install tokens -----------------------------------------------------------------------------

std::tuple<HostID, ApiResponsePtr, core::Error> InstallTokensService::GetHostID() {
  HostID id;
  auto [resp, err] = c_->makeRequest("GET", "/installtokens", {}, {}, id);
  if (!err) {
    // The first failing check is the one reported. A hash equal to the client's own token must
    // come with ID 0, so with ID 5 it fails the second check; with ID 0 it passes but still needs
    // a non-zero Env. The decoded record is returned even when a check fails.
    if (id.hash.empty()) {
      err = core::Error::New("invalid API response: blank Hash");
    } else if (id.hash == c_->token() && id.id != 0) {
      err = core::Error::New("invalid API response: expected ID=0 for invariant token");
    } else if (id.env == 0) {
      err = core::Error::New("invalid API response: expected Env>0");
    }
  }
  return {std::move(id), resp, err};
}

}  // namespace orv::apiclient
