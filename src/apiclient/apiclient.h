// The client of the service's REST API: one Client shared by all tasks, its request function and
// the resource groups with every operation the agent uses.
//
//   apiclient::APIBaseURL.Set(opts.APIURI());
//   auto client = apiclient::NewClient(opts.APIToken());
//   auto [agents, expires, resp, err] = client->Agents.List(hostID, "");
//   if (resp && resp->StatusCode == 401 && resp->Header.Get("X-ORV-Status-Reason") == "deactivated") ...
//
// Operations never retry. Each returns its results, the ApiResponse (whenever an answer arrived,
// also beside a status error) and the error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "apiclient/records.h"
#include "core/error.h"
#include "core/format.h"
#include "core/provider.h"
#include "xnet/http.h"

namespace orv::apiclient {

// The API base URL; requests go to base + "/v2" + path + query.
inline constexpr std::string_view kDefaultAPIBaseURL = "https://api.orvane.example/api";
extern core::Var<std::string> APIBaseURL;
// The time limit of one event (EventsService::Create), far below the client's own: the start-up
// and stop events are sent while the daemon starts and stops, which a slow or hanging service
// must not hold up for longer than this. 5 s.
extern core::Var<core::Duration> EventTimeout;

// The version named in the User-Agent header.
inline constexpr std::string_view kClientVersion = "v0.2.4";

// The refusal wrapped in the request error when the service answers with a redirect.
inline const core::Error ErrNoRedirects = core::Error::Fixed("api-client does not follow HTTP redirects");
inline const core::Error ErrNilResponse = core::Error::Fixed("HTTP nil response");

// The answer beside every operation's error.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  xnet::Header Header;
  std::int64_t ContentLength = -1;
};
using ApiResponsePtr = std::shared_ptr<const ApiResponse>;
using Outcome = std::pair<ApiResponsePtr, core::Error>;

// A source of bytes for a request body.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 bytes and no error at the end.
  virtual core::Result<std::size_t> Read(char* p, std::size_t n) = 0;
  virtual void Close() {}
};
std::shared_ptr<Reader> StringReader(std::string s);

// A request body that is not a record.
struct Stream {
  std::shared_ptr<Reader> reader;
  std::string contentType;
  std::string contentEncoding;
  bool compress = false;
  // Sent as it is read (compressed on the way when compress is set, chunked transfer encoding)
  // instead of being read into memory first: for bodies that may be large.
  bool streamed = false;
};

// None, a JSON value (a record already turned into JSON), or a stream.
using Body = std::variant<std::monostate, Json, Stream>;
using Query = std::map<std::string, std::string>;

// Where an answer is decoded: a record or a map of text to text, or nothing.
class ResultHolder {
 public:
  ResultHolder() = default;
  template <class T>
  ResultHolder(T& v) : fn_([&v](const Json& j) { return DecodeValue(j, v); }) {}  // NOLINT: implicit on purpose
  explicit operator bool() const { return static_cast<bool>(fn_); }
  core::Error decode(const Json& j) const { return fn_(j); }

 private:
  std::function<core::Error(const Json&)> fn_;
};

// Receives the client's warnings (the unexpected-payload line).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warn(const std::string& line) = 0;
};
// Writes through the agent's logger at warning level.
std::shared_ptr<Logger> AgentLogger();

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  // The agents configured for host and the "expires" of the answer.
  std::tuple<std::vector<Agent>, std::int64_t, ApiResponsePtr, core::Error> List(std::uint64_t host,
                                                                                 std::string_view binSet);
  std::tuple<StringMap, ApiResponsePtr, core::Error> Put(std::uint64_t host, const std::vector<Agent>& agents);
  Outcome CheckIn(std::uint64_t host, std::string_view agent, const AgentStatus& status);
  std::tuple<std::vector<Command>, ApiResponsePtr, core::Error> ListCommands(std::uint64_t host, std::string_view agent);
  Outcome UpdateCommand(std::uint64_t host, std::string_view agent, const Command& command);
  std::tuple<StringMap, ApiResponsePtr, core::Error> GetConfig(std::uint64_t host, std::string_view agent);
  std::tuple<StringMap, ApiResponsePtr, core::Error> GetCurrentConfig(std::uint64_t host, std::string_view agent);
  // Sends data with the values of "secret-" options replaced by "secret".
  Outcome ReportConfig(std::uint64_t host, std::string_view agent, const ConfigData& data);
  Outcome SendLog(std::uint64_t host, std::string_view agent, std::uint64_t id, std::shared_ptr<Reader> reader);
  Outcome SendProfile(std::uint64_t host, std::string_view agent, std::string_view kind, std::string_view bytes);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // Fills an empty "group" with "system" (in the caller's event too) and sends the event.
  Outcome Create(Event& event);

 private:
  Client* c_;
};

// A filter value in its default text form (numbers in decimal).
class FilterValue {
 public:
  template <class T>
  FilterValue(const T& v) : text_(core::ToString(v)) {}  // NOLINT: implicit on purpose
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
using Filter = std::map<std::string, FilterValue>;

class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}
  // Hosts matching every key of every filter (a later filter wins on a repeated key).
  std::tuple<std::vector<Host>, ApiResponsePtr, core::Error> List(const std::vector<Filter>& filters);
  std::tuple<Host, ApiResponsePtr, core::Error> Create(const Host& host);
  Outcome Delete(std::uint64_t id);
  std::tuple<HostAgentsResponse, ApiResponsePtr, core::Error> RegisterMultiple(const HostAgentsRequest& request);
  std::tuple<StringMap, ApiResponsePtr, core::Error> GetConfig(std::uint64_t id);
  Outcome ModifyProperties(std::uint64_t id, const Json& properties);

 private:
  Client* c_;
};

class PingService {
 public:
  explicit PingService(Client* c) : c_(c) {}
  // Success only on status 200.
  Outcome Ping();
  Outcome AuthPing();

 private:
  Client* c_;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client* c) : c_(c) {}
  // The host ID of the install token, checked for consistency.
  std::tuple<HostID, ApiResponsePtr, core::Error> GetHostID();

 private:
  Client* c_;
};

class Client {
 public:
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sent with every request: Accept, Cache-Control, Pragma, Authorization, User-Agent.
  std::map<std::string, std::string> Headers;

  AgentsService Agents{this};
  EventsService Events{this};
  HostsService Hosts{this};
  PingService Ping{this};
  InstallTokensService Tokens{this};

  void SetLog(std::shared_ptr<Logger> l) {
    std::lock_guard lk(logMu_);
    log_.swap(l);
  }
  std::shared_ptr<Logger> Log() const {
    std::lock_guard lk(logMu_);
    return log_;
  }

  // One request to base + "/v2" + path (+ "?" query). body is sent gzip-compressed (a JSON value
  // as "application/json"); the answer is decoded into result whatever its status.
  // A limit other than zero shortens the client's own for this request.
  Outcome makeRequest(std::string_view method, std::string_view path, const Query& query, Body body,
                      const ResultHolder& result, core::Duration limit = core::Duration::zero());

  const std::string& token() const { return token_; }
  // The client's own HTTP client: 60 s overall, redirects refused, the shared transport.
  xnet::HttpClient& http() { return http_; }

 private:
  xnet::HttpClient http_;
  std::string token_;
  int compressionLevel_ = 6;
  mutable std::mutex logMu_;
  std::shared_ptr<Logger> log_;
};

std::shared_ptr<Client> NewClient(std::string token);

// gzip of data at the given level.
core::Result<std::string> Gzip(std::string_view data, int level);

}  // namespace orv::apiclient
