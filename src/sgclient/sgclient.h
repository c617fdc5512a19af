// The client of the security gateway: the same request shape as the API client, against the
// gateway's own base URL and version segment, with its one operation, the ping.
//
//   sgclient::SGBaseURL.Set(opts.SecurityGatewayURI());
//   auto c = sgclient::NewClient("");
//   auto [answer, resp, err] = c->Queries.Ping();
//   if (err) ... "unable to reach Security Gateway %q: %v" ...
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "apiclient/apiclient.h"
#include "core/error.h"
#include "core/provider.h"
#include "xnet/http.h"

namespace orv::sgclient {

using apiclient::ApiResponsePtr;
using apiclient::Json;
using apiclient::Outcome;
using apiclient::Query;
using apiclient::ResultHolder;
using apiclient::StringMap;

// The gateway's base URL; requests go to base + "/v1" + path + query.
extern core::Var<std::string> SGBaseURL;

// The version named in the User-Agent header.
inline constexpr std::string_view kClientVersion = "v0.1";

// The refusal wrapped in the request error when the gateway answers with a redirect.
inline const core::Error ErrNoRedirects = core::Error::Fixed("sg-client does not follow HTTP redirects");
// A ping answer without {"VEZEV":"OK"}.
inline const core::Error ErrUnexpectedPing = core::Error::Fixed("unexpected ping response payload");

// A request body that is not a record.
struct stream {
  std::shared_ptr<apiclient::Reader> reader;
  std::string contentType;
  bool compress = false;
};
// None, a JSON value, or a stream.
using Body = std::variant<std::monostate, Json, stream>;

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // GET /queries/ping; succeeds only when the answer holds "VEZEV" with the value "OK".
  std::tuple<StringMap, ApiResponsePtr, core::Error> Ping();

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
  QueriesService Queries{this};
  // Optional; receives the unexpected-payload warning. Never set by the agent.
  std::shared_ptr<apiclient::Logger> Log;

  // One request to base + "/v1" + path (+ "?" query). A body is sent gzip-compressed when its
  // stream asks for it (a JSON value always); the answer is decoded into result whatever its
  // status.
  Outcome makeRequest(std::string_view method, std::string_view path, const Query& query, Body body,
                      const ResultHolder& result);

 private:
  xnet::HttpClient http_;
  std::string token_;
  int compressionLevel_ = 6;
};

// A client whose HTTP client is a copy of the shared one (taken now) that refuses redirects.
std::shared_ptr<Client> NewClient(std::string token);

}  // namespace orv::sgclient
