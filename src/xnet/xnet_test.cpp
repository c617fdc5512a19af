#include "xnet/xnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/tasks.h"
#include "testutil/testutil.h"
#include "xnet/proxy/proxy.h"

namespace orv::xnet {
namespace {

using ::testing::HasSubstr;

// ---- bind strings -------------------------------------------------------------------------------

TEST(BindString, GetBindStr) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:3306", "127.0.0.1:3306"},
      {"[::1]:5432", "[::1]:5432"},
      {"::1:5432", "[::1]:5432"},
      {"::ffff:10.0.0.1:80", "10.0.0.1:80"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"0:6379", "[::]:6379"},
      {"0:0", "[::]:0"},
      {"10.0.0.1:0080", "10.0.0.1:80"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"localhost:3306", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1", ""},
      {"[::1]:", ""},
      {"[::1]", ""},
      {"[]:80", ""},
      {"[x]:80", ""},
      {"1:2", ""},
      {"0:", ""},
      {"0:70000", ""},
      {"01.2.3.4:80", ""},
      {"::1:port", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(BindString, GetIPandPortStrNeedsARealAddress) {
  EXPECT_EQ(GetIPandPortStr("0:6379"), std::make_pair(std::string(), 0));
  EXPECT_EQ(GetIPandPortStr("[::1]:5432"), std::make_pair(std::string("::1"), 5432));
  EXPECT_EQ(GetIPandPortStr("::ffff:10.0.0.1:80"), std::make_pair(std::string("10.0.0.1"), 80));
  EXPECT_EQ(GetIPandPortStr("10.0.0.1:80"), std::make_pair(std::string("10.0.0.1"), 80));
  EXPECT_EQ(GetIPandPortStr("db1:80"), std::make_pair(std::string(), 0));
}

TEST(BindString, GetIP) {
  EXPECT_EQ(GetIPStr("[::1]"), "::1");
  EXPECT_EQ(GetIPStr("[::1"), "");
  EXPECT_EQ(GetIPStr("1"), "");
  EXPECT_EQ(GetIPStr("fe80::1%eth0"), "");
  auto mapped = GetIP("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->len, 4);
  EXPECT_EQ(mapped->String(), "1.2.3.4");
  auto v6 = GetIP("2001:db8::0:1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->len, 16);
  EXPECT_EQ(v6->String(), "2001:db8::1");
  EXPECT_EQ(GetIPStr("1:0:0:1:0:0:0:1"), "1:0:0:1::1");  // the longer run of zeros is compressed
}

TEST(BindString, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {
      {"db1:5432", "db1", 5432},
      {"[fe80::1]:80", "fe80::1", 80},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"db 1:5432", "", 0},
      {":80", "", 0},
      {"db1:", "", 0},
      {"user@db1:80", "", 0},
      {"a,b:80", "", 0},
      {"db1!:80", "", 0},
      {"db1:65536", "", 0},
      {"db1:http", "", 0},
      {"[[x]]:1", "", 0},
      {"[]:1", "", 0},
      {"db1", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitHostAndPort(c.in), std::make_pair(std::string(c.host), c.port)) << c.in;
  }
}

TEST(BindString, GetOrResolveBindStr) {
  int lookups = 0;
  auto g = LookupHost.Swap([&](const std::string& host) -> core::Result<std::vector<std::string>> {
    lookups++;
    if (host == "db1") return {{"10.0.0.7", "fe80::1", "::ffff:10.0.0.8", "not-an-address"}, {}};
    return {{}, core::Error::New("no such host")};
  });
  EXPECT_EQ(GetOrResolveBindStr("10.0.0.1:80"), std::vector<std::string>{"10.0.0.1:80"});
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(GetOrResolveBindStr("db1:3306"),
            (std::vector<std::string>{"10.0.0.7:3306", "[fe80::1]:3306", "10.0.0.8:3306"}));
  EXPECT_TRUE(GetOrResolveBindStr("other:3306").empty());
  EXPECT_TRUE(GetOrResolveBindStr("bad host:3306").empty());
  EXPECT_EQ(lookups, 2);
}

TEST(BindString, GetOrResolveBindStrWithTheSystemResolver) {
  auto got = GetOrResolveBindStr("localhost:3306");
  ASSERT_FALSE(got.empty());
  for (const auto& b : got) EXPECT_EQ(GetBindStr(b), b) << "not a bind string: " << b;
  EXPECT_THAT(got, ::testing::AnyOf(::testing::Contains("127.0.0.1:3306"), ::testing::Contains("[::1]:3306")));
}

// ---- URLs ---------------------------------------------------------------------------------------

TEST(URLParse, SchemesHostsAndErrors) {
  auto [u, err] = ParseURL("SOCKS5://us%40r:p%3Ass@proxy.local:1080/x?y=1#f");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(u.scheme, "socks5");
  EXPECT_EQ(u.user, "us@r");
  EXPECT_EQ(u.password, "p:ss");
  EXPECT_EQ(u.host, "proxy.local:1080");
  EXPECT_EQ(u.Hostname(), "proxy.local");
  EXPECT_EQ(u.Port(), "1080");
  EXPECT_EQ(u.path, "/x");
  EXPECT_EQ(u.rawQuery, "y=1");

  auto [v6, e6] = ParseURL("http://[::1]:8080");
  ASSERT_FALSE(e6);
  EXPECT_EQ(v6.Hostname(), "::1");

  auto [a, ea] = ParseURL("AUTO");
  ASSERT_FALSE(ea);
  EXPECT_EQ(a.scheme, "");
  EXPECT_EQ(a.path, "AUTO");

  auto [o, eo] = ParseURL("proxy.local:1080");
  ASSERT_FALSE(eo);
  EXPECT_EQ(o.scheme, "proxy.local");
  EXPECT_EQ(o.opaque, "1080");

  struct Case {
    const char* in;
    const char* err;
  } bad[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x\n", "parse \"http://x\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : bad) {
    auto [_, e] = ParseURL(c.in);
    EXPECT_EQ(e.text(), c.err) << c.in;
  }
}

// User information is stripped from URLs in messages, and a password is masked in option values.
TEST(URLText, UserinfoStrippedAndPasswordMasked) {
  struct Case {
    const char* url;
    const char* stripped;
    const char* masked;
  } cases[] = {
      {"socks5://orv:s3cret@127.0.0.1:1080", "socks5://127.0.0.1:1080", "socks5://orv:<sensitive>@127.0.0.1:1080"},
      {"http://user@proxy:3128/", "http://proxy:3128/", "http://user@proxy:3128/"},
      {"https://u:p:q@cdn.example/dl/a?x=1@2", "https://cdn.example/dl/a?x=1@2", "https://u:<sensitive>@cdn.example/dl/a?x=1@2"},
      {"https://a@b:pw@host/", "https://host/", "https://a@b:<sensitive>@host/"},
      {"http://u:@h", "http://h", "http://u:<sensitive>@h"},
      {"http://host/path@x", "http://host/path@x", "http://host/path@x"},
      {"not a url", "not a url", "not a url"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripUserinfo(c.url), c.stripped) << c.url;
    EXPECT_EQ(MaskPassword(c.url), c.masked) << c.url;
  }
  Request req;
  req.url = "http://orv:pw-secret@127.0.0.1:1/x";
  auto [resp, err] = DefaultClient()->Do(req);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.text().find("pw-secret"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u) << err.text();
}

TEST(URLParse, QueryEncoding) {
  EXPECT_EQ(EncodeQuery({{"binSet", "a b"}, {"a", "x/y&z=1~"}}), "a=x%2Fy%26z%3D1~&binSet=a+b");
  EXPECT_EQ(EncodeQuery({}), "");
}

// ---- Dial ---------------------------------------------------------------------------------------

// A listening socket on 127.0.0.1 that never accepts; with its queue full, connects hang.
struct Listener {
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Fills the accept queue so that the next connect is left waiting.
  void fill() {
    for (int i = 0; i < 4; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~Listener() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};

TEST(Dial, ConnectsWithKeepAlive) {
  Listener l;
  auto [conn, err] = Dial(nullptr, "tcp", core::Sprintf("127.0.0.1:%d", l.port), std::chrono::seconds(30),
                          core::Duration::zero());
  ASSERT_FALSE(err) << err.text();
  int on = 0, idle = 0, intvl = 0;
  socklen_t len = sizeof on;
  getsockopt(conn->Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(conn->Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(conn->Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 23);  // 22.5 s rounded up to whole seconds
  EXPECT_EQ(intvl, 23);
  EXPECT_EQ(conn->RemoteAddr(), core::Sprintf("127.0.0.1:%d", l.port));
}

TEST(Dial, FailuresAreReturnedAndLoggedAtDebugOnly) {
  int port = testutil::FreePort();
  std::string addr = core::Sprintf("127.0.0.1:%d", port);
  {
    testutil::LogCapture logs(log::INFO);
    auto [conn, err] = Dial(nullptr, "tcp", addr, std::chrono::seconds(30), core::Duration::zero());
    EXPECT_EQ(err.text(), "dial tcp " + addr + ": connect: connection refused");
    EXPECT_TRUE(logs.Lines().empty());
  }
  testutil::LogCapture logs(log::DEBUG);
  auto [conn, err] = Dial(nullptr, "tcp", addr, std::chrono::seconds(90), std::chrono::seconds(5));
  ASSERT_TRUE(err);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], HasSubstr("[DEBUG] pid[") );
  EXPECT_THAT(logs.Lines()[0],
              HasSubstr("Dial(false, tcp, " + addr + ", 1m30s, 5s) failed: dial tcp " + addr + ": connect: connection refused"));

  auto [c2, e2] = Dial(nullptr, "tcp", "nohost", std::chrono::seconds(1), core::Duration::zero());
  EXPECT_EQ(e2.text(), "dial tcp: address nohost: missing port in address");
  auto [c3, e3] = Dial(nullptr, "udp", "127.0.0.1:53", std::chrono::seconds(1), core::Duration::zero());
  EXPECT_EQ(e3.text(), "dial udp: unknown network udp");
}

TEST(Dial, TimeOutAndCancel) {
  Listener l(0);
  l.fill();
  std::string addr = core::Sprintf("127.0.0.1:%d", l.port);
  auto [c1, e1] = Dial(nullptr, "tcp", addr, std::chrono::milliseconds(200), core::Duration::zero());
  EXPECT_EQ(e1.text(), "dial tcp " + addr + ": i/o timeout");

  auto cancel = core::Signal::New();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Close();
  });
  testutil::LogCapture logs(log::DEBUG);
  auto [c2, e2] = Dial(&cancel, "tcp", addr, std::chrono::seconds(20), core::Duration::zero());
  canceller.join();
  EXPECT_THAT(e2.text(), HasSubstr("operation was canceled"));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], HasSubstr("Dial(true, tcp, " + addr + ", 20s, 0s) failed"));
}

TEST(Dial, ReadWriteTimeoutAppliesToReads) {
  Listener l;
  auto [conn, err] = Dial(nullptr, "tcp", core::Sprintf("127.0.0.1:%d", l.port), std::chrono::seconds(5),
                          std::chrono::milliseconds(50));
  ASSERT_FALSE(err);
  char b;
  auto [n, rerr] = conn->Read(&b, 1);
  EXPECT_EQ(rerr, ErrTimeout);
}

// ---- NetSetup -----------------------------------------------------------------------------------

TEST(NetSetup, BadProxyURIsFailAndInstallNothing) {
  ASSERT_FALSE(NetSetup("", false, false));
  auto before = DefaultTransport();
  auto clientBefore = DefaultClient();
  struct Case {
    const char* uri;
    const char* err;
  } cases[] = {
      {"AUTO", "unknown scheme "},
      {"Auto", "unknown scheme "},
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"127.0.0.1:3128", "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5://proxy:65536", "proxy: invalid port in proxy:65536"},
      {"socks://host:1:2", "proxy: invalid Host host:1:2"},
      {"socks5:opaque", "proxy: invalid URL"},
      // A password in a proxy URL never reaches the message.
      {"http://orv:pw-secret@[::1", "parse \"http://[::1\": missing ']' in host"},
      {"socks://orv:pw-secret@host:1:2", "proxy: invalid Host host:1:2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetSetup(c.uri, false, false).text(), c.err) << c.uri;
    EXPECT_EQ(DefaultTransport(), before) << c.uri;
    EXPECT_EQ(DefaultClient(), clientBefore) << c.uri;
  }
}

TEST(NetSetup, ProxyModes) {
  auto direct = [] { return std::dynamic_pointer_cast<timeoutCapableDialer>(proxy::Direct.Get()); };
  auto [apiURL, e1] = ParseURL("https://api.example.test/api/v2/ping");
  auto [metaURL, e2] = ParseURL("http://169.254.169.254/latest/meta-data");

  ASSERT_FALSE(NetSetup("", false, false));
  ASSERT_TRUE(direct());
  EXPECT_EQ(direct()->DialTimeout(), std::chrono::seconds(30));
  EXPECT_FALSE(DefaultTransport()->Config().proxy);
  EXPECT_FALSE(DefaultTransport()->Config().dialer);
  EXPECT_EQ(DefaultClient()->timeout, std::chrono::seconds(60));
  EXPECT_EQ(DefaultTransport()->Config().responseHeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(DefaultTransport()->Config().tlsHandshakeTimeout, std::chrono::seconds(15));
  EXPECT_EQ(DefaultTransport()->Config().idleConnTimeout, std::chrono::seconds(180));

  ASSERT_FALSE(NetSetup("http://user:pw@proxy.test:3128", false, false));
  auto rule = DefaultTransport()->Config().proxy;
  ASSERT_TRUE(rule);
  auto p = rule(apiURL);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "proxy.test:3128");
  EXPECT_FALSE(rule(metaURL)) << "link-local addresses go direct";

  ASSERT_FALSE(NetSetup("socks5://proxy.test", false, false));
  auto s = std::dynamic_pointer_cast<proxy::socks5>(DefaultTransport()->Config().dialer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Addr(), "proxy.test:1080");
  EXPECT_EQ(s->Forward(), proxy::Direct.Get()) << "the proxy is reached through the time-out dialer";
  EXPECT_TRUE(direct());

  std::map<std::string, std::string> env;
  auto g = proxy::Getenv.Swap([&](const std::string& k) { return env.count(k) ? env[k] : std::string(); });
  env = {{"ALL_PROXY", "socks5://127.0.0.1:1"}};
  ASSERT_FALSE(NetSetup("auto", false, false));
  EXPECT_TRUE(std::dynamic_pointer_cast<proxy::socks5>(DefaultTransport()->Config().dialer));
  EXPECT_FALSE(DefaultTransport()->Config().proxy);

  env = {{"HTTPS_PROXY", "http://proxy.test:8443"}, {"NO_PROXY", "*.internal"}};
  ASSERT_FALSE(NetSetup("auto", false, false));
  EXPECT_FALSE(DefaultTransport()->Config().dialer);
  ASSERT_TRUE(DefaultTransport()->Config().proxy);
  auto ep = DefaultTransport()->Config().proxy(apiURL);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->host, "proxy.test:8443");
  auto [internal, e3] = ParseURL("https://db.internal/x");
  EXPECT_FALSE(DefaultTransport()->Config().proxy(internal));
  ASSERT_FALSE(NetSetup("", false, false));
}

TEST(ProxyFromEnvironment, SchemesExceptionsAndLoopback) {
  std::map<std::string, std::string> env = {
      {"http_proxy", "proxy.test:3128"},
      {"HTTPS_PROXY", "https://secure.test"},
      {"no_proxy", "10.0.0.0/8, .corp.test, db1.test:8443, 192.168.1.5, [fd00::5]:443"},
  };
  auto rule = ProxyFromEnvironment([&](const std::string& k) { return env.count(k) ? env[k] : std::string(); });
  struct Case {
    const char* url;
    const char* proxy;  // nullptr: direct
  } cases[] = {
      {"http://api.test/x", "proxy.test:3128"},
      {"https://api.test/x", "secure.test"},
      {"https://10.1.2.3/", nullptr},
      {"https://11.1.2.3/", "secure.test"},
      {"https://a.corp.test/", nullptr},
      {"https://corp.test/", "secure.test"},  // a leading "." matches names under it only
      {"https://db1.test:8443/", nullptr},
      {"https://db1.test/", "secure.test"},  // another port
      {"http://192.168.1.5/", nullptr},
      {"https://[fd00::5]/", nullptr},
      {"https://localhost:9/", nullptr},
      {"https://127.0.0.1:9/", nullptr},
      {"https://[::1]:9/", nullptr},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseURL(c.url);
    ASSERT_FALSE(err);
    auto p = rule(u);
    if (c.proxy) {
      ASSERT_TRUE(p) << c.url;
      EXPECT_EQ(p->host, c.proxy) << c.url;
    } else {
      EXPECT_FALSE(p) << c.url << " went to " << p->host;
    }
  }
  env = {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", "*"}};
  auto none = ProxyFromEnvironment([&](const std::string& k) { return env.count(k) ? env[k] : std::string(); });
  auto [u, err] = ParseURL("https://api.test/");
  EXPECT_FALSE(none(u));
}

// ---- built-in roots -----------------------------------------------------------------------------

TEST(BuiltinRoots, EmbeddedBundleHoldsCertificateBlocksOnly) {
  std::string_view pem = BuiltinRoots.Get();
  EXPECT_GT(CountPEMCertificates(pem), 100);
  std::size_t begins = 0, pos = 0;
  while ((pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string_view::npos) {
    begins++;
    pos++;
  }
  EXPECT_EQ(static_cast<int>(begins), CountPEMCertificates(pem));
  // Every line is a block marker or Base64.
  std::size_t start = 0;
  while (start < pem.size()) {
    auto end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    auto line = pem.substr(start, end - start);
    bool marker = line == "-----BEGIN CERTIFICATE-----" || line == "-----END CERTIFICATE-----";
    bool base64 = !line.empty() && line.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                                       std::string_view::npos;
    ASSERT_TRUE(marker || base64) << "unexpected line: " << line;
    start = end + 1;
  }
  auto loaded = LoadBuiltinRoots();
  EXPECT_EQ(*loaded, pem);
  EXPECT_EQ(LoadBuiltinRoots(), loaded) << "parsed once";
}

TEST(BuiltinRootsDeathTest, BundleWithoutCertificatesStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto g = BuiltinRoots.Swap("not a certificate");
        (void)NetSetup("", true, false);  // exits the process before it returns
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\].*invalid PEM");
}

// ---- CatchPanic ---------------------------------------------------------------------------------

TEST(CatchPanic, DoesNothingWithoutAFailure) {
  CatchPanic();
  try {
    throw std::runtime_error("handled");
  } catch (...) {
  }
  CatchPanic();
  SUCCEED();
}

// A task of a TaskGroup that throws gets the same report and status, not an abort.
TEST(CatchPanicDeathTest, ThrowingTaskIsReportedLikeTheMainRoutine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        core::TaskGroup tasks;
        if (tasks.Go([] { throw std::runtime_error("boom in a task"); })) std::exit(1);
        tasks.Wait();
      },
      ::testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom in a task");
}

TEST(CatchPanicDeathTest, LogsTheFatalLineAndExits125) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          throw std::runtime_error("boom");
        } catch (...) {
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(125), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom .+");
  // The pid is part of the line even at levels that leave it out of ordinary lines.
  EXPECT_EXIT(
      {
        log::SetLevel(log::ERROR);
        try {
          throw 42;
        } catch (...) {
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: unknown exception");
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        try {
          throw std::runtime_error("quiet");
        } catch (...) {
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(125), ::testing::Not(HasSubstr("PANIC")));
}

TEST(CatchPanicDeathTest, WatchdogEndsAProcessWhoseLoggingHangs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct stuckSink : log::Sink {
    void WriteLine(std::string_view) override {
      auto never = core::Signal::New();
      never.Wait();
    }
    bool DateTime() const override { return true; }
  };
  EXPECT_EXIT(
      {
        auto g = PanicWatchdogDelay.Swap(std::chrono::milliseconds(100));
        log::SetSink(std::make_shared<stuckSink>());
        try {
          throw std::runtime_error("stuck");
        } catch (...) {
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(125), "");
}

}  // namespace
}  // namespace orv::xnet
