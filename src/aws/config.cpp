// Configuration, credentials and service calls.
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "aws/aws.h"
#include "aws/internal.h"
#include "core/format.h"
#include "log/log.h"
#include "xnet/http.h"

namespace orv::aws {

// The value is copied into a string at once, because a later change of the environment may
// invalidate the pointer std::getenv returned.
core::Var<std::function<std::optional<std::string>(const std::string&)>> getenv{
    [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    }};

core::Var<std::function<void(core::Duration)>> sleepFor{[](core::Duration d) { core::clock::Sleep(d); }};

core::Var<std::string> SharedCredentialsFile{std::string()};

namespace {

using internal::env;
using internal::findElement;
using internal::trim;
using internal::xmlText;

// A variable that is set but empty counts as not set: with AWS_REGION="" and
// AWS_DEFAULT_REGION="eu-west-1" the answer is "eu-west-1".
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = env(n);
    if (!v.empty()) return v;
  }
  return "";
}

// A file that cannot be opened gives nullopt, an empty file gives empty text; webIdentity reports
// the first as a read failure.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A shared file: its variable, then (for the credentials file) the process-wide setting, then
// the file below the home directory (HOME, or USERPROFILE when HOME is not set).
std::string homeFile(const char* override, const char* rel) {
  auto v = env(override);
  if (!v.empty()) return v;
  if (std::string_view(rel) == "credentials") {
    auto forced = SharedCredentialsFile.Get();
    if (!forced.empty()) return forced;
  }
  auto home = env("HOME");
  if (home.empty()) home = env("USERPROFILE");
  // Without a home directory there is no path to build; loadIni takes the empty path as "no file".
  if (home.empty()) return "";
  return home + "/.aws/" + rel;
}

// A missing or unreadable file looks the same as one without sections, so callers simply move on
// to their next source.
IniFile loadIni(const char* override, const char* rel) {
  auto path = homeFile(override, rel);
  if (path.empty()) return {};
  auto text = readWhole(path);
  return text ? ParseIni(*text) : IniFile{};
}

// The profile's section of the shared config file ("default", or "profile NAME").
const std::map<std::string, std::string>* configSection(const IniFile& f, const std::string& profile) {
  // "[profile default]" is preferred to "[default]" when both exist. The result points into f, so
  // f has to outlive it.
  auto it = f.find("profile " + profile);
  if (it != f.end()) return &it->second;
  if (profile == "default") {
    it = f.find("default");
    if (it != f.end()) return &it->second;
  }
  return nullptr;
}

// Accepts a null section, which spares callers a check when the profile was not found. A missing
// key and an empty value both come back as "".
std::string get(const std::map<std::string, std::string>* s, const std::string& key) {
  if (!s) return "";
  auto it = s->find(key);
  return it == s->end() ? std::string() : it->second;
}

// explicitly tells whether a variable named the profile. Callers need the difference: a named
// profile that does not exist is an error, a missing "default" is not.
std::string profileName(bool* explicitly = nullptr) {
  auto p = firstEnv({"AWS_PROFILE", "AWS_DEFAULT_PROFILE"});
  if (explicitly) *explicitly = !p.empty();
  return p.empty() ? "default" : p;
}

// Turns a service ID into the tail of a variable name: "my-db api" becomes "MY_DB_API". The cast
// to unsigned char is needed because std::toupper is undefined for negative values.
std::string upperID(std::string id) {
  for (auto& c : id) {
    if (c == '-' || c == ' ') {
      c = '_';
    } else {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return id;
}

// Hands out the same credentials on each call and does not look at Expires.
class staticProvider : public CredentialsProvider {
 public:
  explicit staticProvider(Credentials c) : c_(std::move(c)) {}
  core::Result<Credentials> Retrieve() override { return {c_, {}}; }

 private:
  Credentials c_;
};

core::Result<Credentials> webIdentity(const Config& cfg, const std::string& tokenFile, const std::string& role,
                                      std::string session) {
  if (role.empty()) return {{}, core::Error::New("web identity token file given without a role ARN")};
  // The token file is read again for each exchange, so a token replaced on disk is picked up at
  // the next refresh.
  auto token = readWhole(tokenFile);
  if (!token) return {{}, core::Errorf("failed to read web identity token file %s", tokenFile)};
  // STS requires a session name; the nanosecond clock supplies one that differs between exchanges.
  if (session.empty()) session = core::Sprintf("orv-keeper-%d", core::clock::UnixNano(core::clock::Now()));
  // The token is trimmed because a line break at the end of the file would otherwise be sent as
  // part of it.
  auto [c, err] = AssumeRoleWithWebIdentity(cfg, role, session, trim(*token));
  if (err) return {{}, core::Errorf("failed to retrieve web identity credentials: %w", err)};
  return {c, {}};
}

// Looks credentials up on first use and caches them. mu_ guards cached_ and stays locked during
// the lookup, so threads arriving together wait for one lookup and do not each start their own.
class chain : public CredentialsProvider {
 public:
  // The copied configuration serves only the unsigned STS call, which needs no provider. Clearing
  // the pointer also keeps the chain from holding on to another provider.
  explicit chain(Config cfg) : cfg_(std::move(cfg)) { cfg_.Credentials = nullptr; }

  core::Result<Credentials> Retrieve() override {
    std::lock_guard lock(mu_);
    auto now = core::clock::Now();
    // Credentials expiring at 12:00 are reused until just before 11:55 and looked up again from
    // then on. Those without an expiry are kept as long as the chain lives, so later changes to
    // the environment or files go unnoticed.
    if (cached_ && (!cached_->Expires || now < *cached_->Expires - std::chrono::minutes(5))) return {*cached_, {}};
    auto [c, err] = resolve();
    // A failed lookup is not remembered; the next call tries again.
    if (err) return {{}, err};
    cached_ = c;
    log::Debugf("aws: using credentials %s", c.String());
    return {c, {}};
  }

 private:
  // Each source either settles the matter or passes on to the next. A configured web identity
  // token settles it even when the exchange fails: that error is returned and the profile is not
  // tried.
  core::Result<Credentials> resolve() {
    Credentials c;
    c.AccessKeyID = firstEnv({"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"});
    c.SecretAccessKey = firstEnv({"AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"});
    // Both halves must be present; a key ID without its secret falls through to the next source.
    if (c.Valid()) {
      c.SessionToken = env("AWS_SESSION_TOKEN");
      c.Source = "environment";
      return {c, {}};
    }
    auto tokenFile = env("AWS_WEB_IDENTITY_TOKEN_FILE");
    if (!tokenFile.empty()) return webIdentity(cfg_, tokenFile, env("AWS_ROLE_ARN"), env("AWS_ROLE_SESSION_NAME"));

    bool named = false;
    auto profile = profileName(&named);
    auto credFile = loadIni("AWS_SHARED_CREDENTIALS_FILE", "credentials");
    auto cfgFile = loadIni("AWS_CONFIG_FILE", "config");
    const std::map<std::string, std::string>* credSec = nullptr;
    if (auto it = credFile.find(profile); it != credFile.end()) credSec = &it->second;
    auto* cfgSec = configSection(cfgFile, profile);
    // Key ID and secret must come from the same section. An ID in the credentials file is not
    // combined with a secret from the config file.
    for (auto [sec, source] : {std::pair{credSec, "shared credentials file"}, std::pair{cfgSec, "shared config file"}}) {
      Credentials k;
      k.AccessKeyID = get(sec, "aws_access_key_id");
      k.SecretAccessKey = get(sec, "aws_secret_access_key");
      if (k.Valid()) {
        k.SessionToken = get(sec, "aws_session_token");
        k.Source = source;
        return {k, {}};
      }
    }
    auto profTokenFile = get(cfgSec, "web_identity_token_file");
    if (!profTokenFile.empty()) {
      return webIdentity(cfg_, profTokenFile, get(cfgSec, "role_arn"), get(cfgSec, "role_session_name"));
    }
    // A profile chosen by name but found in neither file ends the search here, before the metadata
    // service could supply credentials of another identity.
    if (named && !credSec && !cfgSec) return {{}, core::Errorf("failed to get shared config profile, %s", profile)};
    const std::string none = core::Sprintf(
        "no AWS credentials found: none in the environment, no web identity token, none for profile %s in the shared "
        "credentials or config file",
        profile);
    if (InstanceMetadataDisabled()) return {{}, core::Error::New(none)};
    // Asked last, since it means network requests, and its error is added to the text so that the
    // message accounts for the earlier sources too.
    auto [ec2, ierr] = imds_->Retrieve();
    if (ierr) return {{}, core::Errorf("%s, none from the EC2 instance metadata service (%v)", none, ierr)};
    return {ec2, {}};
  }

  Config cfg_;
  std::shared_ptr<CredentialsProvider> imds_ = InstanceMetadataCredentials();
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// One generator per thread, so RetryDelay can be called from several threads without a lock.
thread_local std::mt19937_64 jitterSource{std::random_device{}()};

}  // namespace

std::optional<core::clock::Time> ParseISOTime(const std::string& s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  // Scanning stops after the seconds, so a fraction and the zone suffix are ignored:
  // "2024-05-01T10:00:00.5Z" gives 10:00:00. Empty or incomplete text yields fewer than six fields
  // and so nullopt.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec) != 6) return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. timegm below
  // reads the fields as UTC, whatever the local time zone.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return core::clock::FromUnixNano(static_cast<std::int64_t>(timegm(&tm)) * 1000000000LL);
}

core::Duration RetryDelay(const RetryPolicy& p, int n) {
  auto base = p.BaseDelay;
  // Doubling stops once the maximum is reached, so a large n cannot overflow. With the default
  // policy n = 2 gives a base of 400 ms and a pause of 400 to 800 ms; n = 6 reaches 6.4 s and is
  // cut to 5 s.
  for (int i = 0; i < n && base < p.MaxDelay; i++) base *= 2;
  base = std::min(base, p.MaxDelay);
  std::uniform_int_distribution<core::Duration::rep> jitter(0, base.count());
  // Capped a second time because the random part can lift the sum above MaxDelay, as with 3.2 s
  // plus up to 3.2 s.
  return std::min(base + core::Duration(jitter(jitterSource)), p.MaxDelay);
}

// The comparison is exact and case-sensitive, so a code must arrive without prefix or suffix;
// apiError strips both.
bool IsThrottlingCode(const std::string& code) {
  static const char* const codes[] = {
      "Throttling",          "ThrottlingException",       "ThrottledException",
      "RequestThrottled",    "RequestThrottledException", "TooManyRequestsException",
      "RequestLimitExceeded", "BandwidthLimitExceeded",   "LimitExceededException",
      "SlowDown",            "PriorRequestNotComplete",   "EC2ThrottledException",
      "ProvisionedThroughputExceededException",           "TransactionInProgressException",
  };
  return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

std::string Credentials::String() const {
  // A key ID of four characters or fewer is not shown at all, since its tail would be the whole
  // ID.
  std::string tail = AccessKeyID.size() > 4 ? AccessKeyID.substr(AccessKeyID.size() - 4) : std::string();
  return core::Sprintf("key ...%s from %s", tail, Source.empty() ? "unknown source" : Source);
}

std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials c) {
  return std::make_shared<staticProvider>(std::move(c));
}

std::shared_ptr<CredentialsProvider> DefaultCredentialsChain(const Config& cfg) { return std::make_shared<chain>(cfg); }

IniFile ParseIni(const std::string& text) {
  IniFile out;
  std::string section;
  bool inSection = false;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    // Indentation has to be noted before trim removes it. It matters only for settings; an
    // indented section header still opens a section.
    bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      // "[profile  name]" keeps one blank.
      if (section.rfind("profile", 0) == 0 && section.size() > 7 && (section[7] == ' ' || section[7] == '\t')) {
        section = "profile " + trim(section.substr(8));
      }
      // Creates the section even if no setting follows, so an empty profile still counts as
      // existing. A section that appears twice is merged, later values winning.
      out[section];
      inSection = true;
      continue;
    }
    if (!inSection || indented) continue;  // nested sub-settings are not used
    // Only the first "=" separates, so a value may contain more of them: "k = a=b" gives "a=b".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    // Keys are lower-cased to match the names passed to get; section names and values keep their
    // case.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    out[section][key] = trim(line.substr(eq + 1));
  }
  return out;
}

std::string Config::ServiceEndpoint(const std::string& serviceID, const std::string& endpointPrefix) const {
  auto own = env("AWS_ENDPOINT_URL_" + upperID(serviceID));
  if (!own.empty()) return own;
  if (!EndpointURL.empty()) return EndpointURL;
  if (Region.empty()) return "https://" + endpointPrefix + ".amazonaws.com";
  return "https://" + endpointPrefix + "." + Region + ".amazonaws.com";
}

core::Result<Config> LoadDefaultConfig() {
  Config cfg;
  bool named = false;
  cfg.Profile = profileName(&named);
  auto cfgFile = loadIni("AWS_CONFIG_FILE", "config");
  auto* sec = configSection(cfgFile, cfg.Profile);
  // A named profile needs to exist in only one of the two files, so the credentials file is read
  // just when the config file lacks it.
  if (named && !sec) {
    auto credFile = loadIni("AWS_SHARED_CREDENTIALS_FILE", "credentials");
    if (!credFile.count(cfg.Profile)) return {cfg, core::Errorf("failed to get shared config profile, %s", cfg.Profile)};
  }
  cfg.Region = firstEnv({"AWS_REGION", "AWS_DEFAULT_REGION"});
  // The region may still be empty after this, which is no error here; NewSSMClient and signed
  // calls report it.
  if (cfg.Region.empty()) cfg.Region = get(sec, "region");
  cfg.EndpointURL = env("AWS_ENDPOINT_URL");
  if (cfg.EndpointURL.empty()) cfg.EndpointURL = get(sec, "endpoint_url");
  // Must come after the other fields are set: the chain keeps its own copy of cfg, and its STS
  // call uses the region and endpoint found above.
  cfg.Credentials = DefaultCredentialsChain(cfg);
  return {cfg, {}};
}

std::string APIError::Message() const {
  return core::Sprintf("operation error %s: %s, https response error StatusCode: %d, RequestID: %s, api error %s: %s",
                       Service, Operation, Status, RequestID, Code, ErrorMessage);
}

core::Result<std::string> Client::send(const std::string& operation, HTTPRequest req, bool sign, bool xmlErrors) {
  // Endpoint and time limit come from the client and overwrite whatever the request held.
  req.URL = endpoint_;
  req.Timeout = cfg_.Timeout;
  Credentials creds;
  if (sign) {
    if (cfg_.Region.empty()) {
      return {"", core::Errorf("operation error %s: %s, an AWS region is required, but was not found", serviceID_, operation)};
    }
    if (!cfg_.Credentials) {
      return {"", core::Errorf("operation error %s: %s, no credentials provider", serviceID_, operation)};
    }
    core::Error cerr;
    // Retrieved once, before the loop, so all attempts of this call use the same credentials even
    // though each has its own signature.
    std::tie(creds, cerr) = cfg_.Credentials->Retrieve();
    if (cerr) return {"", core::Errorf("operation error %s: %s, failed to retrieve credentials: %w", serviceID_, operation, cerr)};
  }
  // attempt counts from 0, so MaxRetries = 3 allows four attempts in all. The last failure is
  // returned without a further pause.
  for (int attempt = 0;; attempt++) {
    // Each attempt is signed anew: the signature covers the time it was made.
    if (sign) {
      if (auto err = SignV4(req, creds, cfg_.Region, signingName_, core::clock::Now())) {
        return {"", core::Errorf("operation error %s: %s, %w", serviceID_, operation, err)};
      }
    }
    auto [resp, err] = doHTTP(req);
    core::Error failure;
    bool retryable = true;
    if (err) {
      failure = core::Errorf("operation error %s: %s, request send failed: %w", serviceID_, operation, err);
    } else if (resp.Status >= 200 && resp.Status < 300) {
      return {std::move(resp.Body), {}};
    } else {
      failure = apiError(operation, resp, xmlErrors);
      // The code is checked beside the status because throttling can arrive as a plain 400. The
      // cast relies on apiError returning an APIError in each case.
      retryable = resp.Status >= 500 || resp.Status == 429 || IsThrottlingCode(core::As<APIError>(failure)->Code);
    }
    // A request aborted by a stop is not tried again.
    if (!retryable || attempt >= cfg_.Retry.MaxRetries || xnet::IsAborted(err)) return {"", failure};
    auto pause = RetryDelay(cfg_.Retry, attempt);
    log::Debugf("aws: %v; retry %d of %d in %v", failure, attempt + 1, cfg_.Retry.MaxRetries, pause);
    sleepFor(pause);
  }
}

// Collects what the answer tells about the failure. The code is sought in the expected body
// format, then the other one, then a header, and ends as "HTTP 503" or the like, so it is not left
// empty.
core::Error Client::apiError(const std::string& operation, const HTTPResponse& resp, bool xmlErrors) const {
  APIError e;
  e.Service = serviceID_;
  e.Operation = operation;
  e.Status = resp.Status;
  for (const char* h : {"x-amzn-requestid", "x-amz-request-id"}) {
    if (auto it = resp.Headers.find(h); it != resp.Headers.end() && e.RequestID.empty()) e.RequestID = it->second;
  }
  // JSON services answer errors in JSON, query services in XML; either may come back (a failed
  // signature check, for instance, is reported in XML by some endpoints).
  auto fromXML = [&] {
    pugi::xml_document doc;
    if (!doc.load_string(resp.Body.c_str())) return;
    auto errNode = findElement(doc, "Error");
    e.Code = xmlText(errNode, "Code");
    e.ErrorMessage = xmlText(errNode, "Message");
    if (e.RequestID.empty()) e.RequestID = findElement(doc, "RequestId").text().as_string();
  };
  auto fromJSON = [&] {
    // Parsing without exceptions yields a discarded value for bad text; that is no object, so the
    // fields stay untouched and the next format gets its turn.
    auto j = nlohmann::json::parse(resp.Body, nullptr, false);
    if (!j.is_object()) return;
    std::string type = j.contains("__type") && j["__type"].is_string() ? j["__type"].get<std::string>() : "";
    // The type may carry a namespace: "ns#ThrottlingException" is cut to "ThrottlingException",
    // without which IsThrottlingCode would not match.
    if (auto hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
    e.Code = type;
    for (const char* m : {"message", "Message"}) {
      if (j.contains(m) && j[m].is_string() && e.ErrorMessage.empty()) e.ErrorMessage = j[m].get<std::string>();
    }
  };
  if (xmlErrors) {
    fromXML();
    if (e.Code.empty()) fromJSON();
  } else {
    fromJSON();
    if (e.Code.empty()) fromXML();
  }
  if (e.Code.empty()) {
    if (auto it = resp.Headers.find("x-amzn-errortype"); it != resp.Headers.end()) {
      // Keeps the part before a colon, "SlowDown" from "SlowDown:extra"; with no colon, find
      // returns npos and substr takes the whole value.
      e.Code = it->second.substr(0, it->second.find(':'));
    }
  }
  if (e.Code.empty()) e.Code = core::Sprintf("HTTP %d", resp.Status);
  return core::Error::Make<APIError>(std::move(e));
}

core::Result<std::string> Client::CallJSON(const std::string& operation, const std::string& target,
                                           const std::string& body) {
  HTTPRequest req;
  req.Method = "POST";
  req.Headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target}};
  req.Body = body;
  // JSON calls are signed without exception and expect their errors in JSON first.
  return send(operation, std::move(req), true, false);
}

core::Result<std::string> Client::CallQuery(const std::string& operation, const std::string& version,
                                            const std::vector<std::pair<std::string, std::string>>& params, bool sign) {
  HTTPRequest req;
  req.Method = "POST";
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.Body = "Action=" + URIEncode(operation, false) + "&Version=" + URIEncode(version, false);
  // Names and values are encoded, slashes included, because a raw "&" or "=" in a value would
  // split the form into wrong fields.
  for (const auto& [k, v] : params) req.Body += "&" + URIEncode(k, false) + "=" + URIEncode(v, false);
  return send(operation, std::move(req), sign, true);
}

core::Result<Credentials> AssumeRoleWithWebIdentity(const Config& cfg, const std::string& roleARN,
                                                    const std::string& sessionName, const std::string& token) {
  Client sts(cfg, "STS", "sts", cfg.ServiceEndpoint("STS", "sts"));
  // The token itself proves the identity, so the call goes unsigned. send then never asks
  // cfg.Credentials, which matters because the chain calls this while holding its lock.
  auto [body, err] = sts.CallQuery("AssumeRoleWithWebIdentity", "2011-06-15",
                                   {{"RoleArn", roleARN}, {"RoleSessionName", sessionName}, {"WebIdentityToken", token}},
                                   false);
  if (err) return {{}, err};
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) {
    return {{}, core::Error::New("operation error STS: AssumeRoleWithWebIdentity, deserialization failed")};
  }
  auto node = findElement(doc, "Credentials");
  Credentials c;
  c.AccessKeyID = xmlText(node, "AccessKeyId");
  c.SecretAccessKey = xmlText(node, "SecretAccessKey");
  c.SessionToken = xmlText(node, "SessionToken");
  c.Expires = ParseISOTime(xmlText(node, "Expiration"));
  c.Source = "web identity";
  // A 2xx answer lacking either key is turned into an error, so the chain does not cache unusable
  // credentials.
  if (!c.Valid()) {
    return {{}, core::Error::New("operation error STS: AssumeRoleWithWebIdentity, answer without credentials")};
  }
  return {c, {}};
}

// cfg is copied, not moved, into the first argument: the order in which arguments are evaluated is
// unspecified, and ServiceEndpoint still needs its contents.
SSMClient::SSMClient(Config cfg) : c_(cfg, "SSM", "ssm", cfg.ServiceEndpoint("SSM", "ssm")) {}

core::Result<std::shared_ptr<SSMClient>> NewSSMClient(const Config& cfg) {
  // Reports a missing region when the client is created and not only at its first call.
  if (cfg.Region.empty()) return {nullptr, core::Error::New("ssm client: an AWS region is required, but was not found")};
  return {std::make_shared<SSMClient>(cfg), {}};
}

core::Result<std::optional<GetParametersByPathOutput>> SSMClient::GetParametersByPath(
    const GetParametersByPathInput& in) {
  const char* op = "GetParametersByPath";
  nlohmann::json body = {{"Path", in.Path}, {"Recursive", in.Recursive}, {"WithDecryption", in.WithDecryption}};
  if (!in.NextToken.empty()) body["NextToken"] = in.NextToken;
  if (in.MaxResults > 0) body["MaxResults"] = in.MaxResults;
  auto [text, err] = c_.CallJSON(op, "AmazonSSM.GetParametersByPath", body.dump());
  if (err) return {std::nullopt, err};
  // A blank answer is neither a page nor a failure; callers must test the optional as well as the
  // error.
  if (trim(text).empty()) return {std::nullopt, {}};
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return {std::nullopt, core::Errorf("operation error SSM: %s, deserialization failed", op)};
  GetParametersByPathOutput out;
  // A missing or null token leaves NextToken empty, which tells the caller that no further page
  // follows.
  if (auto t = j.find("NextToken"); t != j.end() && t->is_string()) out.NextToken = t->get<std::string>();
  if (auto ps = j.find("Parameters"); ps != j.end() && ps->is_array()) {
    for (const auto& p : *ps) {
      // Reading is lenient: entries that are not objects are skipped, and a field of the wrong
      // type keeps its default. Value stays absent in that case, which differs from an empty
      // string.
      if (!p.is_object()) continue;
      SSMParameter sp;
      if (auto v = p.find("Name"); v != p.end() && v->is_string()) sp.Name = v->get<std::string>();
      if (auto v = p.find("Value"); v != p.end() && v->is_string()) sp.Value = v->get<std::string>();
      if (auto v = p.find("Type"); v != p.end() && v->is_string()) sp.Type = v->get<std::string>();
      if (auto v = p.find("Version"); v != p.end() && v->is_number_integer()) sp.Version = v->get<std::int64_t>();
      out.Parameters.push_back(std::move(sp));
    }
  }
  return {std::move(out), {}};
}

core::Error SSMClient::PutParameter(const PutParameterInput& in) {
  nlohmann::json body = {{"Name", in.Name}, {"Value", in.Value}, {"Type", in.Type}, {"Overwrite", in.Overwrite}};
  // Only success or failure matters here; the body of the answer is not read.
  auto [text, err] = c_.CallJSON("PutParameter", "AmazonSSM.PutParameter", body.dump());
  return err;
}

}  // namespace orv::aws
