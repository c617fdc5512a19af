// Role credentials from the EC2 instance metadata service, session-token flavour (IMDSv2).
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "aws/aws.h"
#include "aws/internal.h"
#include "core/format.h"

namespace orv::aws {
namespace {

using internal::env;
using internal::trim;

constexpr const char* kDefaultEndpoint = "http://169.254.169.254";
constexpr const char* kTokenTTLSeconds = "21600";
// Each request gets this long in all. Outside EC2 the address usually leads nowhere, and inside a
// container one network hop further away than the instance allows (the token answer's hop limit),
// the token answer never arrives: both end here rather than at a long transport time-out.
constexpr auto kRequestTimeout = std::chrono::seconds(1);
// The answers are a token, a role name and a small JSON document.
constexpr std::size_t kMaxAnswer = 64u << 10;

std::string endpoint() {
  std::string e = trim(env("AWS_EC2_METADATA_SERVICE_ENDPOINT"));
  if (e.empty()) e = kDefaultEndpoint;
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

// One request, tried again once after a failed exchange or a server error.
core::Result<std::string> fetch(const std::string& what, HTTPRequest req) {
  req.Timeout = kRequestTimeout;
  req.Direct = true;
  req.MaxBodyBytes = kMaxAnswer;
  core::Error last;
  for (int attempt = 0; attempt < 2; attempt++) {
    auto [resp, err] = doHTTP(req);
    if (err) {
      last = core::Errorf("%s: %v", what, err);
      continue;
    }
    if (resp.Status == 200) return {std::move(resp.Body), {}};
    last = core::Errorf("%s: HTTP %d", what, resp.Status);
    if (resp.Status < 500) break;
  }
  return {"", last};
}

class instanceMetadata : public CredentialsProvider {
 public:
  core::Result<Credentials> Retrieve() override {
    if (InstanceMetadataDisabled()) {
      return {{}, core::Error::New("EC2 instance metadata is disabled by AWS_EC2_METADATA_DISABLED")};
    }
    const std::string base = endpoint();

    HTTPRequest tokenReq;
    tokenReq.Method = "PUT";
    tokenReq.URL = base + "/latest/api/token";
    tokenReq.Headers = {{"X-aws-ec2-metadata-token-ttl-seconds", kTokenTTLSeconds}};
    auto [token, terr] = fetch("session token", tokenReq);
    if (terr) return {{}, terr};
    token = trim(token);
    if (token.empty()) return {{}, core::Error::New("session token: empty answer")};

    const std::string credsPath = base + "/latest/meta-data/iam/security-credentials/";
    HTTPRequest roleReq;
    roleReq.Method = "GET";
    roleReq.URL = credsPath;
    roleReq.Headers = {{"X-aws-ec2-metadata-token", token}};
    auto [roles, rerr] = fetch("IAM role", roleReq);
    if (rerr) return {{}, rerr};
    // One role name a line; an instance profile has one role.
    std::string role = trim(roles.substr(0, roles.find('\n')));
    bool usable = !role.empty() && std::all_of(role.begin(), role.end(), [](unsigned char c) {
      return std::isalnum(c) || std::string_view("+=,.@_-").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (!usable) return {{}, core::Error::New("IAM role: no role attached to the instance")};

    HTTPRequest credsReq = roleReq;
    credsReq.URL = credsPath + role;
    auto [doc, derr] = fetch("role credentials", credsReq);
    if (derr) return {{}, derr};
    auto j = nlohmann::json::parse(doc, nullptr, false);
    if (!j.is_object()) return {{}, core::Error::New("role credentials: answer is not a JSON object")};
    auto text = [&j](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (auto code = text("Code"); !code.empty() && code != "Success") {
      return {{}, core::Errorf("role credentials: status %q", code)};
    }
    Credentials c;
    c.AccessKeyID = text("AccessKeyId");
    c.SecretAccessKey = text("SecretAccessKey");
    c.SessionToken = text("Token");
    c.Expires = ParseISOTime(text("Expiration"));
    c.Source = "EC2 instance metadata";
    if (!c.Valid()) return {{}, core::Error::New("role credentials: answer without keys")};
    return {c, {}};
  }
};

}  // namespace

bool InstanceMetadataDisabled() {
  std::string v = trim(env("AWS_EC2_METADATA_DISABLED"));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "true";
}

std::shared_ptr<CredentialsProvider> InstanceMetadataCredentials() { return std::make_shared<instanceMetadata>(); }

}  // namespace orv::aws
