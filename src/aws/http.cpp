// The AWS calls over the shared HTTP client, so the agent's proxy mode and certificate policy
// apply to them as to every other request; instance metadata requests go direct.
#include <algorithm>
#include <cctype>

#include "aws/aws.h"
#include "core/format.h"
#include "xnet/xnet.h"

namespace orv::aws {
namespace {

// The instance metadata service answers on a link-local address of the instance itself. No proxy
// can reach that address for us, and one that could would hand back the metadata, and the role
// credentials, of the proxy's own host. So these requests never use the agent's proxy settings
// (an HTTP proxy, a SOCKS dialer or the proxy environment): they go out through a transport of
// their own that connects directly, with a short connect and answer limit.
std::shared_ptr<xnet::Transport> directTransport() {
  static const auto t = [] {
    xnet::TransportConfig cfg;
    cfg.dialTimeout = std::chrono::seconds(1);
    cfg.responseHeaderTimeout = std::chrono::seconds(1);
    cfg.idleConnTimeout = std::chrono::seconds(10);
    return std::make_shared<xnet::Transport>(std::move(cfg));
  }();
  return t;
}

core::Result<HTTPResponse> sharedDo(const HTTPRequest& req) {
  xnet::HttpClient client = *xnet::DefaultClient();
  if (req.Direct) {
    client.transport = directTransport();
    client.checkRedirect = [](const xnet::Request&, int) { return core::Error::New("redirect refused"); };
  }
  client.timeout = req.Timeout;
  xnet::Request r;
  r.method = req.Method;
  r.url = req.URL;
  for (const auto& [name, value] : req.Headers) r.header.Add(name, value);
  if (req.Method != "GET" && req.Method != "HEAD") r.body = req.Body;
  r.maxBodyBytes = req.MaxBodyBytes;
  auto [resp, err] = client.Do(std::move(r));
  if (err) return {{}, err};
  HTTPResponse out;
  out.Status = resp->StatusCode;
  for (const auto& [name, values] : resp->Header.All()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    out.Headers[lower] = values.empty() ? std::string() : values.back();
  }
  out.Body = std::move(resp->Body);
  return {std::move(out), {}};
}

}  // namespace

core::Var<std::function<core::Result<HTTPResponse>(const HTTPRequest&)>> doHTTP{sharedDo};

}  // namespace orv::aws
