#include "xnet/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/format.h"

namespace orv::xnet::proxy {
namespace {

using ::testing::HasSubstr;

// ---- FromURL ------------------------------------------------------------------------------------

URL mustParse(const std::string& s) {
  auto [u, err] = ParseURL(s);
  EXPECT_FALSE(err) << s << ": " << err.text();
  return u;
}

class nullDialer : public Dialer {
 public:
  core::Result<ConnPtr> Dial(std::string_view, std::string_view address) override {
    dialed.emplace_back(address);
    return {nullptr, core::Error::New("not dialing in tests")};
  }
  std::vector<std::string> dialed;
};

TEST(FromURL, AddressesCredentialsAndErrors) {
  auto fwd = std::make_shared<nullDialer>();
  struct Case {
    const char* url;
    const char* addr;
    const char* user;
    const char* password;
    const char* err;
  } cases[] = {
      {"socks5://proxy", "proxy:1080", "", "", nullptr},
      {"socks://proxy:1081", "proxy:1081", "", "", nullptr},
      {"socks5://[::1]", "[::1]:1080", "", "", nullptr},
      {"socks5://u:p%40w@proxy:1080", "proxy:1080", "u", "p@w", nullptr},
      {"socks5://u@proxy:1080", "proxy:1080", "u", "", nullptr},
      {"socks5://proxy:0", nullptr, nullptr, nullptr, "proxy: invalid port in proxy:0"},
      {"socks5://proxy:65536", nullptr, nullptr, nullptr, "proxy: invalid port in proxy:65536"},
      {"socks5://proxy:", nullptr, nullptr, nullptr, "proxy: invalid port in proxy:"},
      {"socks5://host:1:2", nullptr, nullptr, nullptr, "proxy: invalid Host host:1:2"},
      {"http://proxy:3128", nullptr, nullptr, nullptr, "proxy: unknown scheme: http"},
      {"socks5:///path", nullptr, nullptr, nullptr, "proxy: invalid URL"},
      {"//proxy:1080", nullptr, nullptr, nullptr, "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    auto [d, err] = FromURL(mustParse(c.url), fwd);
    if (c.err) {
      EXPECT_EQ(err.text(), c.err) << c.url;
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_FALSE(err) << c.url << ": " << err.text();
    auto s = std::dynamic_pointer_cast<socks5>(d);
    ASSERT_TRUE(s) << c.url;
    EXPECT_EQ(s->Addr(), c.addr) << c.url;
    EXPECT_EQ(s->User(), c.user) << c.url;
    EXPECT_EQ(s->Password(), c.password) << c.url;
    EXPECT_EQ(s->Forward(), fwd);
  }
  EXPECT_TRUE(fwd->dialed.empty());
}

TEST(FromURL, ProxyWithoutPortIsDialedAt1080) {
  auto fwd = std::make_shared<nullDialer>();
  auto [d, err] = FromURL(mustParse("socks5://proxy"), fwd);
  ASSERT_FALSE(err);
  auto [conn, derr] = d->Dial("tcp", "db1:5432");
  EXPECT_EQ(derr.text(), "not dialing in tests");
  EXPECT_EQ(fwd->dialed, std::vector<std::string>{"proxy:1080"});
}

// ---- FromEnvironment ----------------------------------------------------------------------------

class ProxyEnvTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env;
  core::Var<std::function<std::string(const std::string&)>>::Override g =
      Getenv.Swap([this](const std::string& k) { return env.count(k) ? env[k] : std::string(); });
  std::shared_ptr<Dialer> direct = std::make_shared<nullDialer>();
  core::Var<std::shared_ptr<Dialer>>::Override gd = Direct.Swap(direct);

  std::string socksAddr(const std::shared_ptr<Dialer>& d) {
    auto s = std::dynamic_pointer_cast<socks5>(d);
    return s ? s->Addr() : "<not socks5>";
  }
};

TEST_F(ProxyEnvTest, PicksTheFirstUsableVariable) {
  EXPECT_EQ(FromEnvironment(), direct);

  env = {{"ALL_PROXY", "proxy.local:1080"}};
  EXPECT_EQ(socksAddr(FromEnvironment()), "proxy.local:1080");

  env = {{"ALL_PROXY", "http://proxy.local:3128"}};
  EXPECT_EQ(FromEnvironment(), direct) << "an HTTP proxy is not ours to dial";

  env = {{"SOCKS_SERVER", "s1.local:1080"}, {"ALL_PROXY", "socks5://s2.local:1080"}};
  EXPECT_EQ(socksAddr(FromEnvironment()), "s1.local:1080");

  env = {{"SOCKS_SERVER", "http://s1.local"}, {"ALL_PROXY", "socks5://s2.local:1080"}};
  EXPECT_EQ(socksAddr(FromEnvironment()), "s2.local:1080");

  env = {{"ALL_PROXY", "socks5://bad:0"}, {"all_proxy", "socks://s3.local"}};
  EXPECT_EQ(socksAddr(FromEnvironment()), "s3.local:1080");

  auto s = std::dynamic_pointer_cast<socks5>(FromEnvironment());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Forward(), direct);
}

TEST_F(ProxyEnvTest, NoProxyListMakesAPerHostDialer) {
  env = {{"ALL_PROXY", "socks5://proxy.local:1080"}, {"NO_PROXY", "localhost,10.0.0.0/8,*.corp.example,db1."}};
  auto p = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_TRUE(p);
  for (const char* h : {"localhost", "10.1.2.3", "corp.example", "a.corp.example", "db1"}) {
    EXPECT_EQ(p->DialerFor(h), direct.get()) << h;
  }
  for (const char* h : {"11.0.0.1", "corp.example.org", "Localhost", "db2"}) {
    EXPECT_EQ(socksAddr(std::shared_ptr<Dialer>(std::shared_ptr<Dialer>{}, p->DialerFor(h))), "proxy.local:1080")
        << h;
  }
  env = {{"ALL_PROXY", "socks5://proxy.local:1080"}, {"no_proxy", "db1"}};
  auto q = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_TRUE(q) << "no_proxy is read when NO_PROXY is empty";
  EXPECT_EQ(q->DialerFor("db1"), direct.get());
}

// ---- PerHost ------------------------------------------------------------------------------------

TEST(PerHost, AddFromStringAndRouting) {
  auto def = std::make_shared<nullDialer>();
  auto bypass = std::make_shared<nullDialer>();
  PerHost p(def, bypass);
  // ".dot.test" is not in the zone form (an asterisk and a dot): it names one host exactly.
  p.AddFromString(" 192.168.0.0/16 ,, fd00::/8, 10.9.9.9, ::1, *.zone.test., .dot.test, exact.test., bad/cidr ,  ");
  struct Case {
    const char* host;
    bool bypassed;
  } cases[] = {
      {"192.168.4.5", true},  {"192.169.0.1", false}, {"fd12::1", true},         {"fe80::1", false},
      {"10.9.9.9", true},     {"::ffff:10.9.9.9", true}, {"10.9.9.8", false},    {"::1", true},
      {"a.zone.test", true},  {"zone.test", true},    {"zone.test.evil", false}, {"x.dot.test", false},
      {"dot.test", false},    {"exact.test", true},   {"sub.exact.test", false}, {"bad", false}, {".dot.test", true},
      {"Exact.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.DialerFor(c.host), c.bypassed ? static_cast<Dialer*>(bypass.get()) : def.get()) << c.host;
  }
  auto [conn, err] = p.Dial("tcp", "a.zone.test:443");
  EXPECT_EQ(bypass->dialed, std::vector<std::string>{"a.zone.test:443"});
  auto [c2, e2] = p.Dial("tcp", "no-port");
  EXPECT_EQ(e2.text(), "address no-port: missing port in address");
  EXPECT_EQ(def->dialed.size() + bypass->dialed.size(), 1u);
}

// ---- SOCKS5 client against a scripted proxy -----------------------------------------------------

// A forward dialer whose "proxy" is a thread on the other end of a socket pair running a script.
class scriptedProxy : public Dialer {
 public:
  using Script = std::function<void(int fd)>;
  explicit scriptedProxy(Script s) : script_(std::move(s)) {}
  ~scriptedProxy() override {
    if (peer_.joinable()) peer_.join();
  }

  core::Result<ConnPtr> Dial(std::string_view network, std::string_view address) override {
    dialed.emplace_back(std::string(network) + " " + std::string(address));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {nullptr, core::Error::New("socketpair")};
    peer_ = std::thread([this, fd = sv[1]] {
      script_(fd);
      ::close(fd);
    });
    return {std::make_unique<Conn>(sv[0]), core::Error()};
  }
  // Waits for the script to end.
  void Join() {
    if (peer_.joinable()) peer_.join();
  }

  std::vector<std::string> dialed;

 private:
  Script script_;
  std::thread peer_;
};

// Reads exactly n bytes (fewer at the end of the stream).
std::string readN(int fd, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}
// Everything until the client closes its end.
std::string readRest(int fd) {
  std::string out;
  char buf[512];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
  return out;
}
void writeAll(int fd, const std::string& s) { [[maybe_unused]] auto n = ::write(fd, s.data(), s.size()); }
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

const std::string kAddr = "proxy:1080";
const std::string kOK = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});  // success, bound 10.0.0.1:8080

// Runs one dial of target through a scripted proxy; the client's bytes after the greeting answer
// and the error come back.
struct Exchange {
  core::Error err;
  ConnPtr conn;
  std::string greeting;
  std::string rest;
};
Exchange run(const std::string& target, std::function<void(int, Exchange&)> script, const std::string& user = "",
        const std::string& password = "", std::size_t greetingLen = 3) {
  Exchange r;
  auto fwd = std::make_shared<scriptedProxy>([&](int fd) {
    r.greeting = readN(fd, greetingLen);
    script(fd, r);
  });
  socks5 s(kAddr, user, password, fwd);
  auto [conn, err] = s.Dial("tcp", target);
  r.err = err;
  r.conn = std::move(conn);
  if (r.conn) r.conn->Close();
  fwd->Join();
  EXPECT_EQ(fwd->dialed, std::vector<std::string>{"tcp " + kAddr});
  return r;
}

TEST(Socks5, ErrorRepliesGiveTheirTexts) {
  const std::string A = "proxy: SOCKS5 proxy at " + kAddr;
  struct Case {
    const char* name;
    std::function<void(int, Exchange&)> script;
    std::string err;
  } cases[] = {
      {"unexpected version", [](int fd, Exchange&) { writeAll(fd, bytes({4, 0})); }, A + " has unexpected version 4"},
      {"no acceptable method", [](int fd, Exchange&) { writeAll(fd, bytes({5, 0xff})); }, A + " requires authentication"},
      {"greeting unanswered", [](int, Exchange&) {},
       "proxy: failed to read greeting from SOCKS5 proxy at " + kAddr + ": EOF"},
      {"greeting half answered", [](int fd, Exchange&) { writeAll(fd, bytes({5})); },
       "proxy: failed to read greeting from SOCKS5 proxy at " + kAddr + ": unexpected EOF"},
      {"connect unanswered", [](int fd, Exchange& r) { writeAll(fd, bytes({5, 0})); r.rest = readN(fd, 10); },
       "proxy: failed to read connect reply from SOCKS5 proxy at " + kAddr + ": EOF"},
      {"unknown address type",
       [](int fd, Exchange& r) {
         writeAll(fd, bytes({5, 0}));
         r.rest = readN(fd, 10);
         writeAll(fd, bytes({5, 0, 0, 7}));
       },
       "proxy: got unknown address type 7 from SOCKS5 proxy at " + kAddr},
      {"domain length missing",
       [](int fd, Exchange& r) {
         writeAll(fd, bytes({5, 0}));
         r.rest = readN(fd, 10);
         writeAll(fd, bytes({5, 0, 0, 3}));
       },
       "proxy: failed to read domain length from SOCKS5 proxy at " + kAddr + ": EOF"},
      {"address cut short",
       [](int fd, Exchange& r) {
         writeAll(fd, bytes({5, 0}));
         r.rest = readN(fd, 10);
         writeAll(fd, bytes({5, 0, 0, 4, 1, 2}));
       },
       "proxy: failed to read address from SOCKS5 proxy at " + kAddr + ": unexpected EOF"},
      {"port missing",
       [](int fd, Exchange& r) {
         writeAll(fd, bytes({5, 0}));
         r.rest = readN(fd, 10);
         writeAll(fd, bytes({5, 0, 0, 1, 1, 2, 3, 4}));
       },
       "proxy: failed to read port from SOCKS5 proxy at " + kAddr + ": EOF"},
  };
  for (auto& c : cases) {
    auto r = run("10.1.2.3:80", c.script);
    EXPECT_EQ(r.err.text(), c.err) << c.name;
    EXPECT_FALSE(r.conn) << c.name;
    EXPECT_EQ(r.greeting, bytes({5, 1, 0})) << c.name;
  }
}

TEST(Socks5, ReplyCodes) {
  const char* reasons[] = {"general failure",   "connection forbidden", "network unreachable",
                           "host unreachable",  "connection refused",   "TTL expired",
                           "command not supported", "address type not supported", "unknown error", "unknown error"};
  int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 255};
  for (int i = 0; i < 10; i++) {
    auto r = run("10.1.2.3:80", [&](int fd, Exchange& rr) {
      writeAll(fd, bytes({5, 0}));
      rr.rest = readN(fd, 10);
      writeAll(fd, bytes({5, codes[i], 0, 1, 0, 0, 0, 0, 0, 0}));
    });
    EXPECT_EQ(r.err.text(), "proxy: SOCKS5 proxy at " + kAddr + " failed to connect: " + reasons[i]) << codes[i];
  }
}

TEST(Socks5, AuthenticationExchange) {
  // Offered and used.
  auto ok = run(
      "10.1.2.3:80",
      [](int fd, Exchange& r) {
        writeAll(fd, bytes({5, 2}));
        r.rest = readN(fd, 7);  // 1, 2, "me", 2, "pw"
        writeAll(fd, bytes({9, 0}));  // the version byte of the answer is not checked
        r.rest += readN(fd, 10);
        writeAll(fd, kOK);
      },
      "me", "pw", 4);
  EXPECT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.greeting, bytes({5, 2, 0, 2}));
  EXPECT_EQ(ok.rest.substr(0, 7), bytes({1, 2, 'm', 'e', 2, 'p', 'w'}));
  EXPECT_EQ(ok.rest.substr(7), bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}));

  // Offered, but the proxy wants none.
  auto none = run(
      "10.1.2.3:80",
      [](int fd, Exchange& r) {
        writeAll(fd, bytes({5, 0}));
        r.rest = readN(fd, 10);
        writeAll(fd, kOK);
      },
      "me", "pw", 4);
  EXPECT_FALSE(none.err) << none.err.text();
  EXPECT_EQ(none.rest, bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}));

  auto refused = run(
      "10.1.2.3:80",
      [](int fd, Exchange& r) {
        writeAll(fd, bytes({5, 2}));
        r.rest = readN(fd, 7);
        writeAll(fd, bytes({1, 1}));
      },
      "me", "pw", 4);
  EXPECT_EQ(refused.err.text(), "proxy: SOCKS5 proxy at " + kAddr + " rejected username/password");

  auto silent = run(
      "10.1.2.3:80",
      [](int fd, Exchange& r) {
        writeAll(fd, bytes({5, 2}));
        r.rest = readN(fd, 7);
      },
      "me", "pw", 4);
  EXPECT_EQ(silent.err.text(), "proxy: failed to read authentication reply from SOCKS5 proxy at " + kAddr + ": EOF");

  // A user name too long for the protocol: no authentication is offered.
  auto longUser = run(
      "10.1.2.3:80",
      [](int fd, Exchange& r) {
        writeAll(fd, bytes({5, 0}));
        r.rest = readN(fd, 10);
        writeAll(fd, kOK);
      },
      std::string(256, 'u'), "pw");
  EXPECT_FALSE(longUser.err);
  EXPECT_EQ(longUser.greeting, bytes({5, 1, 0}));
}

TEST(Socks5, DestinationEncoding) {
  std::string name255(251, 'a');
  name255 += ".com";
  std::string name256 = name255 + "x";
  struct Case {
    std::string target;
    std::string request;  // empty: the dial fails before a connect request
    std::string err;
  } cases[] = {
      {"10.1.2.3:80", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}), ""},
      {"[::ffff:10.1.2.3]:443", bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xbb}), ""},
      {"[2001:db8::1]:443", bytes({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), ""},
      {"db1.example:5432", bytes({5, 1, 0, 3, 11}) + "db1.example" + bytes({0x15, 0x38}), ""},
      {name255 + ":65535", bytes({5, 1, 0, 3, 255}) + name255 + bytes({0xff, 0xff}), ""},
      {name256 + ":80", "", "proxy: destination hostname too long: " + name256},
  };
  for (const auto& c : cases) {
    auto r = run(c.target, [&](int fd, Exchange& rr) {
      writeAll(fd, bytes({5, 0}));
      // The request (or, when none is expected, whatever comes until the client closes).
      rr.rest = c.request.empty() ? readRest(fd) : readN(fd, c.request.size());
    });
    if (c.err.empty()) {
      // The dial succeeded with no reply to the connect request: it failed reading the reply.
      EXPECT_THAT(r.err.text(), HasSubstr("failed to read connect reply")) << c.target;
      EXPECT_EQ(r.rest, c.request) << c.target;
    } else {
      EXPECT_EQ(r.err.text(), c.err);
      EXPECT_EQ(r.rest, "") << "no connect request after a name that does not fit";
    }
  }
}

TEST(Socks5, SuccessReturnsTheTunnel) {
  auto fwd = std::make_shared<scriptedProxy>([](int fd) {
    readN(fd, 3);
    writeAll(fd, bytes({5, 0}));
    readN(fd, 4 + 1 + 8 + 2);
    writeAll(fd, bytes({5, 0, 0, 3, 5}) + "bound" + bytes({0, 1}) + "hello");
    readRest(fd);
  });
  socks5 s(kAddr, "", "", fwd);
  auto [conn, err] = s.Dial("tcp6", "db.local:1");
  ASSERT_FALSE(err) << err.text();
  char buf[5];
  ASSERT_FALSE(conn->ReadFull(buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");
  conn->Close();
  fwd->Join();
}

TEST(Socks5, BadNetworkAndPortFailBeforeTheGreeting) {
  auto fwd = std::make_shared<nullDialer>();
  socks5 s(kAddr, "", "", fwd);
  auto [c1, e1] = s.Dial("udp", "10.0.0.1:53");
  EXPECT_EQ(e1.text(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_TRUE(fwd->dialed.empty());
  auto [c2, e2] = s.Dial("tcp", "10.0.0.1:80");
  EXPECT_EQ(e2.text(), "not dialing in tests") << "the forward dialer's error comes back as it is";

  struct Case {
    const char* target;
    const char* err;
  } cases[] = {
      {"db:abc", "proxy: failed to parse port number: abc"},
      {"db:", "proxy: failed to parse port number: "},
      {"db:0", "proxy: port number out of range: 0"},
      {"db:65536", "proxy: port number out of range: 65536"},
      {"db:-1", "proxy: port number out of range: -1"},
  };
  for (const auto& c : cases) {
    auto r = run(c.target, [](int fd, Exchange& rr) { rr.rest = readRest(fd); }, "", "", 0);
    EXPECT_EQ(r.err.text(), c.err) << c.target;
    EXPECT_EQ(r.rest, "") << "nothing is sent: " << c.target;
  }
}

TEST(Socks5, GreetingThatCannotBeWritten) {
  // The proxy's end is closed before anything is written.
  struct closedPeer : Dialer {
    core::Result<ConnPtr> Dial(std::string_view, std::string_view) override {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      ::close(sv[1]);
      return {std::make_unique<Conn>(sv[0]), core::Error()};
    }
  };
  socks5 s(kAddr, "", "", std::make_shared<closedPeer>());
  auto [conn, err] = s.Dial("tcp", "10.0.0.1:80");
  EXPECT_EQ(err.text(), "proxy: failed to write greeting to SOCKS5 proxy at " + kAddr + ": write: broken pipe");
}

}  // namespace
}  // namespace orv::xnet::proxy
