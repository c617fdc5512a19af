/*
 * Tests the AWS client from its pure functions up to whole calls: signing, shared files, the
 * credential chain, endpoints, error texts, retries and the instance metadata source. The client
 * is steered through process-wide hooks: FakeEnv supplies the environment, while Swap on doHTTP
 * and sleepFor replaces or wraps the transport and the pauses. Swap returns a guard that undoes
 * the change at the end of its scope, so it must be held in a named variable. Answers come from a
 * lambda, a local TestServer or a moto server, and the tests that need moto skip themselves when
 * it is not available.
 */
#include "aws/aws.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "aws/testutil/moto.h"
#include "config/config.h"
#include "core/format.h"
#include "optionset/optionset.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::aws {
namespace {

using testutil::FakeEnv;
using testutil::MotoServer;
namespace fs = std::filesystem;

// Names are compared byte for byte, so a test must use the spelling the signer writes, such as
// "X-Amz-Date". The first match wins, and a missing header looks the same as an empty one.
std::string header(const HTTPRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.Headers) {
    if (n == name) return v;
  }
  return "";
}

// Published Signature Version 4 examples.
TEST(AwsSigV4, KnownSignatures) {
  Credentials c;
  c.AccessKeyID = "AKIDEXAMPLE";
  c.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  // The signature depends on the time, so it is fixed here instead of read from the clock. Seconds
  // times 10^9 give nanoseconds, and the LL suffixes keep the product in 64 bits.
  auto when = core::clock::FromUnixNano(1440938160LL * 1000000000LL);  // 2015-08-30T12:36:00Z

  HTTPRequest vanilla;
  vanilla.Method = "GET";
  vanilla.URL = "https://example.amazonaws.com/";
  // SignV4 returns an error object that tests false on success, hence ASSERT_FALSE here and for
  // the other calls in these tests.
  ASSERT_FALSE(SignV4(vanilla, c, "us-east-1", "service", when));
  EXPECT_EQ(header(vanilla, "X-Amz-Date"), "20150830T123600Z");
  // The credential scope repeats date, region and service. The signed headers include host
  // although the request carried none, so the signer took it from the URL.
  EXPECT_EQ(header(vanilla, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  HTTPRequest iam;
  iam.Method = "GET";
  iam.URL = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08";
  // A header set before signing has to be covered by the signature, and the signed names come out
  // sorted: content-type before host.
  iam.Headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  ASSERT_FALSE(SignV4(iam, c, "us-east-1", "iam", when));
  EXPECT_EQ(header(iam, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");

  // Signing again replaces the earlier signature; a session token is signed too.
  c.SessionToken = "session-tok";
  ASSERT_FALSE(SignV4(iam, c, "us-east-1", "iam", when));
  int auths = 0;
  // The comparison adds 0 or 1, so this counts the Authorization headers; header() would stop at
  // the first and hide a duplicate.
  for (const auto& [n, v] : iam.Headers) auths += n == "Authorization";
  EXPECT_EQ(auths, 1);
  EXPECT_EQ(header(iam, "X-Amz-Security-Token"), "session-tok");
  // The comma at the end of the searched text matters: it shows that the list stops there and that
  // the old Authorization header was not signed as well.
  EXPECT_NE(header(iam, "Authorization").find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"),
            std::string::npos);

  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A blank becomes %20 rather than "+", "*" is encoded, and "~" is unreserved and stays. The
  // slash turns into %2F only when keepSlash is false.
  EXPECT_EQ(URIEncode("a b/c~d*", false), "a%20b%2Fc~d%2A");
  EXPECT_EQ(URIEncode("/x y/", true), "/x%20y/");
}

TEST(AwsConfig, SharedFiles) {
  // One text holds the awkward forms together: both comment signs, blanks around "=", a double
  // blank in a section name that shrinks to one, an upper-case key stored in lower case, and a
  // line that is neither key nor section, after which parsing has to go on.
  auto ini = ParseIni(
      "# comment\n[default]\naws_access_key_id = AKID1\n  aws_secret_access_key=SECRET1 \n; other\n"
      "[profile  prod]\nRegion = eu-west-1\ns3 =\n  max_concurrent_requests = 2\n\nnot a line\n[empty]\n");
  EXPECT_EQ(ini["default"]["aws_access_key_id"], "AKID1");
  EXPECT_EQ(ini["profile prod"]["region"], "eu-west-1");
  // The indented line below the empty "s3 =" is a nested setting of s3 and must not turn up as a
  // key of the profile.
  EXPECT_EQ(ini["profile prod"].count("max_concurrent_requests"), 0u);
  // A section without keys is still recorded. count() is needed here because operator[] would
  // create the very entry being looked for.
  EXPECT_TRUE(ini.count("empty"));
}

// A directory for a test's files, removed with the object. The process id in its name keeps test
// processes that run at once apart, but two objects in one process share the path, so they must
// not live at the same time: the first to go would delete the other's files.
class tempFiles {
 public:
  tempFiles() : dir_(fs::temp_directory_path() / ("orv-aws-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~tempFiles() {
    // With an error_code a failed removal is ignored instead of thrown, and an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the path is handed out.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }

 private:
  fs::path dir_;
};

// Which credentials and region the default lookup finds, source by source.
TEST(AwsConfig, CredentialChainAndRegion) {
  tempFiles files;
  const std::string creds = files.write("credentials",
                                        "[default]\naws_access_key_id=AKIDFILEDEF\naws_secret_access_key=s-file-def\n"
                                        "[prod]\naws_access_key_id=AKIDFILEPROD\naws_secret_access_key=s-file-prod\n"
                                        "aws_session_token=tok-prod\n");
  // Named profiles take the "profile " prefix in the config file but not in the credentials file.
  // The nokeys profile has a region and no keys, so its region is found while its credentials are
  // not.
  const std::string config = files.write("config",
                                         "[default]\nregion=us-west-2\n"
                                         "[profile prod]\nregion=eu-central-1\n"
                                         "[profile cfgkeys]\nregion=ap-south-1\naws_access_key_id=AKIDCFG\n"
                                         "aws_secret_access_key=s-cfg\n"
                                         "[profile nokeys]\nregion=sa-east-1\n");
  // wantErr is the error of Retrieve, not of LoadDefaultConfig: missing credentials show only when
  // they are asked for.
  struct chainCase {
    std::map<std::string, std::string> env;
    std::string wantKey, wantSource, wantRegion, wantErr;
  };
  // The instance metadata source is off here: it has tests of its own below.
  const std::map<std::string, std::string> files_ = {
      {"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", config}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  // insert leaves keys that are already present alone, so a case's own settings win over the
  // common ones.
  auto with = [&](std::map<std::string, std::string> m) {
    m.insert(files_.begin(), files_.end());
    return m;
  };
  // A key id without its secret does not count, so the second row falls through to the file.
  // AWS_REGION beats AWS_DEFAULT_REGION, and both beat the profile's region. The last row does
  // without the shared files: a missing default profile and an empty region are no load errors,
  // and "TRUE" shows that the switch ignores case.
  const std::vector<chainCase> cases = {
      {with({{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s-env"}, {"AWS_REGION", "eu-west-3"}}),
       "AKIDENV", "environment", "eu-west-3", ""},
      {with({{"AWS_ACCESS_KEY_ID", "AKIDENV"}}), "AKIDFILEDEF", "shared credentials file", "us-west-2", ""},
      {with({{"AWS_PROFILE", "prod"}, {"AWS_DEFAULT_REGION", "ca-central-1"}}), "AKIDFILEPROD",
       "shared credentials file", "ca-central-1", ""},
      {with({{"AWS_PROFILE", "prod"}, {"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "ca-central-1"}}),
       "AKIDFILEPROD", "shared credentials file", "us-east-2", ""},
      {with({{"AWS_PROFILE", "cfgkeys"}}), "AKIDCFG", "shared config file", "ap-south-1", ""},
      {with({{"AWS_PROFILE", "nokeys"}}), "", "", "sa-east-1",
       "no AWS credentials found: none in the environment, no web identity token, none for profile nokeys in the "
       "shared credentials or config file"},
      {{{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "TRUE"}}, "", "", "",
       "no AWS credentials found: none in the environment, no web identity token, none for profile default in the "
       "shared credentials or config file"},
  };
  for (const auto& c : cases) {
    FakeEnv env{c.env};
    auto [cfg, err] = LoadDefaultConfig();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(cfg.Region, c.wantRegion);
    auto [got, cerr] = cfg.Credentials->Retrieve();
    // Successful rows expect an empty text, so this one comparison covers both outcomes.
    EXPECT_EQ(cerr ? cerr.text() : "", c.wantErr);
    EXPECT_EQ(got.AccessKeyID, c.wantKey);
    EXPECT_EQ(got.Source, c.wantSource);
    if (c.wantKey == "AKIDFILEPROD") {
      EXPECT_EQ(got.SessionToken, "tok-prod");
    }
  }
  // A profile that was asked for by name but is in neither file fails on loading, unlike nokeys,
  // which exists and fails only in Retrieve.
  FakeEnv missing{with({{"AWS_PROFILE", "nosuch"}})};
  EXPECT_EQ(LoadDefaultConfig().second.text(), "failed to get shared config profile, nosuch");
}

// The process-wide credentials file setting stands in for AWS_SHARED_CREDENTIALS_FILE: it is read
// when the variable is unset, before the home directory, and the variable still wins.
TEST(AwsConfig, SharedCredentialsFileSetting) {
  tempFiles files;
  const std::string forced = files.write("forced", "[default]\naws_access_key_id=AKIDFORCED\naws_secret_access_key=s1\n");
  const std::string byVar = files.write("byvar", "[default]\naws_access_key_id=AKIDVAR\naws_secret_access_key=s2\n");
  auto restore = SharedCredentialsFile.Swap(forced);
  // HOME leads to no file, so the first key can have come only from the setting. With the metadata
  // source off, a failed lookup ends here instead of going to the network.
  FakeEnv env{{{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}}};
  EXPECT_EQ(LoadDefaultConfig().first.Credentials->Retrieve().first.AccessKeyID, "AKIDFORCED");
  // The setting is still in place, so finding AKIDVAR proves that the variable goes first.
  env.vars["AWS_SHARED_CREDENTIALS_FILE"] = byVar;
  EXPECT_EQ(LoadDefaultConfig().first.Credentials->Retrieve().first.AccessKeyID, "AKIDVAR");
}

TEST(AwsConfig, Endpoints) {
  FakeEnv env{{{"AWS_REGION", "eu-west-1"}}};
  auto [cfg, err] = LoadDefaultConfig();
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.ServiceEndpoint("SSM", "ssm"), "https://ssm.eu-west-1.amazonaws.com");
  env.vars["AWS_ENDPOINT_URL"] = "http://127.0.0.1:1";
  // AWS_ENDPOINT_URL becomes a field of Config when it is loaded, so a second load is needed to
  // see it.
  auto [cfg2, err2] = LoadDefaultConfig();
  EXPECT_EQ(cfg2.ServiceEndpoint("SSM", "ssm"), "http://127.0.0.1:1");
  // The variable for a single service is looked up on each ServiceEndpoint call, so cfg2 follows
  // it without being loaded again, and STS keeps the general address.
  env.vars["AWS_ENDPOINT_URL_SSM"] = "http://127.0.0.1:2";
  EXPECT_EQ(cfg2.ServiceEndpoint("SSM", "ssm"), "http://127.0.0.1:2");
  EXPECT_EQ(cfg2.ServiceEndpoint("STS", "sts"), "http://127.0.0.1:1");

  // This Config has no credentials either, yet the region is what is reported, before any request
  // is sent.
  Config noRegion;
  EXPECT_EQ(NewSSMClient(noRegion).second.text(), "ssm client: an AWS region is required, but was not found");
}

// Error texts and log-safe forms never carry a secret or a session token.
TEST(AwsConfig, SecretsStayOutOfErrors) {
  Credentials c;
  c.AccessKeyID = "AKIDVISIBLE1234";
  c.SecretAccessKey = "very-secret-value";
  c.SessionToken = "very-secret-token";
  c.Source = "environment";
  EXPECT_EQ(c.String(), "key ...1234 from environment");

  Config cfg;
  cfg.Region = "us-east-1";
  cfg.Credentials = StaticCredentials(c);
  // Declared before the hook that refers to it: locals are destroyed in reverse order, so the hook
  // is gone before the vector.
  std::vector<HTTPRequest> sent;
  auto noPause = sleepFor.Swap([](core::Duration) {});
  // The first call fails to connect on every attempt; the second is refused by the service.
  auto g = doHTTP.Swap([&](const HTTPRequest& r) -> core::Result<HTTPResponse> {
    sent.push_back(r);
    // The request is recorded first, so the size counts this attempt too: 1 to 4 are the first
    // call and its three retries, 5 is the second call.
    if (sent.size() <= 4) return {{}, core::Error::New("connection refused")};
    HTTPResponse resp;
    resp.Status = 400;
    resp.Headers["x-amzn-requestid"] = "req-1";
    // The type carries a prefix up to "#", which has to be cut off for Code to read
    // "ValidationException".
    resp.Body = R"({"__type":"com.amazonaws.ssm#ValidationException","message":"bad path"})";
    return {resp, {}};
  });
  cfg.EndpointURL = "http://127.0.0.1:9";
  auto [ssm, err] = NewSSMClient(cfg);
  ASSERT_FALSE(err);
  auto [p1, e1] = ssm->GetParametersByPath({"/x/", false, true, "", 0});
  auto [p2, e2] = ssm->GetParametersByPath({"/x/", false, true, "", 0});
  EXPECT_EQ(e1.text(),
            "operation error SSM: GetParametersByPath, request send failed: connection refused");
  EXPECT_EQ(e2.text(),
            "operation error SSM: GetParametersByPath, https response error StatusCode: 400, RequestID: req-1, api "
            "error ValidationException: bad path");
  // The typed error stays reachable behind the text, so callers can branch on Code instead of
  // searching the message.
  auto* api = core::As<APIError>(e2);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Code, "ValidationException");
  for (const auto& e : {e1, e2}) {
    // Secret and token both start with "very-secret", so one search covers the two.
    EXPECT_EQ(e.text().find("very-secret"), std::string::npos);
  }
  // Four attempts and then one: a 400 with this code is final and not tried again.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(header(sent[0], "X-Amz-Target"), "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(header(sent[0], "X-Amz-Security-Token"), "very-secret-token");
  // An empty NextToken and a MaxResults of 0 are left out of the body, which leaves the page size
  // to the service.
  EXPECT_EQ(sent[0].Body, R"({"Path":"/x/","Recursive":false,"WithDecryption":true})");
}

// Against a real moto_server that checks every signature.
TEST(AwsMoto, ParameterStoreWithVerifiedSignatures) {
  if (!MotoServer::Available()) GTEST_SKIP() << MotoServer::SkipText();
  MotoServer moto;
  // Moto lets the first three requests pass without authentication and checks the later ones, so
  // the user whose keys sign everything below has to be created first.
  auto why = moto.Start({"INITIAL_NO_AUTH_ACTION_COUNT=3"});
  ASSERT_EQ(why, "");
  auto [user, uerr] = testutil::MakeMotoUser(moto.URL());
  ASSERT_FALSE(uerr) << uerr.text();

  FakeEnv env{{{"AWS_REGION", "us-east-1"},
               {"AWS_ENDPOINT_URL", moto.URL()},
               {"AWS_ACCESS_KEY_ID", user.AccessKeyID},
               {"AWS_SECRET_ACCESS_KEY", user.SecretAccessKey},
               {"HOME", "/nonexistent"}}};
  auto [cfg, cerr] = LoadDefaultConfig();
  ASSERT_FALSE(cerr);
  auto [ssm, serr] = NewSSMClient(cfg);
  ASSERT_FALSE(serr);

  // Seed 25 plain parameters, one secure one and one below a sub-path.
  for (int i = 0; i < 25; i++) {
    auto err = ssm->PutParameter({core::Sprintf("/orvane/test/p%02d", i), core::Sprintf("value-%d", i)});
    ASSERT_FALSE(err) << err.text();
  }
  ASSERT_FALSE(ssm->PutParameter({"/orvane/test/api-token", "tok-from-store", "SecureString"}));
  // This one lies a level deeper, so a read that is not recursive must leave it out.
  ASSERT_FALSE(ssm->PutParameter({"/orvane/test/sub/deep", "not listed"}));

  int requests = 0;
  // Installed after the seeding, so only the reads are counted. The capture fetches the real
  // function before Swap runs; calling doHTTP.Get() inside the lambda would reach the lambda
  // itself and never end.
  auto counting = doHTTP.Swap([&, real = doHTTP.Get()](const HTTPRequest& r) {
    requests++;
    return real(r);
  });
  std::map<std::string, std::string> seen;
  std::string token;
  int pages = 0;
  // The limit of 20 ends the loop even if the token never becomes empty. The break skips the
  // increment, so after three pages the variable is 2, which is why the checks below use pages +
  // 1.
  for (; pages < 20; pages++) {
    auto [page, err] = ssm->GetParametersByPath({"/orvane/test/", false, true, token, 0});
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(page);
    for (auto& p : page->Parameters) seen[p.Name] = p.Value.value_or("<none>");
    if (page->NextToken.empty()) break;
    token = page->NextToken;
  }
  EXPECT_GE(pages + 1, 3);
  // One request for each page means that nothing was retried or fetched twice.
  EXPECT_EQ(requests, pages + 1);
  // The 25 plain parameters and the secure one; the map is keyed by name, so a parameter listed on
  // two pages would count once.
  EXPECT_EQ(seen.size(), 26u);
  EXPECT_EQ(seen["/orvane/test/p24"], "value-24");
  EXPECT_EQ(seen["/orvane/test/api-token"], "tok-from-store");
  EXPECT_EQ(seen.count("/orvane/test/sub/deep"), 0u);

  // The option framework reads the same store through the client the program installs, across
  // every page.
  {
    // An empty process environment keeps the machine's own ORV variables from setting an option.
    auto psEnv = optionset::processEnv.Swap([] { return std::vector<std::string>{}; });
    auto store = optionset::newParameterStore.Swap(config::NewSSMParameterStore);
    optionset::Config c;
    std::string p00, p24, apiToken;
    c.Name = "t";
    c.EnvPrefix = "ORV";
    c.Init();
    c.AddMultiple({{"p00", {"first page", &p00}}, {"p24", {"last page", &p24}}, {"api-token", {"t", &apiToken}}});
    // Option names are matched with the part after this prefix: p24 is read from
    // "/orvane/test/p24".
    c.ParameterStorePrefix = "/orvane/test";
    ASSERT_FALSE(c.Parse(std::vector<std::string>{"-p00=from-args"}));
    // The store holds "value-0" for p00 as well, so this shows that an argument wins over the
    // store.
    EXPECT_EQ(p00, "from-args");
    EXPECT_EQ(c.Source("p00"), "args");
    EXPECT_EQ(p24, "value-24");
    EXPECT_EQ(c.Source("p24"), "awsps");
    EXPECT_EQ(apiToken, "tok-from-store");
  }

  // A wrong secret is refused by the server, and the error does not show it.
  env.vars["AWS_SECRET_ACCESS_KEY"] = "wrong-secret-value";
  auto [bad, berr] = LoadDefaultConfig();
  auto [badSSM, bserr] = NewSSMClient(bad);
  auto [none, err] = badSSM->GetParametersByPath({"/orvane/test/", false, true, "", 0});
  ASSERT_TRUE(err);
  auto* api = core::As<APIError>(err);
  ASSERT_TRUE(api) << err.text();
  EXPECT_EQ(api->Code, "SignatureDoesNotMatch");
  // Both the secret that was used and the right one are searched for in the text.
  EXPECT_EQ(err.text().find("wrong-secret-value"), std::string::npos);
  EXPECT_EQ(err.text().find(user.SecretAccessKey), std::string::npos);
}

TEST(AwsMoto, WebIdentityCredentials) {
  if (!MotoServer::Available()) GTEST_SKIP() << MotoServer::SkipText();
  MotoServer moto;
  ASSERT_EQ(moto.Start(), "");
  tempFiles files;
  auto tokenFile = files.write("token", "eyJ.web-identity-token.sig\n");
  // No access key is set, so the chain passes over the environment and comes to the web identity.
  FakeEnv env{{{"AWS_REGION", "us-east-1"},
               {"AWS_ENDPOINT_URL", moto.URL()},
               {"AWS_WEB_IDENTITY_TOKEN_FILE", tokenFile},
               {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/orv-keeper"},
               {"AWS_ROLE_SESSION_NAME", "keeper-test"},
               {"HOME", "/nonexistent"}}};
  std::vector<std::string> bodies;
  auto spy = doHTTP.Swap([&, real = doHTTP.Get()](const HTTPRequest& r) {
    bodies.push_back(r.Body);
    return real(r);
  });
  auto [cfg, err] = LoadDefaultConfig();
  ASSERT_FALSE(err);
  auto [creds, cerr] = cfg.Credentials->Retrieve();
  ASSERT_FALSE(cerr) << cerr.text();
  EXPECT_EQ(creds.Source, "web identity");
  EXPECT_FALSE(creds.SessionToken.empty());
  ASSERT_TRUE(creds.Expires.has_value());
  // The exchange with STS is the only request so far; later checks build on this count.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("Action=AssumeRoleWithWebIdentity"), std::string::npos);
  // The token file's final line feed is not part of the token.
  const std::string tokenParam = "&WebIdentityToken=eyJ.web-identity-token.sig";
  // Comparing the end of the body catches anything after the token, such as an encoded line feed.
  // It relies on the token being the last parameter.
  EXPECT_EQ(bodies[0].substr(bodies[0].size() - tokenParam.size()), tokenParam) << bodies[0];
  EXPECT_NE(bodies[0].find("RoleSessionName=keeper-test"), std::string::npos);

  // The temporary credentials sign the next call, and are reused rather than fetched again.
  auto [ssm, serr] = NewSSMClient(cfg);
  ASSERT_FALSE(serr);
  ASSERT_FALSE(ssm->PutParameter({"/wi/x", "1"}));
  auto [page, perr] = ssm->GetParametersByPath({"/wi/", false, false, "", 0});
  ASSERT_FALSE(perr) << perr.text();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Parameters.size(), 1u);
  // One exchange, one PutParameter and one GetParametersByPath make three; fetching the
  // credentials again would raise the number.
  EXPECT_EQ(bodies.size(), 3u);

  // A missing role is reported without calling STS.
  env.vars.erase("AWS_ROLE_ARN");
  // A new Config brings a new chain, which holds no credentials from before. The incomplete
  // setting is reported as an error of its own instead of being passed over for the next source.
  auto [cfg2, err2] = LoadDefaultConfig();
  EXPECT_EQ(cfg2.Credentials->Retrieve().second.text(), "web identity token file given without a role ARN");
}

// ---- retries ----

std::string xmlError(const std::string& code) {
  // Type is "Sender" in each answer, even beside a 503, so the retry cases differ only in status
  // and Code.
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code +
         "</Code><Message>try later</Message></Error><RequestId>r-1</RequestId></ErrorResponse>";
}

// A complete answer with an empty list, which must give a page without instances; an empty body
// would give no page at all.
const char* const kNoInstances =
    "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances/></DescribeDBInstancesResult>"
    "</DescribeDBInstancesResponse>";

// Fixed credentials and a set EndpointURL send a service's calls to the given server without a
// search through the chain.
Config serviceConfig(const std::string& url) {
  Config cfg;
  cfg.Region = "us-east-1";
  cfg.Credentials = StaticCredentials(testutil::DummyCredentials());
  cfg.EndpointURL = url;
  return cfg;
}

TEST(AwsRetry, ThrottlingAndServerErrorsAreRetriedWithinTheBound) {
  struct answer {
    int status;
    std::string code;
  };
  struct retryCase {
    std::string name;
    std::vector<answer> before;  // the answers before a good one
    std::size_t wantRequests;
    std::string wantCode;  // empty: the call succeeds
  };
  // Six answers are more than the four requests a call may make, so the good answer is never
  // reached.
  const std::vector<answer> alwaysThrottled(6, {400, "ThrottlingException"});
  // Status 400 occurs both as retried and as final, so there the error code decides; 503 and 500
  // stand for server errors.
  const std::vector<retryCase> cases = {
      {"throttled twice, then answered", {{400, "Throttling"}, {400, "RequestLimitExceeded"}}, 3, ""},
      {"server errors, then answered", {{503, "ServiceUnavailable"}, {500, "InternalFailure"}}, 3, ""},
      {"a client error is final", {{400, "InvalidParameterValue"}}, 1, "InvalidParameterValue"},
      {"throttled every time: three retries", alwaysThrottled, 4, "ThrottlingException"},
  };
  for (const auto& c : cases) {
    ::orv::testutil::TestServer srv;
    // Atomic because the handler runs on the server's threads, not on the test's.
    std::atomic<std::size_t> n{0};
    srv.Handle([&](const httplib::Request&, httplib::Response& res) {
      // The old value of n is the index of this request: with two entries in before, requests 0
      // and 1 fail and request 2 gets the good answer.
      std::size_t i = n++;
      if (i < c.before.size()) {
        res.status = c.before[i].status;
        res.set_content(xmlError(c.before[i].code), "text/xml");
      } else {
        res.set_content(kNoInstances, "text/xml");
      }
    });
    std::vector<core::Duration> pauses;
    // The hook records the pause instead of waiting, so the test is quick and can check the
    // lengths.
    auto record = sleepFor.Swap([&](core::Duration d) { pauses.push_back(d); });
    auto [page, err] = NewRDSClient(serviceConfig(srv.URL()))->DescribeDBInstances({});
    auto seen = srv.Requests();
    ASSERT_EQ(seen.size(), c.wantRequests) << c.name;
    if (c.wantCode.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_TRUE(page && page->DBInstances.empty()) << c.name;
    } else {
      auto* api = core::As<APIError>(err);
      ASSERT_TRUE(api) << c.name << ": " << err.text();
      EXPECT_EQ(api->Code, c.wantCode) << c.name;
    }
    // Back-off doubles from 100 ms, each pause with up to as much again at random.
    ASSERT_EQ(pauses.size(), c.wantRequests - 1) << c.name;
    for (std::size_t i = 0; i < pauses.size(); i++) {
      // The shift gives 100, 200 and 400 ms, so the third pause must lie between 400 and 800 ms.
      // The random part allows bounds only, not exact values.
      auto base = std::chrono::milliseconds(100) * (1 << i);
      EXPECT_GE(pauses[i], base) << c.name << " pause " << i;
      EXPECT_LE(pauses[i], 2 * base) << c.name << " pause " << i;
    }
    // Retries have to be signed as well, not just the first attempt.
    for (const auto& r : seen) EXPECT_NE(r.Header("Authorization"), "") << c.name;
  }

  // A connection that cannot be made is retried too; the last failure is the one reported.
  auto noPause = sleepFor.Swap([](core::Duration) {});
  int attempts = 0;
  auto count = doHTTP.Swap([&, real = doHTTP.Get()](const HTTPRequest& r) {
    attempts++;
    return real(r);
  });
  auto dead = core::Sprintf("http://127.0.0.1:%d", ::orv::testutil::FreePort());
  auto [none, err] = NewRDSClient(serviceConfig(dead))->DescribeDBInstances({});
  // The first attempt plus the default MaxRetries of 3.
  EXPECT_EQ(attempts, 4);
  EXPECT_NE(err.text().find("operation error RDS: DescribeDBInstances, request send failed: "), std::string::npos)
      << err.text();

  RetryPolicy p;
  // 100 ms * 2^12 is about 410 s, far above the limit of 5 s. The cap hides the random part, which
  // is why an exact comparison works here.
  EXPECT_EQ(RetryDelay(p, 12), p.MaxDelay);
}

// ---- instance metadata ----

// A stand-in for the instance metadata service: a session token, then the role and its keys,
// each only with the token.
void serveInstanceMetadata(::orv::testutil::TestServer& srv) {
  srv.Handle([](const httplib::Request& req, httplib::Response& res) {
    const std::string token = "imds-token-7";
    if (req.method == "PUT" && req.path == "/latest/api/token") {
      // Accepting nothing but 21600 seconds pins the lifetime the client asks for to six hours.
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds") != "21600") {
        res.status = 400;
        return;
      }
      res.set_content(token, "text/plain");
      return;
    }
    // Past this point a request must be a GET with the token, so a client that skipped the first
    // step gets a 401.
    if (req.method != "GET" || req.get_header_value("X-aws-ec2-metadata-token") != token) {
      res.status = 401;
      return;
    }
    if (req.path == "/latest/meta-data/iam/security-credentials/") {
      // The name ends in a line feed that the client has to strip, or the next path would not
      // match the branch below.
      res.set_content("orv-role\n", "text/plain");
    } else if (req.path == "/latest/meta-data/iam/security-credentials/orv-role") {
      // The far expiry date keeps the credentials from falling due during a test, so a second
      // fetch would be a mistake in the caching.
      res.set_content(R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIAIMDSKEY1",)"
                      R"("SecretAccessKey":"imds-secret","Token":"imds-session","Expiration":"2099-01-01T00:00:00Z"})",
                      "application/json");
    } else {
      res.status = 404;
    }
  });
}

// The process-wide transport for one scope.
struct transportScope {
  // prev is filled before the body installs the new transport, so the destructor can put the
  // former one back. Nested scopes have to end in reverse order, as locals do.
  explicit transportScope(std::shared_ptr<xnet::Transport> t) : prev(xnet::DefaultTransport()) {
    xnet::SetDefaultTransport(std::move(t));
  }
  ~transportScope() { xnet::SetDefaultTransport(prev); }
  std::shared_ptr<xnet::Transport> prev;
};

TEST(AwsInstanceMetadata, RoleCredentialsSignRequestsAndBypassTheProxy) {
  ::orv::testutil::TestServer imds, service;
  serveInstanceMetadata(imds);
  service.Handle([](const httplib::Request&, httplib::Response& res) { res.set_content(kNoInstances, "text/xml"); });
  // The slash added to the metadata address must not be doubled: the paths recorded below start
  // with a single one.
  FakeEnv env{{{"AWS_REGION", "us-east-1"},
               {"AWS_ENDPOINT_URL_RDS", service.URL()},
               {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL() + "/"},
               {"HOME", "/nonexistent"}}};
  auto [cfg, err] = LoadDefaultConfig();
  ASSERT_FALSE(err);
  // The client is made before the proxy block and used both inside and after it, so the transport
  // must be looked up for each request and not once at construction.
  auto rds = NewRDSClient(cfg);
  {
    // Every other request goes to a proxy that is not there.
    auto [proxyURL, perr] = xnet::ParseURL(core::Sprintf("http://127.0.0.1:%d", ::orv::testutil::FreePort()));
    ASSERT_FALSE(perr);
    xnet::TransportConfig tc;
    // The dead proxy is returned for every URL, the metadata address included, so an answer from
    // there proves that the request went direct.
    tc.proxy = [proxyURL](const xnet::URL&) -> std::optional<xnet::URL> { return proxyURL; };
    transportScope viaDeadProxy(std::make_shared<xnet::Transport>(tc));
    // The service call below fails and is retried, and without this hook the test would sit
    // through the real pauses.
    auto noPause = sleepFor.Swap([](core::Duration) {});
    auto [creds, cerr] = cfg.Credentials->Retrieve();
    ASSERT_FALSE(cerr) << cerr.text();
    EXPECT_EQ(creds.AccessKeyID, "ASIAIMDSKEY1");
    EXPECT_EQ(creds.SessionToken, "imds-session");
    EXPECT_EQ(creds.Source, "EC2 instance metadata");
    ASSERT_TRUE(creds.Expires.has_value());
    EXPECT_EQ(core::clock::Unix(*creds.Expires), 4070908800);
    EXPECT_TRUE(rds->DescribeDBInstances({}).second) << "the service call must have tried the proxy";
    // Nothing arrived at the service, so the error arose on the way there and is not an answer.
    EXPECT_TRUE(service.Requests().empty());
  }
  auto asked = imds.Requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].method + " " + asked[0].path, "PUT /latest/api/token");
  EXPECT_EQ(asked[1].method + " " + asked[1].path, "GET /latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(asked[2].method + " " + asked[2].path, "GET /latest/meta-data/iam/security-credentials/orv-role");

  // The role's keys sign the service call; they are kept, not fetched again.
  auto [page, rerr] = rds->DescribeDBInstances({});
  ASSERT_FALSE(rerr) << rerr.text();
  auto calls = service.Requests();
  ASSERT_EQ(calls.size(), 1u);
  // Finding the text at position 0 makes this a prefix test, and the slash after the key id rules
  // out a longer id.
  EXPECT_EQ(calls[0].Header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=ASIAIMDSKEY1/", 0), 0u);
  EXPECT_EQ(calls[0].Header("X-Amz-Security-Token"), "imds-session");
  // Still the three requests from before: token, role name and keys were not asked for again.
  EXPECT_EQ(imds.Requests().size(), 3u);
}

TEST(AwsInstanceMetadata, DisabledOrUnreachable) {
  const std::string none =
      "no AWS credentials found: none in the environment, no web identity token, none for profile default in the "
      "shared credentials or config file";
  ::orv::testutil::TestServer imds;
  // The server would answer properly, so the failure checked next can come only from the switch.
  serveInstanceMetadata(imds);
  FakeEnv env{{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL()},
               {"AWS_EC2_METADATA_DISABLED", "true"},
               {"HOME", "/nonexistent"}}};
  EXPECT_EQ(LoadDefaultConfig().first.Credentials->Retrieve().second.text(), none);
  EXPECT_TRUE(imds.Requests().empty());

  // Nothing listens: the token request fails at once, and once more.
  env.vars.erase("AWS_EC2_METADATA_DISABLED");
  const std::string dead = core::Sprintf("http://127.0.0.1:%d", ::orv::testutil::FreePort());
  env.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = dead;
  int attempts = 0;
  auto count = doHTTP.Swap([&, real = doHTTP.Get()](const HTTPRequest& r) {
    attempts++;
    // These checks run on each attempt, so the retry too must go direct and keep the one-second
    // limit.
    EXPECT_TRUE(r.Direct);
    EXPECT_EQ(r.Timeout, std::chrono::seconds(1));
    return real(r);
  });
  auto start = std::chrono::steady_clock::now();
  auto err = LoadDefaultConfig().first.Credentials->Retrieve().second;
  // sleepFor is not replaced in this test, so the time includes the real pause; a refused
  // connection must still end the lookup before a single time limit would have passed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // One retry here, against three for a service call.
  EXPECT_EQ(attempts, 2);
  // The text after the URL comes from the transport and can vary, so only the beginning is
  // compared. It starts with the same sentence as when the source is off, followed by the reason.
  EXPECT_EQ(err.text().rfind(none + ", none from the EC2 instance metadata service (session token: Put \"" + dead +
                                 "/latest/api/token\": ",
                             0),
            0u)
      << err.text();

  // A service that never answers is given up after the one-second limit of each attempt.
  ::orv::testutil::TestServer silent;
  silent.Handle([](const httplib::Request&, httplib::Response&) {
    // Longer than the one-second limit, so each attempt times out, yet short enough for the
    // handler to finish on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  env.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = silent.URL();
  start = std::chrono::steady_clock::now();
  err = LoadDefaultConfig().first.Credentials->Retrieve().second;
  auto took = std::chrono::steady_clock::now() - start;
  // Two attempts of one second each take about 2 s plus the pause. The lower bound shows that both
  // ran into their limit, with some room for timers; the upper one leaves room for the pause and a
  // slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1800));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_NE(err.text().find("none from the EC2 instance metadata service (session token: "), std::string::npos)
      << err.text();
}

}  // namespace
}  // namespace orv::aws
