// The shared transport against real peers on loopback: an HTTPS server with a certificate made by
// the test, microsocks (SOCKS5) and tinyproxy (HTTP CONNECT), all started and stopped here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "testutil/testutil.h"
#include "xnet/proxy/proxy.h"
#include "xnet/xnet.h"

namespace orv::xnet {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Asks for the default client on each call, so a request runs under the settings of the latest
// NetSetup. The result pairs a response with an error, and tests that expect success assert that
// the error is empty before they read the response.
ResponseResult get(const std::string& url, const std::string& method = "GET") {
  Request req;
  req.method = method;
  req.url = url;
  return DefaultClient()->Do(req);
}

// Counts occurrences by searching again one character after each hit, so overlapping ones count
// too: "aa" is found twice in "aaa". A text without a hit gives 0.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The transport is shared by the whole process, so each test calls NetSetup for the configuration
// it needs, and TearDown puts back one without proxy or certificate options. Otherwise a proxy set
// by one test would still apply in the next.
class NetIntegration : public ::testing::Test {
 protected:
  void TearDown() override {
    // Pooled connections go with the transport, before the servers stop.
    ASSERT_FALSE(NetSetup("", false, false));
  }

  // The extra arguments go to the proxy's command line; the password test uses them to demand a
  // login. Callers check proc before they use the port.
  testutil::ProxyPeer startMicrosocks(const std::vector<std::string>& extra = {}) {
    return testutil::StartMicrosocks(tmp_.Path(), extra);
  }
  testutil::ProxyPeer startTinyproxy() { return testutil::StartTinyproxy(tmp_.Path()); }

  // As a member it outlives the proxies, which are locals of the test bodies and work in this
  // directory.
  testutil::TempDir tmp_;
};

// Sends requests to one HTTPS server under four trust configurations. NetSetup runs before each
// change of expectation, because the trust rules belong to the transport it builds.
TEST_F(NetIntegration, CertificatesTrustedSkippedAndRefused) {
  testutil::TestServer srv(true);
  srv.Handle([](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });

  // The system's roots do not know the test's authority.
  ASSERT_FALSE(NetSetup("", false, false));
  auto [r1, e1] = get(srv.URL() + "/a");
  EXPECT_FALSE(r1);
  // The error opens with the method and the full URL, and the cause follows the colon. The cause
  // is matched loosely, by one word.
  EXPECT_THAT(e1.text(), HasSubstr("Get \"" + srv.URL() + "/a\": "));
  EXPECT_THAT(e1.text(), HasSubstr("certificate"));

  // skip-certs accepts it.
  ASSERT_FALSE(NetSetup("", false, true));
  auto [r2, e2] = get(srv.URL() + "/b");
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(r2->Body, "hi");

  // With the built-in roots replaced by the test's authority, override-os-certs trusts it, for
  // the address and for the name in the certificate.
  {
    // The guard holds the replacement until the end of this block, so the check after the block
    // meets the real bundle again.
    auto g = BuiltinRoots.Swap(srv.Cert().caPEM);
    ASSERT_FALSE(NetSetup("", true, false));
    auto [r3, e3] = get(srv.URL() + "/c");
    ASSERT_FALSE(e3) << e3.text();
    EXPECT_EQ(r3->StatusCode, 200);
    auto [r4, e4] = get(core::Sprintf("https://localhost:%d/d", srv.Port()));
    ASSERT_FALSE(e4) << e4.text();
  }
  // The real built-in bundle does not hold the test's authority either.
  ASSERT_FALSE(NetSetup("", true, false));
  auto [r5, e5] = get(srv.URL() + "/e");
  EXPECT_THAT(e5.text(), HasSubstr("certificate"));
  // The three are /b, /c and /d. The requests for /a and /e failed while the certificate was being
  // checked, before any HTTP reached the server.
  EXPECT_EQ(srv.Requests().size(), 3u);
}

TEST_F(NetIntegration, Socks5ProxyCarriesRequestsOnlyWhenConfigured) {
  auto socks = startMicrosocks();
  ASSERT_TRUE(socks.proc);
  testutil::TestServer tls(true);
  testutil::TestServer plain;

  // Certificates are skipped because the TLS server's authority is unknown here; this test is
  // about the route, not about trust.
  ASSERT_FALSE(NetSetup(core::Sprintf("socks5://127.0.0.1:%d", socks.port), false, true));
  auto [r1, e1] = get(tls.URL() + "/via-socks");
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(r1->StatusCode, 200);
  auto [r2, e2] = get(plain.URL() + "/via-socks");
  ASSERT_FALSE(e2) << e2.text();
  std::string log = socks.Output();
  // Exactly one connection per target shows that both the HTTPS and the plain request went through
  // the proxy. The log is printed on failure.
  EXPECT_EQ(count(log, core::Sprintf("connected to 127.0.0.1:%d", tls.Port())), 1) << log;
  EXPECT_EQ(count(log, core::Sprintf("connected to 127.0.0.1:%d", plain.Port())), 1) << log;

  // Without a proxy the same requests go direct: the proxy sees nothing new.
  ASSERT_FALSE(NetSetup("", false, true));
  auto [r3, e3] = get(tls.URL() + "/direct");
  ASSERT_FALSE(e3) << e3.text();
  // Comparing the whole output with the earlier copy catches any new proxy activity, not just a
  // new "connected to" line.
  EXPECT_EQ(socks.Output(), log);
  EXPECT_EQ(tls.Requests().size(), 2u);
}

// Tries right, wrong and absent credentials against a proxy that demands a login. Each case calls
// NetSetup again, so a connection already let through by the proxy cannot serve the next one.
TEST_F(NetIntegration, Socks5ProxyWithUsernameAndPassword) {
  auto socks = startMicrosocks({"-u", "orv", "-P", "s3cret"});
  ASSERT_TRUE(socks.proc);
  testutil::TestServer plain;
  std::string proxyAddr = core::Sprintf("127.0.0.1:%d", socks.port);

  ASSERT_FALSE(NetSetup("socks5://orv:s3cret@" + proxyAddr, false, false));
  auto [r1, e1] = get(plain.URL() + "/ok");
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(r1->StatusCode, 200);
  EXPECT_THAT(socks.Output(), HasSubstr(core::Sprintf("connected to 127.0.0.1:%d", plain.Port())));

  ASSERT_FALSE(NetSetup("socks5://orv:wrong@" + proxyAddr, false, false));
  auto [r2, e2] = get(plain.URL() + "/wrong");
  // The whole text is compared: the message names the proxy by address and leaves out the user
  // name and password given in its URL.
  EXPECT_EQ(e2.text(), "Get \"" + plain.URL() + "/wrong\": proxy: SOCKS5 proxy at " + proxyAddr +
                           " rejected username/password");

  ASSERT_FALSE(NetSetup("socks5://" + proxyAddr, false, false));
  auto [r3, e3] = get(plain.URL() + "/none");
  EXPECT_EQ(e3.text(), "Get \"" + plain.URL() + "/none\": proxy: SOCKS5 proxy at " + proxyAddr +
                           " requires authentication");
  // The one request is /ok. After a refused login nothing may reach the target, neither through
  // the proxy nor by falling back to a direct connection.
  EXPECT_EQ(plain.Requests().size(), 1u);
}

// The two schemes use an HTTP proxy differently. HTTPS is tunnelled with CONNECT, so the proxy
// sees just host and port, while a plain request is handed over with its absolute URL, query
// included.
TEST_F(NetIntegration, HttpConnectProxy) {
  auto proxy = startTinyproxy();
  ASSERT_TRUE(proxy.proc);
  testutil::TestServer tls(true);
  testutil::TestServer plain;

  ASSERT_FALSE(NetSetup(core::Sprintf("http://127.0.0.1:%d", proxy.port), false, true));
  auto [r1, e1] = get(tls.URL() + "/tunnelled");
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(r1->StatusCode, 200);
  auto [r2, e2] = get(plain.URL() + "/forwarded?x=1");
  ASSERT_FALSE(e2) << e2.text();
  std::string log = proxy.Output();
  EXPECT_THAT(log, HasSubstr(core::Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1", tls.Port())));
  EXPECT_THAT(log, HasSubstr(core::Sprintf("GET http://127.0.0.1:%d/forwarded?x=1 HTTP/1.1", plain.Port())));

  ASSERT_FALSE(NetSetup("", false, true));
  // A plain request is used because its path would show up in the proxy's log; inside a tunnel the
  // path is encrypted and its absence would prove nothing.
  auto [r3, e3] = get(plain.URL() + "/direct");
  ASSERT_FALSE(e3) << e3.text();
  EXPECT_THAT(proxy.Output(), Not(HasSubstr("/direct")));
}

TEST_F(NetIntegration, AutoUsesTheSocksProxyOfTheEnvironmentWithItsExceptions) {
  auto socks = startMicrosocks();
  ASSERT_TRUE(socks.proc);
  testutil::TestServer plain(false, 10);
  // ALL_PROXY is given without a scheme and is still expected to mean SOCKS5. The map is declared
  // before the guard below, whose function refers to it, so it is destroyed after that guard.
  std::map<std::string, std::string> env = {{"ALL_PROXY", core::Sprintf("127.0.0.1:%d", socks.port)},
                                            {"NO_PROXY", "localhost"}};
  // Must be in place before NetSetup("auto"), so that the test's variables are seen instead of the
  // machine's. An absent variable reads as an empty string.
  auto g = proxy::Getenv.Swap([&](const std::string& k) { return env.count(k) ? env[k] : std::string(); });
  ASSERT_FALSE(NetSetup("auto", false, false));

  auto [r1, e1] = get(core::Sprintf("http://localhost:%d/excepted", plain.Port()));
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_THAT(socks.Output(), Not(HasSubstr("connected to")));
  auto [r2, e2] = get(plain.URL() + "/proxied");
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_THAT(socks.Output(), HasSubstr(core::Sprintf("connected to 127.0.0.1:%d", plain.Port())));
  // TearDown would be too late for this, since it runs after the locals of the test body, the
  // server among them, are destroyed.
  ASSERT_FALSE(NetSetup("", false, false));  // drops the kept-alive connections before the server stops
}

TEST_F(NetIntegration, AnswersAreDecodedAndConnectionsReused) {
  ASSERT_FALSE(NetSetup("", false, false));
  std::string json = R"({"data":[1,2,3]})";
  testutil::TestServer srv(false, 10);
  srv.Handle([json](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/gz") {
      std::string gz;
      {
        // Compressed by the server library, independent of our code.
        httplib::detail::gzip_compressor c;
        c.compress(json.data(), json.size(), true, [&](const char* d, size_t n) {
          gz.append(d, n);
          return true;
        });
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gz, "application/octet-stream");
    } else {
      res.set_content(json, "application/octet-stream");
    }
  });
  auto [r1, e1] = get(srv.URL() + "/gz");
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(r1->Body, json);
  EXPECT_EQ(r1->ContentLength, -1);
  EXPECT_FALSE(r1->Header.Has("Content-Encoding"));
  // Another task's request, after the first: it takes over the connection the first one left.
  ResponseResult second;
  std::thread([&] { second = get(srv.URL() + "/plain"); }).join();
  auto& [r2, e2] = second;
  ASSERT_FALSE(e2);
  EXPECT_EQ(r2->ContentLength, static_cast<std::int64_t>(json.size()));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort) << "the second request reused the connection";
  ASSERT_FALSE(NetSetup("", false, false));  // drops the kept-alive connection before the server stops
}

TEST_F(NetIntegration, ManyTasksShareOneTransport) {
  ASSERT_FALSE(NetSetup("", false, true));
  testutil::TestServer srv(true, 100);
  srv.Handle([](const httplib::Request& req, httplib::Response& res) { res.set_content(req.path, "text/plain"); });
  // The threads make no assertions themselves; a failed request or a wrong body leaves this count
  // below 4 * 5 = 20.
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the thread runs. The references
    // stay valid because the threads are joined before those locals go away.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        std::string path = core::Sprintf("/t%d/%d", t, i);
        auto [r, err] = get(srv.URL() + path);
        // The server echoes the path, so an answer delivered to the wrong task would be noticed.
        if (!err && r->Body == path) ok++;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 20);
  std::set<int> ports;
  for (const auto& r : srv.Requests()) ports.insert(r.remotePort);
  // Without reuse, 20 requests would need about 20 client ports. The limit of 8 leaves room for
  // two connections per task.
  EXPECT_LE(ports.size(), 8u) << "connections are pooled and reused across tasks";
  ASSERT_FALSE(NetSetup("", false, false));
}

TEST_F(NetIntegration, SharedClientFollowsRedirects) {
  ASSERT_FALSE(NetSetup("", false, false));
  testutil::TestServer srv;
  srv.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/old") {
      // A 303 turns the POST into a GET, and the relative Location is resolved against the first
      // URL. The echoed method and target below show both.
      res.status = 303;
      res.set_header("Location", "/new?from=old");
    } else if (req.path == "/loop") {
      res.status = 302;
      res.set_header("Location", "/loop");
    } else {
      res.set_content(req.method + " " + req.target, "text/plain");
    }
  });
  Request post;
  post.method = "POST";
  post.url = srv.URL() + "/old";
  post.body = "payload";
  auto [r1, e1] = DefaultClient()->Do(post);
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(r1->Body, "GET /new?from=old");
  auto [r2, e2] = get(srv.URL() + "/loop");
  // The message quotes the Location as the server sent it, not the full URL. Here the error comes
  // together with the last response, so both are checked.
  EXPECT_EQ(e2.text(), "Get \"/loop\": stopped after 10 redirects");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->StatusCode, 302);
}

TEST_F(NetIntegration, TimeOuts) {
  testutil::TestServer srv;
  auto release = core::Signal::New();
  // A copy of the signal: handlers may still be leaving their wait when the test's copy is gone.
  srv.Handle([release](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back far longer than either timeout, but with a limit, so a handler cannot
    // hang if the test stops before it closes the signal.
    release.WaitFor(std::chrono::seconds(10));
    res.set_content("late", "text/plain");
  });

  Settings s;
  s.responseHeaderTimeout = std::chrono::milliseconds(200);
  ASSERT_FALSE(NetSetup(s));
  auto [r1, e1] = get(srv.URL() + "/slow");
  EXPECT_EQ(e1.text(), "Get \"" + srv.URL() + "/slow\": net/http: timeout awaiting response headers");

  // Zero switches the header timeout off; left at 200 ms it would fire before the client timeout
  // of 300 ms.
  s.responseHeaderTimeout = core::Duration::zero();
  s.clientTimeout = std::chrono::milliseconds(300);
  ASSERT_FALSE(NetSetup(s));
  testutil::LogCapture logs(log::INFO);
  auto [r2, e2] = get(srv.URL() + "/slow?q=1");
  EXPECT_THAT(e2.text(), HasSubstr("net/http: request canceled"));
  auto lines = logs.Lines();
  // Cancelling logs exactly two lines at this level, the announcement and the outcome. Both give
  // path and query without the host.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] pid["));
  EXPECT_THAT(lines[0], HasSubstr("Cancelling request with uri \"/slow?q=1\""));
  EXPECT_THAT(lines[1], HasSubstr("Request with uri \"/slow?q=1\" successfully cancelled after "));
  // Wakes the handlers still waiting, so the server can stop without sitting out the ten seconds.
  release.Close();
}

// A peer that takes the connection and never answers the TLS handshake holds a request for the
// handshake limit, not for the dial and handshake limits together.
TEST_F(NetIntegration, StalledTLSHandshakeEndsAtItsOwnLimit) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);  // the kernel completes the connect; nobody ever reads
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Settings s;
  s.dialTimeout = std::chrono::seconds(10);
  s.tlsHandshakeTimeout = std::chrono::seconds(1);
  s.clientTimeout = std::chrono::seconds(20);
  ASSERT_FALSE(NetSetup(s));
  const std::string url = core::Sprintf("https://127.0.0.1:%d/x", ntohs(a.sin_port));
  auto start = std::chrono::steady_clock::now();
  auto [r, err] = get(url);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.text(), "Get \"" + url + "\": net/http: TLS handshake timeout");
  EXPECT_LT(took, std::chrono::seconds(5)) << "the dial limit (10 s) does not apply to the handshake";
  ::close(lfd);
}

TEST_F(NetIntegration, DialFailuresComeFromOurDialer) {
  ASSERT_FALSE(NetSetup("", false, false));
  // Nothing listens on this port, so the connection is refused at once instead of timing out.
  int port = testutil::FreePort();
  testutil::LogCapture logs(log::DEBUG);
  auto [r, err] = get(core::Sprintf("http://127.0.0.1:%d/x", port));
  EXPECT_EQ(err.text(), core::Sprintf("Get \"http://127.0.0.1:%d/x\": dial tcp 127.0.0.1:%d: connect: connection refused",
                                      port, port));
  // The debug line comes from the project's own dial function and shows its arguments, which the
  // error text does not carry.
  EXPECT_THAT(logs.Text(), HasSubstr(core::Sprintf("Dial(false, tcp, 127.0.0.1:%d, 30s, 0s) failed", port)));
}

}  // namespace
}  // namespace orv::xnet
