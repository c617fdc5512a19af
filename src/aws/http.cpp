// The AWS calls over the shared HTTP client, so the agent's proxy mode and certificate policy
// apply to them as to every other request.
#include <algorithm>
#include <cctype>

#include "aws/aws.h"
#include "core/format.h"
#include "xnet/xnet.h"

namespace orv::aws {
namespace {

// Bodies above this size are refused: AWS answers for our calls are small.
constexpr std::size_t kMaxBody = 16 << 20;

core::Result<HTTPResponse> sharedDo(const HTTPRequest& req) {
  xnet::HttpClient client = *xnet::DefaultClient();
  client.timeout = req.Timeout;
  xnet::Request r;
  r.method = req.Method;
  r.url = req.URL;
  for (const auto& [name, value] : req.Headers) r.header.Add(name, value);
  if (req.Method != "GET" && req.Method != "HEAD") r.body = req.Body;
  r.maxBodyBytes = kMaxBody;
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
