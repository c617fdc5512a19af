/*
 * Puts the API client behind the service interfaces. Each adapter shares ownership of a client and
 * forwards its calls to the matching resource group, handing the results back unchanged; CheckIn
 * alone builds its own request. InitClient ties it together: it sets the base URL, makes one
 * client, and publishes that client and the five adapters around it through the process-wide
 * variables. From then on, callers reach the API through those variables.
 */
#include "provider/api/api.h"

#include "core/format.h"

namespace orv::provider::api {
namespace {


// The shared pointer keeps the client alive for as long as somebody holds the adapter, even after
// the variables are given another one. It is not tested before use, so it must not be null when a
// method is called.
class agents : public AgentsService {
 public:
  explicit agents(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  // The record encoder writes an empty list as null; the service expects the task list to be a
  // list even when no task has reported yet.
  Outcome CheckIn(std::uint64_t host, std::string_view agent, const apiclient::AgentStatus& status) override {
    // A separate JSON value built from status, so the change below doesn't reach the caller's
    // object.
    apiclient::Json body = status;
    // A null here is sent as []; a list, empty or not, goes out as it is.
    if (!body["tasks"].is_array()) body["tasks"] = apiclient::Json::array();
    // Host 7 and agent "web" give the path /hosts/7/agents/web/checkin.
    return c_->makeRequest("POST", core::Sprintf("/hosts/%d/agents/%s/checkin", host, agent), {}, std::move(body), {});
  }
  std::tuple<apiclient::StringMap, ApiResponsePtr, core::Error> GetConfig(std::uint64_t host,
                                                                         std::string_view agent) override {
    return c_->Agents.GetConfig(host, agent);
  }
  std::tuple<apiclient::StringMap, ApiResponsePtr, core::Error> GetCurrentConfig(std::uint64_t host,
                                                                                std::string_view agent) override {
    return c_->Agents.GetCurrentConfig(host, agent);
  }
  // Four results, not three: the integer between the agents and the response comes straight from
  // the client.
  std::tuple<std::vector<apiclient::Agent>, std::int64_t, ApiResponsePtr, core::Error> List(
      std::uint64_t host, std::string_view binSet) override {
    return c_->Agents.List(host, binSet);
  }
  std::tuple<std::vector<apiclient::Command>, ApiResponsePtr, core::Error> ListCommands(
      std::uint64_t host, std::string_view agent) override {
    return c_->Agents.ListCommands(host, agent);
  }
  std::tuple<apiclient::StringMap, ApiResponsePtr, core::Error> Put(
      std::uint64_t host, const std::vector<apiclient::Agent>& list) override {
    return c_->Agents.Put(host, list);
  }
  Outcome ReportConfig(std::uint64_t host, std::string_view agent, const apiclient::ConfigData& data) override {
    return c_->Agents.ReportConfig(host, agent, data);
  }
  Outcome SendLog(std::uint64_t host, std::string_view agent, std::uint64_t id,
                  std::shared_ptr<apiclient::Reader> reader) override {
    // The adapter hands over its share of the reader and keeps none, so the reader's lifetime is
    // up to the client and the caller.
    return c_->Agents.SendLog(host, agent, id, std::move(reader));
  }
  Outcome SendProfile(std::uint64_t host, std::string_view agent, std::string_view kind,
                      std::string_view bytes) override {
    // The views are passed on without a copy here, so the caller's buffers must stay valid during
    // the call.
    return c_->Agents.SendProfile(host, agent, kind, bytes);
  }
  Outcome UpdateCommand(std::uint64_t host, std::string_view agent, const apiclient::Command& command) override {
    return c_->Agents.UpdateCommand(host, agent, command);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// Same ownership as in agents: the adapter holds a share of the client and no state of its own.
class events : public EventsService {
 public:
  explicit events(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  // The event stays a non-const reference all the way to the client, so the caller's object may
  // come back changed.
  Outcome Create(apiclient::Event& event) override { return c_->Events.Create(event); }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

class hosts : public HostsService {
 public:
  explicit hosts(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  std::tuple<apiclient::Host, ApiResponsePtr, core::Error> Create(const apiclient::Host& host) override {
    return c_->Hosts.Create(host);
  }
  Outcome Delete(std::uint64_t id) override { return c_->Hosts.Delete(id); }
  std::tuple<apiclient::StringMap, ApiResponsePtr, core::Error> GetConfig(std::uint64_t id) override {
    return c_->Hosts.GetConfig(id);
  }
  std::tuple<std::vector<apiclient::Host>, ApiResponsePtr, core::Error> List(
      const std::vector<apiclient::Filter>& filters) override {
    return c_->Hosts.List(filters);
  }
  Outcome ModifyProperties(std::uint64_t id, const apiclient::Json& properties) override {
    return c_->Hosts.ModifyProperties(id, properties);
  }
  std::tuple<apiclient::HostAgentsResponse, ApiResponsePtr, core::Error> RegisterMultiple(
      const apiclient::HostAgentsRequest& request) override {
    return c_->Hosts.RegisterMultiple(request);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// The lower-case class name leaves Ping free for the method, since C++ takes a member named like
// its class for a constructor. In c_->Ping.Ping() the first name is the client's resource group
// and the second its call.
class ping : public PingService {
 public:
  explicit ping(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  Outcome AuthPing() override { return c_->Ping.AuthPing(); }
  Outcome Ping() override { return c_->Ping.Ping(); }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

class tokens : public TokensService {
 public:
  explicit tokens(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  std::tuple<apiclient::HostID, ApiResponsePtr, core::Error> GetHostID() override { return c_->Tokens.GetHostID(); }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

}  // namespace

// The adapter classes are local to this source, so these functions are the way to get one from
// outside. Each call makes a new adapter around the client it is given.
std::shared_ptr<AgentsService> NewAgentsService(std::shared_ptr<apiclient::Client> c) {
  return std::make_shared<agents>(std::move(c));
}
std::shared_ptr<EventsService> NewEventsService(std::shared_ptr<apiclient::Client> c) {
  return std::make_shared<events>(std::move(c));
}
std::shared_ptr<HostsService> NewHostsService(std::shared_ptr<apiclient::Client> c) {
  return std::make_shared<hosts>(std::move(c));
}
std::shared_ptr<PingService> NewPingService(std::shared_ptr<apiclient::Client> c) { return std::make_shared<ping>(std::move(c)); }
std::shared_ptr<TokensService> NewTokensService(std::shared_ptr<apiclient::Client> c) {
  return std::make_shared<tokens>(std::move(c));
}

void InitClient(const std::string& apiURI, const std::string& token) {
  // Set before the client is made, so that the address is already in place if building the client
  // needs it.
  apiclient::APIBaseURL.Set(apiURI);
  auto c = apiclient::NewClient(token);
  // The variables are filled one by one, not in a single step: a thread that reads them meanwhile
  // could meet the new client next to an older service. Finish this call before other threads use
  // them. A second call replaces all six, while services fetched earlier go on with the client
  // they hold.
  Client.Set(c);
  Agents.Set(NewAgentsService(c));
  Events.Set(NewEventsService(c));
  Hosts.Set(NewHostsService(c));
  Ping.Set(NewPingService(c));
  Tokens.Set(NewTokensService(c));
}

}  // namespace orv::provider::api
