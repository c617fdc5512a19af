/*
 * Runs the ping against local test servers and checks the error, the response and the bytes sent.
 * Each test points SGBaseURL at its own address before it makes a client, then calls Ping once per
 * expected request. Between them the tests cover a wrong payload, a bad status, a refused redirect
 * and a gateway that can't be reached.
 */
#include "sgclient/sgclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::sgclient {
namespace {

using ::testing::HasSubstr;

TEST(SgClientTest, PingAcceptsOnlyTheExactAnswer) {
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string err;  // empty: success
  };
  const std::vector<Case> cases = {
      {"ok", 200, R"({"VEZEV":"OK"})", ""},
      {"lower case", 200, R"({"VEZEV":"ok"})", "unexpected ping response payload"},
      {"trailing blank", 200, R"({"VEZEV":"OK "})", "unexpected ping response payload"},
      {"empty object", 200, "{}", "unexpected ping response payload"},
      {"unavailable", 503, R"({"VEZEV":"OK"})", "HTTP Status Code: 503 Service Unavailable"},
  };
  testutil::TestServer srv;
  std::string body;
  int status = 200;
  // body and status are captured by reference, so one handler serves the whole table: the loop
  // sets both before each ping.
  srv.Handle([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  auto url = SGBaseURL.Swap(srv.URL() + "/gw");
  for (const auto& c : cases) {
    body = c.body;
    status = c.status;
    auto [answer, resp, err] = NewClient("")->Queries.Ping();
    EXPECT_EQ(err ? err.text() : "", c.err) << c.name;
    // A failed ping still hands back the response, so a caller can read the status next to the
    // error.
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->StatusCode, c.status) << c.name;
  }

  // One request per case, so the 503 was not retried.
  EXPECT_EQ(srv.Requests().size(), cases.size());
}

TEST(SgClientTest, RequestCarriesTheFixedHeadersAndNoBody) {
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  // Headers exactly as sent: the empty token leaves "Bearer " with its blank.
  testutil::RawServer srv(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
      "{\"VEZEV\":\"OK\"}");
  // The "/gw" part shows that a base URL may carry a path of its own: "/gw" + "/v1" +
  // "/queries/ping".
  auto url = SGBaseURL.Swap(srv.URL() + "/gw");
  auto [answer, resp, err] = NewClient("")->Queries.Ping();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(answer.at("VEZEV"), "OK");
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.requestLine, "GET /gw/v1/queries/ping HTTP/1.1");
  EXPECT_EQ(r.Header("Authorization"), "Bearer ");
  EXPECT_EQ(r.Header("User-Agent"), "orv-sg-client/v0.1");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Ping passes no body, so nothing is compressed and no encoding is named, though Content-Type is
  // still sent.
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  EXPECT_EQ(r.body, "");
}

TEST(SgClientTest, RedirectIsRefused) {
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  testutil::TestServer srv;
  // Any other path gets a good answer. A client that followed the redirect would therefore
  // succeed, and both the error check and the request count would fail.
  srv.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/queries/ping") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
      return;
    }
    res.set_content(R"({"VEZEV":"OK"})", "application/json");
  });
  auto url = SGBaseURL.Swap(srv.URL());
  auto [answer, resp, err] = NewClient("t")->Queries.Ping();
  // A substring match, because the refusal arrives wrapped in the request error.
  EXPECT_THAT(err.text(), HasSubstr("sg-client does not follow HTTP redirects"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(srv.Requests().size(), 1u) << "the redirect was not followed";
}

TEST(SgClientTest, UnreachableGatewayIsAnError) {
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  auto url = SGBaseURL.Swap("http://127.0.0.1:" + std::to_string(testutil::FreePort()));
  auto [answer, resp, err] = NewClient("")->Queries.Ping();
  EXPECT_TRUE(err);
  // No answer came, so there is no response object; callers must test resp before they read a
  // status.
  EXPECT_FALSE(resp);
}

}  // namespace
}  // namespace orv::sgclient
