/*
 * Runs the API client against a loopback HTTP server and checks both the request as it arrived and
 * the response, record and error handed back. The usual path is: Reply() stores an answer, a
 * client operation is called, the server's handler runs the stored answer, and Last() gives the
 * recorded request. Where the exact bytes on the wire matter, a raw server takes over by swapping
 * APIBaseURL again. The fixture's mutex guards the answer, which the test thread writes and
 * handler threads read.
 */
#include "apiclient/apiclient.h"
#include "apiclient/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::apiclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The recognisable ending lets the log test search for a fragment as well as the whole token. The
// same value also serves as a hash in the install token answers, where a hash equal to the
// client's token is a case of its own.
const char* kToken = "tok-4f1c9a7e-SECRET";

class captureLogger : public Logger {
 public:
  void Warn(const std::string& line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(line);
  }
  // Returns a copy made under the lock, so a test can index and compare the lines while Warn() may
  // still be adding more.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A client talking to a loopback server that answers with `reply`.
class ApiTest : public ::testing::Test {
 protected:
  // The handler is registered once and looks up `reply` for each request, so a test changes the
  // next answer just by calling Reply() or assigning the member.
  void SetUp() override {
    ASSERT_FALSE(xnet::NetSetup("", false, false));
    srv.Handle([this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> r;
      {
        // The lock covers only the copy. The answer itself runs unlocked, because some tests sleep
        // or wait inside it and would otherwise block a Reply() from the test thread.
        std::lock_guard<std::mutex> l(mu);
        r = reply;
      }
      if (r) r(req, res);
    });
    client->SetLog(logger);
  }
  void TearDown() override { ASSERT_FALSE(xnet::NetSetup("", false, false)); }

  // The arguments are captured by value, since the answer runs later on a handler thread and may
  // run several times until it is replaced. With an empty body no content is set, so `type` has no
  // effect then.
  void Reply(int status, std::string body = "", std::string type = "application/json",
             std::map<std::string, std::string> headers = {}) {
    std::lock_guard<std::mutex> l(mu);
    reply = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      if (!body.empty()) res.set_content(body, type);
    };
  }
  // With nothing recorded, the expectation fails and an empty record is returned, which keeps
  // back() from being called on an empty list and lets the test go on to report its other
  // mismatches.
  testutil::TestServer::Seen Last() {
    auto all = srv.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? testutil::TestServer::Seen{} : all.back();
  }

  // Declared before the server, so they outlive its handler threads.
  std::mutex mu;
  // Guarded by mu. Tests that need more than a fixed answer assign it directly under that lock.
  std::function<void(const httplib::Request&, httplib::Response&)> reply;
  testutil::TestServer srv;
  // Has to stay below srv: members are initialised in the order of declaration, and the URL is
  // known only once the server exists.
  core::Var<std::string>::Override base = APIBaseURL.Swap(srv.URL() + "/api");
  std::shared_ptr<Client> client = NewClient(kToken);
  std::shared_ptr<captureLogger> logger = std::make_shared<captureLogger>();
};

// ---- the request layer --------------------------------------------------------------------------

TEST_F(ApiTest, FixedHeadersAndNoBody) {
  Reply(200, R"({"a":"b"})");
  auto [cfg, resp, err] = client->Hosts.GetConfig(7);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cfg, (StringMap{{"a", "b"}}));
  auto r = Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v2/hosts/7/config");
  EXPECT_EQ(r.Header("Content-Type"), "application/json") << "present on every request";
  // This operation passes no body, so makeRequest leaves the encoding empty and skips the header,
  // while the JSON content type is its default and is sent regardless.
  EXPECT_FALSE(r.headers.count("Content-Encoding"));
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.Header("User-Agent"), "orv-api-client/v0.2.4");
  // Neither the Client constructor nor makeRequest sets this header, so it comes from the
  // transport below them.
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Status, "200 OK");
}

// The length of 2 matches the "{}" at the end, and each connection is closed after one answer.
const char* kRawOK = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

// Contrasts two similar GET calls: the agent's config request carries an empty JSON object as its
// body, the host's carries no body. The raw server is needed because it keeps the compressed
// bytes, whereas the fixture's server records bodies already decompressed.
TEST_F(ApiTest, EmptyObjectIsSentGzipCompressed) {
  testutil::RawServer raw(kRawOK);
  // Takes effect on the client built earlier, because makeRequest reads APIBaseURL anew for each
  // request.
  auto g = APIBaseURL.Swap(raw.URL() + "/api");
  auto [cfg, resp, err] = client->Agents.GetConfig(3, "orv-keeper");
  ASSERT_FALSE(err) << err.text();
  auto [none, resp2, err2] = client->Hosts.GetConfig(3);
  ASSERT_FALSE(err2) << err2.text();
  auto seen = raw.Requests();
  ASSERT_EQ(seen.size(), 2u);

  EXPECT_EQ(seen[0].requestLine, "GET /api/v2/hosts/3/agents/orv-keeper/config HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  ASSERT_GE(seen[0].body.size(), 2u);
  EXPECT_EQ(seen[0].body.substr(0, 2), "\x1f\x8b") << "gzip magic";
  EXPECT_EQ(testutil::Gunzip(seen[0].body), "{}");
  // The announced length is that of the compressed bytes, not of the two characters of JSON inside
  // them.
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(seen[0].body.size()));

  EXPECT_EQ(seen[1].requestLine, "GET /api/v2/hosts/3/config HTTP/1.1");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].Header("Content-Encoding"), "");
  EXPECT_EQ(seen[1].body, "");
  // Header names go out in canonical form.
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[1].headers) names.push_back(k);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Accept", "Authorization", "Cache-Control", "Content-Type", "Pragma",
                                              "User-Agent", "Accept-Encoding"}));
}

// makeRequest counts only statuses above 299 as errors, so a 204 passes there. Ping() is stricter
// and turns the same answer into an error. Its text lacks the "[sending ... bytes]" part that
// makeRequest adds, which shows that the check is made in the operation.
TEST_F(ApiTest, HeadAnswered204IsSuccessButNotAPing) {
  Reply(204);
  auto [resp, err] = client->makeRequest("HEAD", "/ping", {}, {}, {});
  EXPECT_FALSE(err) << err.text();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 204);
  EXPECT_EQ(Last().method, "HEAD");

  auto [presp, perr] = client->Ping.Ping();
  EXPECT_EQ(perr.text(), "HTTP Status Code: 204 No Content");
  ASSERT_TRUE(presp);
  EXPECT_EQ(presp->StatusCode, 204);
  Reply(200);
  auto [aresp, aerr] = client->Ping.AuthPing();
  EXPECT_FALSE(aerr) << aerr.text();
  EXPECT_EQ(Last().target, "/api/v2/ping?auth=1");
  EXPECT_EQ(Last().method, "HEAD");
}

// DecodeAnswer runs whatever the status, so the caller gets the decoded commands together with the
// 404 error. The request had no body, hence "sending 0 bytes".
TEST_F(ApiTest, ErrorStatusStillDecodesTheBody) {
  Reply(404, R"({"data":[{"id":5,"command":"kill"}]})");
  auto [cmds, resp, err] = client->Agents.ListCommands(4, "orv-mysql-metrics");
  EXPECT_EQ(err.text(), "HTTP Status Code: 404 Not Found [sending 0 bytes]");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 404);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].id, 5u);
  EXPECT_EQ(cmds[0].command, "kill");

  // The size in the text is that of the compressed body.
  Reply(500, "oops", "text/plain");
  Command c{9, "kill", "done"};
  auto [uresp, uerr] = client->Agents.UpdateCommand(4, "orv-mysql-metrics", c);
  // The expected size is worked out by repeating the client's steps, encoding and then
  // compressing. Level 6 has to agree with the client's own level, or the two sizes may differ.
  auto [gz, gerr] = Gzip(Encode(Json(c)), 6);
  EXPECT_EQ(uerr.text(), core::Sprintf("HTTP Status Code: 500 Internal Server Error [sending %d bytes]", gz.size()));

  // A status error wins over a body that does not decode.
  Reply(401, "not json", "text/plain", {{"X-ORV-Status-Reason", "deactivated"}});
  auto [hosts, hresp, herr] = client->Hosts.List({{{"uuid", "abc"}}});
  EXPECT_THAT(herr.text(), HasSubstr("HTTP Status Code: 401 Unauthorized"));
  ASSERT_TRUE(hresp);
  // NewApiResponse copies the headers on errors too, so a caller can still read the reason for a
  // refusal.
  EXPECT_EQ(hresp->Header.Get("X-ORV-Status-Reason"), "deactivated");
}

// The client's redirect hook returns ErrNoRedirects, and the transport hands back both that error,
// wrapped with the method and target, and the 302 response. As an error is already set,
// makeRequest does not add its status text.
TEST_F(ApiTest, RedirectsAreRefused) {
  Reply(302, "", "", {{"Location", "/elsewhere"}});
  auto [hid, resp, err] = client->Tokens.GetHostID();
  EXPECT_EQ(err.text(), "Get \"/elsewhere\": api-client does not follow HTTP redirects");
  EXPECT_TRUE(core::Is(err, ErrNoRedirects));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Header.Get("Location"), "/elsewhere");
  // One recorded request proves that the new location was not fetched.
  EXPECT_EQ(srv.Requests().size(), 1u);

  // A 3xx without a place to go is an ordinary status error.
  Reply(304);
  auto [r2, e2] = client->makeRequest("GET", "/x", {}, {}, {});
  EXPECT_EQ(e2.text(), "HTTP Status Code: 304 Not Modified [sending 0 bytes]");
}

// Checks how paths and query values become the request target. Keys come out in sorted order,
// which keeps the expected strings stable.
TEST_F(ApiTest, QueryText) {
  Reply(200, R"({"data":[]})");
  // An empty set name adds no query at all, not even a bare "?".
  client->Agents.List(3, "");
  EXPECT_EQ(Last().target, "/api/v2/hosts/3/agents");
  client->Agents.List(3, "a b");
  EXPECT_EQ(Last().target, "/api/v2/hosts/3/agents?binSet=a+b");
  client->Agents.ReportConfig(3, "orv-keeper", ConfigData{});
  EXPECT_EQ(Last().target, "/api/v2/hosts/3/agents/orv-keeper/config/current?version=1");
  // The path already holds a "?", so the map's text is joined with "&". The pair a=x&y has its
  // inner "&" escaped as %26, or it would read as the start of another parameter.
  client->makeRequest("GET", "/own?version=1", {{"z", "1"}, {"a", "x&y"}}, {}, {});
  EXPECT_EQ(Last().target, "/api/v2/own?version=1&a=x%26y&z=1");
  // The filters are merged from first to last: parent=1 is replaced by 77 while uuid from the
  // first filter stays. Numbers are written as plain text.
  client->Hosts.List({{{"uuid", "abc"}, {"parent", 1}}, {{"parent", std::uint64_t{77}}}});
  EXPECT_EQ(Last().target, "/api/v2/hosts?parent=77&uuid=abc") << "a later filter wins";
}

// Creating an event expects no content back, so a non-empty answer to a successful request is
// worth one warning. The logged path is the one given to makeRequest, without the base URL and
// version, and 11 is the length of the unescaped body.
TEST_F(ApiTest, UnexpectedPayloadIsLoggedOnce) {
  Event ev;
  Reply(200, R"({"ok":true})");
  auto [resp, err] = client->Events.Create(ev);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{R"(POST /events unexpected payload[11] "{\"ok\":true}")"});

  Reply(200);
  client->Events.Create(ev);
  EXPECT_EQ(logger->Lines().size(), 1u) << "an empty answer is not reported";

  // Two control bytes and 60 letters make 62 bytes. The warning reports the full 62 but samples
  // only the first 50: two dots for the control bytes, then 48 letters.
  Reply(200, std::string("\x01\x02", 2) + std::string(60, 'x'), "application/octet-stream");
  client->Events.Create(ev);
  ASSERT_EQ(logger->Lines().size(), 2u);
  EXPECT_EQ(logger->Lines()[1], "POST /events unexpected payload[62] \".." + std::string(48, 'x') + "\"");

  // Not while an error is being returned, and not without a logger.
  Reply(500, R"({"ok":false})");
  // The 500 sets an error, which suppresses the warning. The next call succeeds but finds a null
  // logger, so the count stays at two.
  client->Events.Create(ev);
  client->SetLog(nullptr);
  Reply(200, R"({"ok":true})");
  client->Events.Create(ev);
  EXPECT_EQ(logger->Lines().size(), 2u);
}

// Walks through answers with a good status whose body is wrong, empty, compressed or too long. The
// response is returned beside a decoding error, so the caller can see that the exchange itself
// worked.
TEST_F(ApiTest, AnswersThatDoNotDecode) {
  Reply(200, "<html>maintenance</html>", "text/html");
  auto [h1, r1, e1] = client->Hosts.Create(Host{});
  EXPECT_THAT(e1.text(), HasSubstr("invalid JSON"));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->StatusCode, 200);

  // The JSON is well formed but has the wrong type for the field, so the error comes from decoding
  // into the record rather than from parsing.
  Reply(200, R"({"id":"seven"})");
  auto [h2, r2, e2] = client->Hosts.Create(Host{});
  EXPECT_EQ(e2.text(), "json: cannot unmarshal string into field Host.id of type uint64");

  // An empty body of unknown length (here: decompressed on the way in) leaves the holder alone.
  auto [gz, gerr] = Gzip("", 6);
  {
    std::lock_guard<std::mutex> l(mu);
    reply = [gz](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gz, "application/octet-stream");
    };
  }
  // After decompression the length is -1 and the text is empty. DecodeAnswer forgives an empty
  // body only for such a negative length. With a plain length of 0 it would have returned before
  // parsing.
  auto [h3, r3, e3] = client->Hosts.Create(Host{});
  EXPECT_FALSE(e3) << e3.text();
  EXPECT_EQ(r3->ContentLength, -1);

  // A gzip-compressed JSON answer is decoded transparently.
  auto [gzj, gerr2] = Gzip(R"({"id":12,"name":"db1"})", 6);
  {
    std::lock_guard<std::mutex> l(mu);
    reply = [gzj](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzj, "application/octet-stream");
    };
  }
  auto [h4, r4, e4] = client->Hosts.Create(Host{});
  ASSERT_FALSE(e4) << e4.text();
  EXPECT_EQ(h4.id, 12u);
  EXPECT_EQ(h4.name, "db1");

  // Answers are read up to a limit of 8 MiB: a long one within it decodes, a longer one fails.
  for (std::size_t nameBytes : {std::size_t{7} << 20, std::size_t{9} << 20}) {
    // The JSON around the name adds 19 bytes, so the bodies are 7340051 and 9437203 bytes, one on
    // each side of the limit of 8388608.
    Reply(200, R"({"id":13,"name":")" + std::string(nameBytes, 'n') + R"("})");
    auto [h, r, e] = client->Hosts.Create(Host{});
    // Comparing the name instead of the whole body is enough here, because both sizes are far from
    // the limit compared with those 19 bytes.
    if (nameBytes < kMaxAnswerBytes) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(h.name.size(), nameBytes);
    } else {
      EXPECT_THAT(e.text(), HasSubstr("http: response body larger than 8388608 bytes"));
    }
  }
}

// ---- the operations -----------------------------------------------------------------------------

TEST_F(ApiTest, OperationsSendTheirMethodsPathsAndBodies) {
  // The answer has a length of 0, so DecodeAnswer returns before parsing, and operations that
  // expect a record still succeed with an empty one.
  testutil::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto g = APIBaseURL.Swap(raw.URL() + "/api");
  Agent a;
  a.agent = "orv-keeper";
  Host h;
  h.name = "db1";
  HostAgentsRequest reg{7, {{h, {a}}}};
  Event ev;
  ev.group = "custom";
  // One row per operation. A null body means that nothing may be sent, while Json::object() means
  // that "{}" is sent compressed. The profile row shows binary data travelling as a base64 JSON
  // string: the bytes 0, 1, 2 become "AAEC".
  struct Case {
    const char* name;
    // Operations return pairs or tuples of different sizes, so each row reduces its result to the
    // error alone.
    std::function<core::Error()> call;
    const char* method;
    const char* target;
    Json body;  // null: no body
    const char* contentType;
  } cases[] = {
      {"Agents.Put", [&] { return std::get<2>(client->Agents.Put(5, {a})); }, "PUT", "/api/v2/hosts/5/agents",
       Json::array({Json(a)}), "application/json"},
      {"Agents.CheckIn", [&] { return client->Agents.CheckIn(5, "orv-keeper", AgentStatus{1, "v", 2, "s", 3, {}}).second; },
       "POST", "/api/v2/hosts/5/agents/orv-keeper/checkin", Json(AgentStatus{1, "v", 2, "s", 3, {}}), "application/json"},
      {"Agents.UpdateCommand", [&] { return client->Agents.UpdateCommand(5, "orv-x", Command{9, "c", "r"}).second; }, "PUT",
       "/api/v2/hosts/5/agents/orv-x/commands/9", Json(Command{9, "c", "r"}), "application/json"},
      {"Agents.GetCurrentConfig", [&] { return std::get<2>(client->Agents.GetCurrentConfig(5, "orv-x")); }, "GET",
       "/api/v2/hosts/5/agents/orv-x/config/current", Json::object(), "application/json"},
      {"Agents.SendProfile", [&] { return client->Agents.SendProfile(5, "orv-x", "heap", std::string("\0\1\2", 3)).second; },
       "POST", "/api/v2/hosts/5/agents/orv-x/profiles/heap", Json("AAEC"), "application/json"},
      {"Events.Create", [&] { return client->Events.Create(ev).second; }, "POST", "/api/v2/events", Json(ev),
       "application/json"},
      {"Hosts.Create", [&] { return std::get<2>(client->Hosts.Create(h)); }, "POST", "/api/v2/hosts", Json(h),
       "application/json"},
      {"Hosts.Delete", [&] { return client->Hosts.Delete(9).second; }, "DELETE", "/api/v2/hosts/9", nullptr,
       "application/json"},
      {"Hosts.RegisterMultiple", [&] { return std::get<2>(client->Hosts.RegisterMultiple(reg)); }, "PUT",
       "/api/v2/hosts?multi=true", Json(reg), "application/json"},
      {"Hosts.ModifyProperties",
       [&] { return client->Hosts.ModifyProperties(9, Json{{"uuid", "u"}, {"os", "linux"}}).second; }, "PUT",
       "/api/v2/hosts/9", Json{{"uuid", "u"}, {"os", "linux"}}, "application/json"},
      {"Hosts.List", [&] { return std::get<2>(client->Hosts.List({{{"parent", 3}}})); }, "GET",
       "/api/v2/hosts?parent=3", Json::object(), "application/json"},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    // The calls run one after another, so the last recorded request belongs to the current row.
    auto all = raw.Requests();
    ASSERT_FALSE(all.empty());
    const auto& r = all.back();
    EXPECT_EQ(r.requestLine, std::string(c.method) + " " + c.target + " HTTP/1.1") << c.name;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType) << c.name;
    if (c.body.is_null()) {
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_EQ(r.Header("Content-Encoding"), "") << c.name;
    } else {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip") << c.name;
      // Compared as text after decompression, so key order and spacing have to match Encode() too.
      EXPECT_EQ(testutil::Gunzip(r.body), Encode(c.body)) << c.name;
    }
  }
}

// A log is read, compressed and sent a piece at a time (chunked, no length known beforehand), so
// that a large one is never in memory whole; a read error ends the request with that error.
TEST_F(ApiTest, SendLogStreamsTextCompressed) {
  Reply(200);
  // Lines made as they are read: 8 MB that exist nowhere whole on the sending side.
  struct lineReader : Reader {
    // `left` is what remains to be handed out, and `made` is the position in the pattern, which
    // carries on across reads.
    std::uint64_t left = 8u << 20, made = 0;
    bool closed = false;
    std::string failAfter;  // set: fail once this much is read
    // Follows the Reader convention used by the client: 0 bytes without an error means the end,
    // which is reached when `left` runs out.
    core::Result<std::size_t> Read(char* p, std::size_t n) override {
      // Tested only at the start of a read, so the failure comes at the first read after the mark.
      // With the compressor's 65536-byte reads, 15 of them make 983040 bytes and 16 make 1048576,
      // so the 17th fails.
      if (!failAfter.empty() && made >= std::stoull(failAfter)) return {0, core::Error::New("disk gone")};
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
      // Each 61st byte is a newline and the others cycle through 23 letters, so the pattern
      // repeats after 1403 bytes. As 65536 is not a multiple of that, a lost or doubled read would
      // shift the text and be noticed.
      for (std::size_t i = 0; i < k; i++, made++) p[i] = static_cast<char>(made % 61 == 60 ? '\n' : 'a' + made % 23);
      left -= k;
      return {k, {}};
    }
    void Close() override { closed = true; }
  };
  auto reader = std::make_shared<lineReader>();
  auto [resp, err] = client->Agents.SendLog(5, "orv-mysql-metrics", 12, reader);
  ASSERT_FALSE(err) << err.text();
  auto r = Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v2/hosts/5/agents/orv-mysql-metrics/log?id=12");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Length"), "");
  ASSERT_EQ(r.body.size(), std::size_t{8} << 20);
  std::string want(r.body.size(), ' ');
  for (std::size_t i = 0; i < want.size(); i++) want[i] = static_cast<char>(i % 61 == 60 ? '\n' : 'a' + i % 23);
  // Compared as a bool, because EXPECT_EQ would try to print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(r.body == want) << "content differs";
  EXPECT_TRUE(reader->closed);

  // A read that fails halfway ends the request with its error; the error of an answer names the
  // compressed size sent.
  auto bad = std::make_shared<lineReader>();
  bad->failAfter = "1000000";
  auto [r2, e2] = client->Agents.SendLog(5, "orv-mysql-metrics", 13, bad);
  // Looks for the reader's own message inside the error, since the transport may put other text
  // around it.
  EXPECT_NE(e2.text().find("disk gone"), std::string::npos) << e2.text();
  EXPECT_TRUE(bad->closed);

  Reply(413);
  auto small = std::make_shared<lineReader>();
  small->left = 100000;
  auto [r3, e3] = client->Agents.SendLog(5, "orv-mysql-metrics", 14, small);
  // rfind with position 0 tests for a prefix. The compressed size depends on zlib, so the test
  // only asks that it is not 0, which also shows that the streamed bytes were counted.
  EXPECT_EQ(e3.text().rfind("HTTP Status Code: 413 Payload Too Large [sending ", 0), 0u) << e3.text();
  EXPECT_EQ(e3.text().find("[sending 0 bytes]"), std::string::npos) << e3.text();
}

// Lists arrive wrapped in an object, and values beside "data", such as "expires" and "results",
// have to reach the caller as well. The second agent lacks most fields and still decodes.
TEST_F(ApiTest, ListsAndTheirEnvelopes) {
  Reply(200, R"({"data":[{"agent":"orv-keeper","isSupervisor":true,"config":{"k":"v"}},{"agent":"orv-os-metrics"}],"expires":300})");
  auto [agents, expires, resp, err] = client->Agents.List(1, "");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_TRUE(agents[0].isSupervisor);
  EXPECT_EQ(agents[0].config.at("k"), "v");
  EXPECT_EQ(agents[1].agent, "orv-os-metrics");
  EXPECT_EQ(expires, 300);

  Reply(200, R"({"data":[],"results":[{"statusCode":201},{"statusCode":409,"description":"dup"}]})");
  auto [out2, r3, e3] = client->Hosts.RegisterMultiple(HostAgentsRequest{});
  ASSERT_FALSE(e3) << e3.text();
  ASSERT_EQ(out2.results.size(), 2u);
  // A conflict reported for one entry does not fail the call. The HTTP status was 200, so the
  // caller has to look at the individual results.
  EXPECT_EQ(out2.results[1].statusCode, 409);
  EXPECT_EQ(out2.results[1].description, "dup");
}

// Create() fills in a missing group in the caller's own event, not just in the text it sends, so
// the argument is changed after the call. A group that is already set is kept.
TEST_F(ApiTest, EventGroupDefaultsToSystem) {
  Reply(200);
  Event e;
  client->Events.Create(e);
  EXPECT_EQ(e.group, "system");
  EXPECT_THAT(Last().body, HasSubstr(R"("group":"system")"));
  Event f;
  f.group = "mysql";
  client->Events.Create(f);
  EXPECT_EQ(f.group, "mysql");
  EXPECT_THAT(Last().body, HasSubstr(R"("group":"mysql")"));
}

// An event gives up after its own short limit; other requests wait as long as the client does.
TEST_F(ApiTest, EventsHaveAShortLimitOfTheirOwn) {
  // Three times have to keep their order: the limit of 300 ms plus about a second until it is
  // noticed, the 2000 ms the test allows, and the 2500 ms the server takes.
  auto g = EventTimeout.Swap(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> l(mu);
    reply = [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.status = 200;
    };
  }
  Event e;
  const auto t0 = std::chrono::steady_clock::now();
  auto [resp, err] = client->Events.Create(e);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(err);
  // The limit is checked about once a second while nothing arrives.
  EXPECT_LT(took, std::chrono::milliseconds(2000)) << "the event waited for the slow answer";
  // Meets the same slow answer but has no limit of its own, so the client's 60 seconds apply and
  // it succeeds after the full wait.
  auto [cresp, cerr] = client->Agents.CheckIn(1, "orv-keeper", AgentStatus{});
  EXPECT_FALSE(cerr) << cerr.text();
}

// Of the five entries only the password has its value replaced. Null stays null and empty stays
// empty, so the receiver can still tell a missing secret from one that is set, and "secret"
// elsewhere in a name does not hide the value.
TEST_F(ApiTest, ReportConfigMasksSecrets) {
  Reply(200, R"({"saved":"yes"})");
  ConfigData data;
  data.Elems["secret-null"] = {std::nullopt, "default", false};
  data.Elems["secret-empty"] = {"", "", false};
  data.Elems["secret-password"] = {"hunter2", "file", true};
  data.Elems["my-secret"] = {"visible", "", false};
  data.Elems["log-level"] = {"info", "", false};
  ConfigData copy = data;
  auto [resp, err] = client->Agents.ReportConfig(1, "orv-keeper", data);
  ASSERT_FALSE(err) << err.text();
  // The operation passes a result holder, so DecodeAnswer returns true and the warning is skipped.
  EXPECT_TRUE(logger->Lines().empty()) << "the answer is decoded and discarded, not reported";
  auto sent = Json::parse(Last().body);
  EXPECT_TRUE(sent["Elems"]["secret-null"]["value"].is_null());
  EXPECT_EQ(sent["Elems"]["secret-null"]["source"], "default");
  EXPECT_EQ(sent["Elems"]["secret-empty"]["value"], "");
  EXPECT_EQ(sent["Elems"]["secret-password"]["value"], "secret");
  EXPECT_EQ(sent["Elems"]["secret-password"]["sensitive"], true);
  EXPECT_EQ(sent["Elems"]["my-secret"]["value"], "visible");
  EXPECT_EQ(sent["Elems"]["log-level"]["value"], "info");
  // Searches the whole body, so the password would be found under another key as well.
  EXPECT_THAT(Last().body, Not(HasSubstr("hunter2")));
  EXPECT_EQ(Json(data), Json(copy)) << "the caller's record is unchanged";
}

// A decoded answer is checked further: the hash must not be blank, a hash equal to the client's
// own token needs ID 0, and another hash needs a positive Env. The row with ID 0 and the token as
// hash passes.
TEST_F(ApiTest, InstallTokenChecks) {
  struct Case {
    std::string answer;
    const char* err;
    std::int64_t id;
  } cases[] = {
      {R"({"id":5,"hash":"","env":1})", "invalid API response: blank Hash", 5},
      {core::Sprintf(R"({"id":5,"hash":"%s","env":1})", kToken), "invalid API response: expected ID=0 for invariant token", 5},
      {core::Sprintf(R"({"id":0,"hash":"%s","env":1})", kToken), nullptr, 0},
      {R"({"id":3,"hash":"other","env":0})", "invalid API response: expected Env>0", 3},
      {R"({"id":3,"hash":"other","env":2})", nullptr, 3},
  };
  for (const auto& c : cases) {
    Reply(200, c.answer);
    auto [hid, resp, err] = client->Tokens.GetHostID();
    if (c.err) {
      EXPECT_EQ(err.text(), c.err) << c.answer;
    } else {
      EXPECT_FALSE(err) << c.answer << ": " << err.text();
    }
    EXPECT_EQ(hid.id, c.id) << "the decoded record comes back in every case";
    EXPECT_EQ(Last().target, "/api/v2/installtokens");
  }
  // A failed request is not checked further.
  Reply(403, R"({"hash":""})");
  // The hash is blank here too, but the status error is returned instead of the complaint about
  // the hash.
  auto [hid, resp, err] = client->Tokens.GetHostID();
  EXPECT_EQ(err.text(), "HTTP Status Code: 403 Forbidden [sending 0 bytes]");
}

// A line break inside the token would end the Authorization line and begin a header of its own.
// The request is refused before it is sent, hence the null response and the empty request list.
// The error names the header but does not repeat its value.
TEST_F(ApiTest, TokenThatWouldBreakTheHeaderIsRefused) {
  auto bad = NewClient("abc\r\nX-Injected: 1");
  auto [resp, err] = bad->Ping.Ping();
  EXPECT_EQ(err.text(), "Head \"" + srv.URL() + "/api/v2/ping\": net/http: invalid header field value for \"Authorization\"");
  EXPECT_FALSE(resp);
  EXPECT_TRUE(srv.Requests().empty());
}

// ---- the token stays out of the log -------------------------------------------------------------

TEST_F(ApiTest, TokenNeverAppearsInTheLog) {
  // The capture has to exist before the calls below. AgentLogger() then replaces the fixture's
  // logger, so that the client's warnings go through the real log where the capture sees them.
  testutil::LogCapture logs(log::SOURCE);
  client->SetLog(AgentLogger());
  std::vector<core::Error> errors;

  Reply(200, R"({"unexpected":"payload"})");
  Event e;
  EXPECT_FALSE(client->Events.Create(e).second);
  Reply(404, R"({"error":"nope"})");
  errors.push_back(std::get<2>(client->Hosts.GetConfig(1)));
  Reply(302, "", "", {{"Location", "/login"}});
  errors.push_back(client->Ping.Ping().second);
  Reply(200, "not json", "text/plain");
  errors.push_back(std::get<2>(client->Tokens.GetHostID()));

  // A request cancelled by the client's time limit logs its URI.
  auto release = core::Signal::New();
  {
    std::lock_guard<std::mutex> l(mu);
    reply = [release](const httplib::Request&, httplib::Response& res) {
      // Bounded at 10 seconds so that a failing test cannot hang. Normally the client gives up
      // first, after 200 ms, and release.Close() then frees the handler thread.
      release.WaitFor(std::chrono::seconds(10));
      res.status = 200;
    };
  }
  client->http().timeout = std::chrono::milliseconds(200);
  errors.push_back(client->Ping.AuthPing().second);
  release.Close();

  // A connection that cannot be made logs the dial.
  int closed = testutil::FreePort();
  // The swap lasts to the end of the test, so it comes after the calls that need the loopback
  // server.
  auto g = APIBaseURL.Swap(core::Sprintf("http://127.0.0.1:%d/api", closed));
  errors.push_back(client->Ping.Ping().second);

  auto lines = logs.Lines();
  std::string all = logs.Text();
  EXPECT_THAT(all, HasSubstr("unexpected payload"));
  EXPECT_THAT(all, HasSubstr("Cancelling request with uri \"/api/v2/ping?auth=1\""));
  EXPECT_THAT(all, HasSubstr("Dial(false, tcp, 127.0.0.1:"));
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr(kToken)));
  // Searching for the ending alone also catches a token that was cut or partly masked.
  EXPECT_THAT(all, Not(HasSubstr("SECRET")));
  for (const auto& err : errors) {
    // Each gathered call must really have failed, since an empty error text would pass the next
    // check without proving anything.
    EXPECT_TRUE(err);
    EXPECT_THAT(err.text(), Not(HasSubstr(kToken)));
  }
  // The token did travel, in the header only.
  for (const auto& r : srv.Requests()) EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
}

}  // namespace
}  // namespace orv::apiclient
