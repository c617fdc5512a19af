// A small AWS client: the standard credential chain and region lookup, endpoint overrides,
// Signature Version 4 signing, bounded retries with back-off, and the calls the agent makes
// (Systems Manager parameter store; RDS instance and cluster listings; STS for web-identity
// credentials). Requests go through the agent's shared HTTP client (its proxy mode and certificate
// policy apply), except those to the EC2 instance metadata service, which always go direct.
//
//   auto [cfg, err] = aws::LoadDefaultConfig();
//   auto [ssm, cerr] = aws::NewSSMClient(cfg);
//   auto [page, perr] = ssm->GetParametersByPath({.Path = "/orvane/prod/", .WithDecryption = true});
//
// Keys, secrets and session tokens never appear in error texts or log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/provider.h"

namespace orv::aws {

// Environment lookup used for every AWS_* variable and HOME (replaceable in tests).
extern core::Var<std::function<std::optional<std::string>(const std::string&)>> getenv;

// ---- HTTP ----

struct HTTPRequest {
  std::string Method = "POST";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  core::Duration Timeout = std::chrono::seconds(30);
  // Straight to the address, never through the agent's proxy (the instance metadata service).
  bool Direct = false;
  // Longer answers are refused before they are read in full.
  std::size_t MaxBodyBytes = 16u << 20;
};

struct HTTPResponse {
  long Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
};

// Sends one request through the shared HTTP client with the request's time limit; a transport
// failure is an error, any HTTP status is a response.
extern core::Var<std::function<core::Result<HTTPResponse>(const HTTPRequest&)>> doHTTP;

// The pause between two attempts of a call (replaceable in tests).
extern core::Var<std::function<void(core::Duration)>> sleepFor;

// ---- Credentials ----

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Source;  // where they came from: "environment", "shared credentials file", ...
  std::optional<core::clock::Time> Expires;
  bool Valid() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
  // Safe to print: the key id's last four characters and the source only.
  std::string String() const;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual core::Result<Credentials> Retrieve() = 0;
};

// Fixed credentials.
std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials c);

struct Config;

// The standard chain, first source that has credentials wins: the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), a web-identity token
// (AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME) exchanged through STS, then
// the profile (AWS_PROFILE, default "default") in the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, SharedCredentialsFile, ~/.aws/credentials) and the shared config
// file (AWS_CONFIG_FILE, ~/.aws/config), with static keys or web_identity_token_file and
// role_arn, and last the EC2 instance metadata service. Temporary credentials are kept until
// five minutes before they expire.
std::shared_ptr<CredentialsProvider> DefaultCredentialsChain(const Config& cfg);

// The shared credentials file to read when AWS_SHARED_CREDENTIALS_FILE is not set (empty: the
// home directory's .aws/credentials). A process that finds the file somewhere else points the
// client at it here rather than by changing its own environment, which other threads may be
// reading at the same time.
extern core::Var<std::string> SharedCredentialsFile;

// ---- EC2 instance metadata ----

// The credentials of the instance's IAM role from the instance metadata service (IMDSv2): a
// session token (PUT /latest/api/token), the role's name and then its credentials, each request
// with a one-second limit and at most one retry, so that a host outside EC2 is not held up.
// AWS_EC2_METADATA_SERVICE_ENDPOINT replaces the service's address; AWS_EC2_METADATA_DISABLED=true
// turns the source off.
std::shared_ptr<CredentialsProvider> InstanceMetadataCredentials();
// Whether AWS_EC2_METADATA_DISABLED turns the instance metadata source off.
bool InstanceMetadataDisabled();

// ---- Configuration ----

// How often and how patiently a failed call is tried again: throttling answers, server errors
// (5xx, 429) and failed exchanges are retried; any other answer is final.
struct RetryPolicy {
  int MaxRetries = 3;  // attempts after the first
  // Before retry n (from 0) the pause is BaseDelay * 2^n plus a random part of up to the same
  // length, at most MaxDelay.
  core::Duration BaseDelay = std::chrono::milliseconds(100);
  core::Duration MaxDelay = std::chrono::seconds(5);
};

// The pause before retry n (from 0).
core::Duration RetryDelay(const RetryPolicy& p, int n);
// Whether an API error code asks the caller to slow down ("Throttling", "RequestLimitExceeded", ...).
bool IsThrottlingCode(const std::string& code);

struct Config {
  std::string Region;
  std::string Profile;
  std::shared_ptr<CredentialsProvider> Credentials;
  std::string EndpointURL;  // AWS_ENDPOINT_URL: used for every service without its own override
  core::Duration Timeout = std::chrono::seconds(30);
  RetryPolicy Retry;

  // The endpoint of a service: AWS_ENDPOINT_URL_<ID> (ID in upper case, "-" and blanks as "_"),
  // then EndpointURL, then https://<prefix>.<region>.amazonaws.com.
  std::string ServiceEndpoint(const std::string& serviceID, const std::string& endpointPrefix) const;
};

// Region from AWS_REGION, AWS_DEFAULT_REGION or the profile's "region" in the shared config
// file; the profile from AWS_PROFILE (or AWS_DEFAULT_PROFILE); the default credential chain.
core::Result<Config> LoadDefaultConfig();

// ---- Shared files ----

// Sections of an INI-style shared file: section name → key → value.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ParseIni(const std::string& text);

// ---- Signature Version 4 ----

// Adds X-Amz-Date, X-Amz-Security-Token (for temporary credentials) and Authorization to req,
// signing every header it carries (a Host header is added from the URL when missing).
core::Error SignV4(HTTPRequest& req, const Credentials& creds, const std::string& region, const std::string& service,
                   core::clock::Time when);

// Lower-case hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);
// RFC 3986 percent-encoding (unreserved characters kept; '/' kept when keepSlash).
std::string URIEncode(std::string_view s, bool keepSlash);
// "2024-05-01T10:00:00Z", also with fractional seconds.
std::optional<core::clock::Time> ParseISOTime(const std::string& s);

// ---- Service calls ----

// A failed API call: the service's error code and message beside the HTTP status.
struct APIError : core::ErrorRep {
  std::string Service, Operation, Code, ErrorMessage, RequestID;
  long Status = 0;
  std::string Message() const override;
};

// One service endpoint with signing.
class Client {
 public:
  Client(Config cfg, std::string serviceID, std::string signingName, std::string endpoint)
      : cfg_(std::move(cfg)), serviceID_(std::move(serviceID)), signingName_(std::move(signingName)),
        endpoint_(std::move(endpoint)) {}
  // JSON 1.1 protocol: POST with X-Amz-Target = target; the answer's body, empty for none.
  core::Result<std::string> CallJSON(const std::string& operation, const std::string& target, const std::string& body);
  // Query protocol (form body, XML answer): Action=operation, Version=version and params.
  core::Result<std::string> CallQuery(const std::string& operation, const std::string& version,
                                      const std::vector<std::pair<std::string, std::string>>& params, bool sign = true);
  const Config& config() const { return cfg_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  core::Result<std::string> send(const std::string& operation, HTTPRequest req, bool sign, bool xmlErrors);
  core::Error apiError(const std::string& operation, const HTTPResponse& resp, bool xmlErrors) const;
  Config cfg_;
  std::string serviceID_, signingName_, endpoint_;
};

// ---- STS ----

// Exchanges a web-identity token for temporary credentials (unsigned AssumeRoleWithWebIdentity).
core::Result<Credentials> AssumeRoleWithWebIdentity(const Config& cfg, const std::string& roleARN,
                                                    const std::string& sessionName, const std::string& token);

// ---- Systems Manager parameter store ----

struct SSMParameter {
  std::string Name;
  std::optional<std::string> Value;
  std::string Type;
  std::int64_t Version = 0;
};

struct GetParametersByPathInput {
  std::string Path;
  bool Recursive = false;
  bool WithDecryption = false;
  std::string NextToken;
  int MaxResults = 0;  // 0: the service's default page size
};

struct GetParametersByPathOutput {
  std::vector<SSMParameter> Parameters;
  std::string NextToken;
};

struct PutParameterInput {
  std::string Name;
  std::string Value;
  std::string Type = "String";  // String, StringList or SecureString
  bool Overwrite = false;
};

class SSMClient {
 public:
  explicit SSMClient(Config cfg);
  // One page; no page and no error when the service answered with an empty body.
  core::Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(const GetParametersByPathInput& in);
  core::Error PutParameter(const PutParameterInput& in);
  const std::string& Endpoint() const { return c_.endpoint(); }

 private:
  Client c_;
};

core::Result<std::shared_ptr<SSMClient>> NewSSMClient(const Config& cfg);

// ---- RDS ----

struct RDSEndpoint {
  std::string Address;
  std::int64_t Port = 0;
};

// The fields of a database instance the agent reads; numbers absent from the answer are 0.
struct DBInstance {
  std::string DBInstanceIdentifier;
  std::string DBInstanceStatus;
  std::string Engine;
  std::string EngineVersion;
  bool MultiAZ = false;
  std::optional<RDSEndpoint> Endpoint;
  std::int64_t DbInstancePort = 0;
  std::string DBClusterIdentifier;
};

struct DBCluster {
  std::string DBClusterIdentifier;
  std::string Status;
  std::string Engine;
  std::string EngineVersion;
  bool MultiAZ = false;
  std::string Endpoint;
  std::int64_t Port = 0;
};

struct DescribeInput {
  std::string Marker;  // empty: the first page
  int MaxRecords = 0;  // 0: the service's default page size
};

struct DescribeDBInstancesOutput {
  std::vector<DBInstance> DBInstances;
  std::string Marker;  // empty on the last page
};

struct DescribeDBClustersOutput {
  std::vector<DBCluster> DBClusters;
  std::string Marker;
};

// The RDS query API (signing name "rds", version 2014-10-31).
class RDSClient {
 public:
  explicit RDSClient(const Config& cfg);
  // One page each, without filters; no page and no error when the service answered with an empty
  // body.
  core::Result<std::optional<DescribeDBInstancesOutput>> DescribeDBInstances(const DescribeInput& in);
  core::Result<std::optional<DescribeDBClustersOutput>> DescribeDBClusters(const DescribeInput& in);
  const std::string& Endpoint() const { return c_.endpoint(); }

 private:
  Client c_;
};

std::shared_ptr<RDSClient> NewRDSClient(const Config& cfg);

}  // namespace orv::aws
