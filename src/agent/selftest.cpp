// The one-shot modes an installer runs: the self-test of networking and API access, and the
// self-delete of this machine's OS host.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/agent.h"
#include "agent/internal.h"
#include "core/format.h"
#include "core/thread.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "provider/sys/sys.h"
#include "sgclient/sgclient.h"
#include "xnet/conn.h"
#include "xnet/ip.h"
#include "xnet/url.h"
#include "xnet/xnet.h"

namespace orv::agent {

namespace {

// How long the self-test's own connection may take for each step.
constexpr auto kLocalTCPLimit = std::chrono::seconds(10);

// Closes a descriptor when it goes out of scope.
struct fdGuard {
  // The -1 default makes the destructor a no-op when checkLocalTCP returns before a listener
  // exists.
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills a socket address for ip and port.
socklen_t fillAddress(const xnet::IP& ip, int port, sockaddr_storage& ss) {
  // Clears the whole storage, so fields not set below, such as the IPv6 flow label and scope id,
  // are zero.
  std::memset(&ss, 0, sizeof ss);
  // An address with an IPv4 form gets sockaddr_in, any other sockaddr_in6. The returned length
  // must go to bind together with ss, and ListenTCP takes the socket's family from ss.ss_family.
  if (auto v4 = ip.To4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    // ListenTCP has already limited the port to 0..65535, so the cast to 16 bits loses nothing.
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&a->sin_addr, v4->b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&a->sin6_addr, ip.b.data(), 16);
  return sizeof(sockaddr_in6);
}

// The address a listener actually has.
std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A listener opened on port 0 learns here which port the kernel gave it. On failure the text is
  // empty, and the caller gets no error beside it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return xnet::SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// The one-connection echo server of the local TCP check. Its task accepts one connection, reads
// once, sends the payload back when the read brought all of it, and ends; the destructor stops
// a task still waiting for its connection and joins it.
class echoServer {
 public:
  // The listening descriptor is borrowed: the caller keeps it open until this object is destroyed.
  // Both descriptors are set before the body starts the task, which reads them at once.
  explicit echoServer(int listenFd) : listenFd_(listenFd), stopFd_(::eventfd(0, EFD_CLOEXEC)) {
    auto [t, err] = core::StartThread("selftest-echo", core::StackNet, [this] {
      try {
        serve();
      } catch (...) {
        // An exception leaving the task's function would end the whole process, so it is caught
        // here and the check fails for want of an answer.
        xnet::CatchPanic();
      }
    });
    // Out of threads nobody answers, and the check fails as for a silent loopback.
    if (err) log::Warnf("local TCP check: %s", err);
    task_ = std::move(t);
  }
  ~echoServer() {
    std::uint64_t one = 1;
    // The write makes the eventfd readable, which wakes the poll in serve(). The join must come
    // before the close, or the task could poll a descriptor number that is closed or already
    // reused.
    if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
    task_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
  }
  echoServer(const echoServer&) = delete;
  echoServer& operator=(const echoServer&) = delete;

 private:
  void serve() {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Without an eventfd only the listener is polled, so a stop is not noticed and the
    // destructor's join can last until the 10000 ms timeout.
    int rc = ::poll(p, stopFd_ >= 0 ? 2 : 1, static_cast<int>(std::chrono::milliseconds(kLocalTCPLimit).count()));
    if (rc < 0) {
      log::Warnf("failed to accept connection: %s", xnet::ErrnoText(errno));
      return;
    }
    if (rc == 0) {
      log::Warnf("failed to accept connection: %s", xnet::ErrTimeout);
      return;
    }
    // The listener is looked at first: when a connection and the stop signal are both pending, the
    // connection is still served.
    if ((p[0].revents & POLLIN) == 0) return;  // stopped
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      log::Warnf("failed to accept connection: %s", xnet::ErrnoText(errno));
      return;
    }
    xnet::Conn conn(fd, kLocalTCPLimit);
    char buf[kSelfTestPayload.size()];
    auto [n, err] = conn.Read(buf, sizeof buf);
    if (!err && n == sizeof buf) (void)conn.Write(buf, n);
  }

  int listenFd_;
  int stopFd_;
  core::Thread task_;
};

// The outcome of an API check: 0 when it passed, else the self-test's status.
int apiCheck(const char* name, const apiclient::ApiResponsePtr& resp, const core::Error& err) {
  if (!err && resp && resp->StatusCode == 200) return 0;
  // With no response the status is -1, which matches neither 401 nor 404 and so ends as 7. A
  // response decides even when err is set: 401 gives 3, while 500 gives 7.
  const int status = resp ? resp->StatusCode : -1;
  if (status == 401) {
    log::Warnf("invalid token detected (%s)", name);
    return 3;
  }
  if (status == 404) {
    log::Warnf("invalid/expired token detected (%s)", name);
    return 3;
  }
  log::Warnf("unable to reach API (%s): %v %v", name, status, err);
  return 7;
}

// Accepts exactly 32 ASCII letters or digits. The explicit ranges keep the result independent of
// the locale.
bool wellFormedToken(const std::string& t) {
  if (t.size() != 32) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Creates the API client for token with the agent's logger for its warnings.
void newAPIClient(const std::string& uri, const std::string& token) {
  // The logger is set on the client object, so it has to be set again whenever initClient is
  // called for another token.
  provider::api::initClient(uri, token);
  if (auto c = provider::api::Client.Get()) c->SetLog(apiclient::AgentLogger());
}

// Listen, dial, send and receive the payload over loopback; 0 or status 8.
int checkLocalTCP() {
  log::Printf("checking TCP connections");
  fdGuard listener;
  {
    // Port 0 lets the kernel choose a free port. The literal addresses are tried only after
    // "localhost" fails, for a machine where that name does not resolve or cannot be bound; status
    // 8 follows only when all three fail.
    auto [fd, err] = listenTCP("tcp", "localhost:0");
    if (err) {
      log::Warnf("failed to create localhost server: %s", err);
      std::tie(fd, err) = listenTCP("tcp", "127.0.0.1:0");
      if (err) {
        log::Warnf("failed to create 127.0.0.1 server: %s", err);
        std::tie(fd, err) = listenTCP("tcp6", "[::1]:0");
        if (err) {
          log::Warnf("failed to create [::1] server: %s", err);
          return 8;
        }
      }
    }
    // From here the guard owns the listener, and each later return closes it.
    listener.fd = fd;
  }
  const std::string endpoint = localAddress(listener.fd);
  log::Printf("server endpoint is %s", endpoint);
  log::Printf("spawning server thread");
  // Declared after the guard, so it is destroyed first: the task is joined before the listening
  // descriptor it uses is closed.
  echoServer server(listener.fd);

  log::Printf("dialing to server endpoint");
  // The kernel completes the handshake from the listen backlog, so the dial can succeed before the
  // task has accepted, or even if the task never started. The read below is what shows that
  // somebody answers.
  auto [conn, derr] = xnet::Dial(nullptr, "tcp", endpoint, kLocalTCPLimit, kLocalTCPLimit);
  if (derr) {
    log::Warnf("failed to dial: %s", derr);
    return 8;
  }
  log::Printf("writing test data");
  // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE result instead of a SIGPIPE.
  ssize_t wrote = ::send(conn->Fd(), kSelfTestPayload.data(), kSelfTestPayload.size(), MSG_NOSIGNAL);
  if (wrote < 0) {
    log::Warnf("failed to send: %s", xnet::ErrnoText(errno));
    return 8;
  }
  // The cast is valid only because negative results have returned above; -1 would become a huge
  // unsigned number and pass as a full write.
  if (static_cast<std::size_t>(wrote) < kSelfTestPayload.size()) {
    log::Warnf("failed to send: wrote %db, expected %db", wrote, kSelfTestPayload.size());
    return 8;
  }
  log::Printf("receiving test data");
  char buf[kSelfTestPayload.size()] = {};
  auto [n, rerr] = conn->Read(buf, sizeof buf);
  // The bytes received decide, not rerr: an error reported along with the complete payload still
  // passes. There is one read, so a partial reply fails.
  if (std::string_view(buf, n) != kSelfTestPayload) {
    if (rerr) {
      log::Warnf("failed to receive: %s", rerr);
    } else {
      log::Warnf("failed to receive: unexpected payload '%s'", std::string(buf, n));
    }
    return 8;
  }
  return 0;
}

// Runs the checks from local to remote and returns the status of the first that fails: 3 for the
// token's form, 1 for host facts, 8 for loopback, 4 for the proxy, 3 or 7 for the API, 10 for the
// gateway. 0 means that all of them passed.
int runSelfTest(const config::AppOptions& o) {
  log::SetLevel(o.LogLevel());

  // The token's form, before anything touches the network. "NO" means no token at all.
  std::string token = o.APIToken();
  // Must come before the form check, which would refuse the two-character "NO". An empty token
  // passes as well, and both skip the token checks further down.
  if (token == "NO") {
    token.clear();
  } else if (!token.empty() && !wellFormedToken(token)) {
    log::Warnf("invalid token detected (charset/length)");
    return 3;
  }

  // Only the error matters here; the facts themselves are not used.
  if (auto [facts, err] = provider::sys::getOsHostInfo(o.Hostname()); err) {
    log::Warnf("GetOsHostInfo failed: %s", err);
    return 1;
  }

  if (int s = checkLocalTCP()) return s;

  log::Printf("checking API connectivity to %s", xnet::StripUserinfo(o.APIURI()));
  newAPIClient(o.APIURI(), token);
  if (auto err = xnet::NetSetup(o.ProxyURI(), o.OverrideOsCerts(), o.SkipCerts())) {
    // The proxy URI can carry a password, so it is masked before it reaches the log.
    log::Warnf("bad proxy: %s", xnet::MaskPassword(o.ProxyURI()));
    return 4;
  }
  {
    auto [resp, err] = provider::api::Ping.Get()->Ping();
    if (int s = apiCheck("plain", resp, err)) return s;
  }

  if (!token.empty()) {
    auto [id, resp, err] = provider::api::Tokens.Get()->GetHostID();
    if (int s = apiCheck("swaptoken", resp, err)) return s;
    // A hash that differs from the given token replaces it. The client is rebuilt before AuthPing,
    // so the auth check proves the very token that is printed afterwards; when they are equal, no
    // install-token line appears.
    const bool swapped = id.hash != token;
    if (swapped) {
      token = id.hash;
      newAPIClient(o.APIURI(), token);
    }
    auto [aresp, aerr] = provider::api::Ping.Get()->AuthPing();
    if (int s = apiCheck("auth", aresp, aerr)) return s;
    // The operator's installer needs the agent's own token: it is shown here on purpose.
    if (swapped) log::Printf("install-token=%s install-id=%d", token, id.id);
  }

  if (const std::string uri = o.SecurityGatewayURI(); !uri.empty()) {
    // The base URL is set before the client is created and pinged. An empty URI skips this check.
    sgclient::SGBaseURL.Set(uri);
    auto [answer, resp, err] = sgclient::NewClient("")->Queries.Ping();
    if (err) {
      log::Warnf("unable to reach Security Gateway %q: %v", uri, err);
      return 10;
    }
  }

  log::Printf("all checks passed");
  return 0;
}

// "{Name:value ...}": a record shown with its field names.
std::string fieldsText(const std::vector<std::pair<const char*, std::string>>& fields) {
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    // The opening brace alone has size 1, so a space goes before every field but the first:
    // OS=linux and Version=12 give "{OS:linux Version:12}", and an empty list gives "{}".
    if (out.size() > 1) out += ' ';
    out += name;
    out += ':';
    out += value;
  }
  return out + "}";
}

std::string factsText(const sys::OsHostInfo& f) {
  return fieldsText({{"OS", f.OS},
                     {"Architecture", f.Architecture},
                     {"Version", f.Version},
                     {"Hostname", f.Hostname},
                     {"uuid", f.uuid}});
}

// A host without a display name shows "<nil>", and tags appear only as their number.
std::string hostText(const apiclient::Host& h) {
  auto text = [](const auto& v) { return core::Sprintf("%v", v); };
  // Credentials are never written to the log, only their names.
  apiclient::StringMap credentials;
  for (const auto& [k, v] : h.credentials) credentials[k] = "[masked]";
  return fieldsText({{"ID", text(h.id)},
                     {"UUID", h.uuid},
                     {"Created", text(h.created)},
                     {"Updated", text(h.updated)},
                     {"Deleted", text(h.deleted)},
                     {"LastSeen", text(h.lastSeen)},
                     {"Parent", text(h.parent)},
                     {"Cluster", text(h.cluster)},
                     {"Name", h.name},
                     {"DisplayName", h.displayName ? *h.displayName : "<nil>"},
                     {"Bindings", text(h.bindings)},
                     {"Type", h.type},
                     {"Description", h.description},
                     {"Status", text(h.status)},
                     {"Tags", text(h.tags.size())},
                     {"Os", h.os},
                     {"Arch", h.arch},
                     {"Options", text(h.options)},
                     {"Credentials", text(credentials)},
                     {"Discovered", text(h.discovered)},
                     {"Hidden", text(h.hidden)},
                     {"IsNameUnique", text(h.isNameUnique)}});
}

}  // namespace

// Returns a listening descriptor that the caller must close, or -1 with an error. Candidates are
// tried in order and the first that can be bound and listened on wins; a descriptor that fails on
// the way is closed before the next try.
core::Result<int> ListenTCP(const std::string& network, const std::string& address) {
  auto fail = [&](const std::string& cause) -> core::Result<int> {
    return {-1, core::Errorf("listen %s %s: %s", network, address, cause)};
  };
  auto [hp, serr] = xnet::SplitHostPort(address);
  if (serr) return fail(serr.text());
  auto [host, portText] = hp;
  int port = 0;
  for (char c : portText) {
    // The range is tested before each multiplication, so port never exceeds 655359 and cannot
    // overflow, however long the text. "700000" is refused at its sixth digit, when port is 70000;
    // "70000" runs out of digits first and is refused by the test after the loop.
    if (c < '0' || c > '9' || port > 65535) return fail("invalid port " + portText);
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return fail("invalid port " + portText);
  // "tcp4" and "tcp6" restrict the family; any other network text allows both.
  const bool want4 = network != "tcp6", want6 = network != "tcp4";

  std::vector<xnet::IP> candidates;
  if (auto ip = xnet::ParseIP(host)) {
    candidates.push_back(*ip);
  } else {
    auto [addrs, lerr] = xnet::LookupHost(host);
    if (lerr) return fail(lerr.text());
    for (const auto& a : addrs) {
      // Lookup results that do not parse as an IP address are skipped.
      if (auto ip = xnet::ParseIP(a)) candidates.push_back(*ip);
    }
  }
  // IPv4 first, as a listener for "localhost" is usually meant to be 127.0.0.1.
  std::stable_partition(candidates.begin(), candidates.end(), [](const xnet::IP& ip) { return ip.To4().has_value(); });
  std::string lastErr = "no suitable address found";
  for (const auto& ip : candidates) {
    const bool v4 = ip.To4().has_value();
    if ((v4 && !want4) || (!v4 && !want6)) continue;
    sockaddr_storage ss;
    // Has to run before the socket call, which reads the family that this fills in.
    socklen_t len = fillAddress(ip, port, ss);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = "socket: " + xnet::ErrnoText(errno);
      continue;
    }
    // SO_REUSEADDR allows binding while old connections on the same port are still in TIME_WAIT.
    // Its result is ignored, as the bind below reports a real conflict.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // The message is built before the close, which may change errno.
      lastErr = "bind: " + xnet::ErrnoText(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, 8) != 0) {
      lastErr = "listen: " + xnet::ErrnoText(errno);
      ::close(fd);
      continue;
    }
    return {fd, {}};
  }
  // Only the last candidate's error is reported; earlier ones are overwritten.
  return fail(lastErr);
}

// Turns any exception into 125, a status that runSelfTest does not itself return, so a crash can
// be told from a failed check.
int selfTest(const config::AppOptions& o) {
  try {
    return runSelfTest(o);
  } catch (...) {
    xnet::CatchPanic();
    return 125;
  }
}

// Finds this machine's host record from its facts and deletes it by id, returning 0 on success and
// 1 on any failure. It needs the network set-up and the API client, which startup() prepares
// before calling it.
int selfDelete(const config::AppOptions& o) {
  detail::startupWrite("starting self delete\n", 6);
  log::SetLevel(o.LogLevel());
  log::Print("self delete found os hostname: ", o.Hostname());
  auto [facts, ferr] = provider::sys::getOsHostInfo(o.Hostname());
  if (ferr) {
    log::Warn("failed to get host info during self delete: ", ferr.text());
    return 1;
  }
  log::Printf("self delete found hostinfo: %s", factsText(facts));
  auto [host, lerr] = lookupOsHost(facts);
  // A lookup can succeed and still find no host. That ends here too, with an empty reason in the
  // log, since host is dereferenced below.
  if (lerr || !host) {
    log::Warn("failed to look up host during self delete: ", lerr ? lerr.text() : std::string());
    return 1;
  }
  log::Printf("osHost: %s", hostText(*host));
  auto [resp, derr] = provider::api::Hosts.Get()->Delete(host->id);
  if (derr) {
    log::Warn("failed to (self) delete host: ", derr.text());
    return 1;
  }
  // Goes to the start-up stream, so it is dropped when that stream was closed for the silent
  // option.
  detail::startupWrite("successfully deleted\n", 6);
  return 0;
}

}  // namespace orv::agent
