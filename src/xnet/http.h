// The HTTP client machinery: headers, requests, responses, the transport and the client.
//
// A Transport performs one exchange on top of libcurl. It keeps the connections of its requests
// open for later ones, from any thread: each request runs on an idle request handle of the
// transport, with the connections that handle kept, and new connections resume the TLS sessions
// of earlier ones (a curl share of TLS sessions and names). Every
// connection it opens goes through our own dialing: either Dial on the address libcurl resolved,
// or, when the transport has a dialer (a SOCKS proxy), that dialer with the request's host name.
// Proxies are chosen per request by the transport's proxy rule; libcurl's own reading of the proxy
// environment variables is always switched off. Redirects are never followed by the transport;
// HttpClient follows or refuses them by its policy. gzip answers are decoded transparently.
//
//   xnet::Request req{.method = "GET", .url = "https://example.test/v2/ping"};
//   auto [resp, err] = xnet::DefaultClient()->Do(req);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "xnet/conn.h"
#include "xnet/url.h"

namespace orv::xnet {

// Header names are kept in canonical form ("content-type" is "Content-Type").
class Header {
 public:
  static std::string Canonical(std::string_view name);

  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::map<std::string, std::vector<std::string>>& All() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::optional<std::string> body;  // none: no body
  // When set (and body is not), the body is read from here piece by piece while it is sent, with
  // chunked transfer encoding, so that it never has to be in memory whole: each call fills at most
  // n bytes of the buffer and returns how many it filled, 0 at the end; an error aborts the
  // request with that error. Such a request follows no redirect that would send the body again.
  std::function<core::Result<std::size_t>(char* buf, std::size_t n)> bodyReader;
  // When set, the body of the final answer is written here piece by piece, with the answer's
  // status code, instead of being kept in Response::body; an error aborts the transfer with that
  // error.
  std::function<core::Error(int status, std::string_view)> bodyWriter;
  // Upper bound for a body kept in memory.
  std::size_t maxBodyBytes = 64u << 20;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found": the code and the reason phrase as the server sent them
  xnet::Header Header;
  std::int64_t ContentLength = -1;  // -1: unknown (also after transparent gzip decoding)
  std::string Body;
};

using ResponseResult = std::pair<std::optional<Response>, core::Error>;

// The proxy for one request: nullopt for a direct connection, else the proxy URL.
using ProxyFunc = std::function<std::optional<URL>(const URL& requestURL)>;

struct TransportConfig {
  ProxyFunc proxy;                  // empty: no proxy
  std::shared_ptr<Dialer> dialer;   // set: every connection is opened by name through it
  // Opens a connection to an "ip:port" that libcurl resolved (when there is no dialer); empty:
  // Dial with dialTimeout and no read/write limit.
  std::function<core::Result<ConnPtr>(const std::string& address)> dial;
  core::Duration dialTimeout = std::chrono::seconds(30);
  core::Duration tlsHandshakeTimeout = std::chrono::seconds(15);
  core::Duration responseHeaderTimeout = std::chrono::seconds(30);
  core::Duration idleConnTimeout = std::chrono::seconds(180);
  bool skipVerify = false;
  std::optional<std::string> rootsPEM;  // set: the only trusted roots
};

class Transport {
 public:
  explicit Transport(TransportConfig cfg);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange; redirects are returned as they are. When the deadline passes the request is
  // cancelled (CancelRequest). The response comes back whenever an answer arrived.
  ResponseResult RoundTrip(const Request& req, std::optional<std::chrono::steady_clock::time_point> deadline = {});

  const TransportConfig& Config() const { return cfg_; }

 private:
  struct share;
  TransportConfig cfg_;
  std::unique_ptr<share> share_;
};

// Decides about a redirect to `next` (already resolved); an error refuses it.
using RedirectPolicy = std::function<core::Error(const Request& next, int hops)>;

struct HttpClient {
  std::shared_ptr<Transport> transport;  // null: the process-wide default transport
  core::Duration timeout{0};             // whole exchange including the body; 0: none
  RedirectPolicy checkRedirect;          // empty: follow up to 10 redirects

  // Sends req and follows redirects by the policy. Errors read `Method "URL": cause`. When a
  // redirect is refused the redirect answer comes back beside the error.
  ResponseResult Do(Request req) const;
};

// "Get" for "GET": the operation word of a request error.
std::string MethodWord(std::string_view method);
// The request error `Get "url": cause`, with cause as its cause.
core::Error RequestError(std::string_view method, std::string_view url, const core::Error& cause);

// The process-wide transport and client (replaced by NetSetup).
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);
// The transport for probes of servers on this host: the default transport's settings without any
// proxy, so that a remote proxy never sees (or answers for) this host's loopback ports.
std::shared_ptr<Transport> LocalTransport();
void SetLocalTransport(std::shared_ptr<Transport> t);
std::shared_ptr<const HttpClient> DefaultClient();
void SetDefaultClient(std::shared_ptr<const HttpClient> c);

// A stop of the agent ends the requests in flight: after AbortRequests every exchange that was in
// progress fails within about a second (libcurl's progress interval) with an error for which
// IsAborted holds (a loop that retries gives up on it). Requests started afterwards run as usual
// (the stop's own report, for one).
void AbortRequests();
bool IsAborted(const core::Error& err);

// The proxy rule of the environment: HTTPS_PROXY/https_proxy for https requests,
// HTTP_PROXY/http_proxy for http requests, and the NO_PROXY/no_proxy exception list; requests to
// localhost and loopback addresses always go direct. getenv reads a variable.
ProxyFunc ProxyFromEnvironment(const std::function<std::string(const std::string&)>& getenv);

}  // namespace orv::xnet
