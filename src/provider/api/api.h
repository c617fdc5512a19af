// The API provider: the one Client of the process and its resource groups as replaceable
// process-wide variables, plus the variables through which the rest of the agent reaches the
// check-in state. All are empty until initClient has run; tests swap them.
//
//   provider::api::initClient(opts.APIURI(), opts.APIToken());
//   auto [agents, expires, resp, err] = provider::api::Agents.Get()->List(hostID, "");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apiclient/apiclient.h"
#include "core/provider.h"

namespace orv::provider::api {

using apiclient::ApiResponsePtr;
using apiclient::Outcome;

// Callers depend on this interface and not on the client, which is what lets a test put its own
// object into Agents. The calls are pure virtual, so adding one means extending the adapter in
// api.cpp and any other implementation as well.
class AgentsService {
 public:
  // Needed when an implementation is deleted through a pointer to this interface. A shared_ptr
  // from make_shared would manage without it, because it remembers the concrete type.
  virtual ~AgentsService() = default;
  virtual Outcome CheckIn(std::uint64_t host, std::string_view agent, const apiclient::AgentStatus& status) = 0;
  // Results come by position: the value, the response, and the error last. Callers unpack them
  // with structured bindings, so changing the order changes the interface.
  virtual std::tuple<apiclient::StringMap, ApiResponsePtr, core::Error> GetConfig(std::uint64_t host,
                                                                                 std::string_view agent) = 0;
  virtual std::tuple<apiclient::StringMap, ApiResponsePtr, core::Error> GetCurrentConfig(std::uint64_t host,
                                                                                        std::string_view agent) = 0;
  // Has an extra integer before the response, so a binding with three names does not compile.
  virtual std::tuple<std::vector<apiclient::Agent>, std::int64_t, ApiResponsePtr, core::Error> List(
      std::uint64_t host, std::string_view binSet) = 0;
  virtual std::tuple<std::vector<apiclient::Command>, ApiResponsePtr, core::Error> ListCommands(
      std::uint64_t host, std::string_view agent) = 0;
  virtual std::tuple<apiclient::StringMap, ApiResponsePtr, core::Error> Put(
      std::uint64_t host, const std::vector<apiclient::Agent>& agents) = 0;
  virtual Outcome ReportConfig(std::uint64_t host, std::string_view agent, const apiclient::ConfigData& data) = 0;
  // The reader comes as a shared pointer, so an implementation can hold on to it without relying
  // on the caller's copy.
  virtual Outcome SendLog(std::uint64_t host, std::string_view agent, std::uint64_t id,
                          std::shared_ptr<apiclient::Reader> reader) = 0;
  virtual Outcome SendProfile(std::uint64_t host, std::string_view agent, std::string_view kind,
                              std::string_view bytes) = 0;
  virtual Outcome UpdateCommand(std::uint64_t host, std::string_view agent, const apiclient::Command& command) = 0;
};

class EventsService {
 public:
  virtual ~EventsService() = default;
  // Takes a named, modifiable event: a temporary does not bind to this reference, and an
  // implementation may write to it.
  virtual Outcome Create(apiclient::Event& event) = 0;
};

class HostsService {
 public:
  virtual ~HostsService() = default;
  // The resulting host is a separate return value and the argument stays as it was, unlike the
  // event in EventsService::Create.
  virtual std::tuple<apiclient::Host, ApiResponsePtr, core::Error> Create(const apiclient::Host& host) = 0;
  virtual Outcome Delete(std::uint64_t id) = 0;
  virtual std::tuple<apiclient::StringMap, ApiResponsePtr, core::Error> GetConfig(std::uint64_t id) = 0;
  virtual std::tuple<std::vector<apiclient::Host>, ApiResponsePtr, core::Error> List(
      const std::vector<apiclient::Filter>& filters) = 0;
  virtual Outcome ModifyProperties(std::uint64_t id, const apiclient::Json& properties) = 0;
  virtual std::tuple<apiclient::HostAgentsResponse, ApiResponsePtr, core::Error> RegisterMultiple(
      const apiclient::HostAgentsRequest& request) = 0;
};

class PingService {
 public:
  virtual ~PingService() = default;
  virtual Outcome AuthPing() = 0;
  virtual Outcome Ping() = 0;
};

class TokensService {
 public:
  virtual ~TokensService() = default;
  virtual std::tuple<apiclient::HostID, ApiResponsePtr, core::Error> GetHostID() = 0;
};

// The resource groups of one client behind the interfaces above.
std::shared_ptr<AgentsService> NewAgentsService(std::shared_ptr<apiclient::Client> c);
// Each service keeps its own share of the client passed in. Giving the same one to all five, as
// InitClient does, makes them work through a single client.
std::shared_ptr<EventsService> NewEventsService(std::shared_ptr<apiclient::Client> c);
std::shared_ptr<HostsService> NewHostsService(std::shared_ptr<apiclient::Client> c);
std::shared_ptr<PingService> NewPingService(std::shared_ptr<apiclient::Client> c);
std::shared_ptr<TokensService> NewTokensService(std::shared_ptr<apiclient::Client> c);

// Being inline, these are one set of objects for the whole program, however many sources include
// the header. Each starts with a null pointer, so a call through Get()-> is valid only once
// InitClient or a test has filled the variable.
inline core::Var<std::shared_ptr<apiclient::Client>> Client{nullptr};
inline core::Var<std::shared_ptr<AgentsService>> Agents{nullptr};
inline core::Var<std::shared_ptr<EventsService>> Events{nullptr};
inline core::Var<std::shared_ptr<HostsService>> Hosts{nullptr};
inline core::Var<std::shared_ptr<PingService>> Ping{nullptr};
inline core::Var<std::shared_ptr<TokensService>> Tokens{nullptr};

// Sets the API base URL, creates the client with the token and fills every variable above.
void InitClient(const std::string& apiURI, const std::string& token);
// Starts out with the real function, so it works without any setup. Code that calls InitClient
// directly passes by whatever a test has put here.
inline core::Var<std::function<void(const std::string&, const std::string&)>> initClient{InitClient};

}  // namespace orv::provider::api
