#include "xnet/xnet.h"

#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "core/format.h"
#include "core/panic.h"
#include "core/tasks.h"
#include "log/log.h"
#include "xnet/proxy/proxy.h"

namespace orv::xnet {

// Defined in the source generated at build time from the public root certificates.
extern const char kBuiltinRootsPEM[];
extern const std::size_t kBuiltinRootsPEMSize;

core::Var<core::Duration> ReadWriteTimeout{core::Duration::zero()};
core::Var<std::string_view> BuiltinRoots{std::string_view(kBuiltinRootsPEM, kBuiltinRootsPEMSize)};
core::Var<core::Duration> PanicWatchdogDelay{std::chrono::seconds(5)};

core::Result<ConnPtr> timeoutCapableDialer::Dial(std::string_view network, std::string_view address) {
  return xnet::Dial(nullptr, network, address, dialTimeout_, ReadWriteTimeout.Get());
}

// ---------------------------------------------------------------------------------------------
// Built-in roots

int CountPEMCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    n++;
  }
  BIO_free(bio);
  return n;
}

std::shared_ptr<const std::string> LoadBuiltinRoots() {
  static std::mutex mu;
  static bool done = false;
  static std::shared_ptr<const std::string> pool;
  std::lock_guard<std::mutex> l(mu);
  std::string_view pem = BuiltinRoots.Get();
  // Compared by content: a replaced text may reuse the storage of an earlier one.
  if (done && *pool == pem) return pool;
  if (CountPEMCertificates(pem) == 0) log::Fatal("invalid PEM");
  pool = std::make_shared<const std::string>(pem);
  done = true;
  return pool;
}

// ---------------------------------------------------------------------------------------------
// NetSetup

core::Error NetSetup(std::string_view proxyURI, bool overrideOsCerts, bool skipCerts) {
  Settings s;
  s.proxyURI = std::string(proxyURI);
  s.overrideOsCerts = overrideOsCerts;
  s.skipCerts = skipCerts;
  return NetSetup(s);
}

core::Error NetSetup(const Settings& s) {
  TransportConfig cfg;
  cfg.dialTimeout = s.dialTimeout;
  cfg.tlsHandshakeTimeout = s.tlsHandshakeTimeout;
  cfg.responseHeaderTimeout = s.responseHeaderTimeout;
  cfg.idleConnTimeout = s.idleConnTimeout;
  cfg.skipVerify = s.skipCerts;
  cfg.dial = [d = s.dialTimeout](const std::string& address) {
    return Dial(nullptr, "tcp", address, d, ReadWriteTimeout.Get());
  };

  auto direct = std::make_shared<timeoutCapableDialer>(s.dialTimeout);
  proxy::Direct.Set(direct);

  if (s.proxyURI.empty()) {
    // No proxy: every request goes direct.
  } else if (s.proxyURI == "auto") {
    auto d = proxy::FromEnvironment();
    if (d == proxy::Direct.Get()) {
      cfg.proxy = ProxyFromEnvironment([](const std::string& name) { return proxy::Getenv(name); });
    } else {
      cfg.dialer = d;
    }
  } else {
    auto [u, err] = ParseURL(s.proxyURI);
    if (err) return err;
    if (u.scheme == "http" || u.scheme == "https") {
      cfg.proxy = [proxyURL = u](const URL& req) -> std::optional<URL> {
        // Link-local destinations (a cloud metadata service) are never proxied.
        if (req.host.rfind("169.254.", 0) == 0) return std::nullopt;
        return proxyURL;
      };
    } else if (u.scheme == "socks" || u.scheme == "socks5") {
      auto [d, ferr] = proxy::FromURL(u, direct);
      if (ferr) return ferr;
      cfg.dialer = d;
    } else {
      return core::Error::New("unknown scheme " + u.scheme);
    }
  }

  if (s.overrideOsCerts) cfg.rootsPEM = *LoadBuiltinRoots();
  TransportConfig local = cfg;
  local.proxy = nullptr;
  local.dialer = nullptr;
  SetDefaultTransport(std::make_shared<Transport>(std::move(cfg)));
  SetLocalTransport(std::make_shared<Transport>(std::move(local)));

  auto client = std::make_shared<HttpClient>();
  client->timeout = s.clientTimeout;
  SetDefaultClient(std::move(client));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Bind strings

namespace {

std::optional<int> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<int>(v);
}

std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

std::optional<std::pair<IP, int>> getIPandPort(std::string_view text, bool allowAny) {
  if (!(text.size() >= 4 || (allowAny && text.size() == 3))) return std::nullopt;
  if (text[0] == '[') {
    auto pieces = splitAll(text.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() <= 1) return std::nullopt;
    auto port = parsePort(pieces[1]);
    if (!port) return std::nullopt;
    auto ip = GetIP(pieces[0]);
    if (!ip) return std::nullopt;
    return std::make_pair(*ip, *port);
  }
  auto parts = splitAll(text, ":");
  if (parts.size() == 2) {
    if (parts[0].size() >= 7 && !parts[1].empty()) {
      auto port = parsePort(parts[1]);
      auto ip = GetIP(parts[0]);
      if (!port || !ip) return std::nullopt;
      return std::make_pair(*ip, *port);
    }
    if (allowAny && parts[0] == "0") {
      if (auto port = parsePort(parts[1])) {
        IP any;
        any.len = 16;
        return std::make_pair(any, *port);
      }
    }
    return std::nullopt;
  }
  if (parts.size() > 2) {
    auto last = text.rfind(':');
    auto port = parsePort(text.substr(last + 1));
    auto ip = GetIP(text.substr(0, last));
    if (!port || !ip) return std::nullopt;
    return std::make_pair(*ip, *port);
  }
  return std::nullopt;
}

core::Result<std::vector<std::string>> realLookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return {{}, core::Errorf("lookup %s: %s", host, gai_strerror(rc))};
  std::vector<std::string> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string a = buf;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(res);
  return {out, {}};
}

}  // namespace

core::Var<std::function<core::Result<std::vector<std::string>>(const std::string&)>> LookupHost{realLookupHost};

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() <= 1) return std::nullopt;
  if (text[0] == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  if (auto v4 = ip->To4()) return v4;
  return ip;
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::pair<std::string, int> GetIPandPortStr(std::string_view text) {
  auto r = getIPandPort(text, false);
  if (!r) return {"", 0};
  return {r->first.String(), r->second};
}

std::string GetBindStr(std::string_view text) {
  auto r = getIPandPort(text, true);
  if (!r) return "";
  if (r->first.len == 4) return core::Sprintf("%s:%d", r->first.String(), r->second);
  return core::Sprintf("[%s]:%d", r->first.String(), r->second);
}

std::pair<std::string, int> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {"", 0};
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  if (auto b = GetBindStr(text); !b.empty()) return {b};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  auto [addrs, err] = LookupHost(host);
  if (err) return {};
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    auto ip = ParseIP(a);
    if (!ip) continue;
    if (auto v4 = ip->To4()) {
      out.push_back(core::Sprintf("%s:%d", v4->String(), port));
    } else {
      out.push_back(core::Sprintf("[%s]:%d", ip->String(), port));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// CatchPanic

namespace {

// Writes the line through the logger's sink with its usual prefix, whatever the level's extras.
void fatalLine(const std::string& msg) {
  if (log::GetLevel() == log::DISABLED) return;
  if (!log::GetSink()) return;
  log::StdLine(core::Sprintf("[%s] pid[%d] %s", "FATAL", static_cast<int>(getpid()), msg));
}

}  // namespace

namespace {
// A task of a TaskGroup that throws ends the process with the same report as the main routine.
const bool taskPanicInstalled = [] {
  core::TaskPanic() = [] { CatchPanic(); };
  return true;
}();
}  // namespace

void CatchPanic() {
  auto ex = std::current_exception();
  if (!ex) return;
  // The watchdog is a real-time timer signal, not a thread: the process must end even when
  // logging hangs or a test clock is in use, and nothing may be left running behind it.
  struct sigaction sa {};
  sa.sa_handler = [](int) { std::_Exit(125); };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(PanicWatchdogDelay.Get()).count();
  itimerval when{};
  when.it_value.tv_sec = static_cast<time_t>(us / 1000000);
  when.it_value.tv_usec = static_cast<suseconds_t>(std::max<std::int64_t>(us % 1000000, us <= 0 ? 1 : 0));
  ::setitimer(ITIMER_REAL, &when, nullptr);
  fatalLine("PANIC: " + core::DescribeException(ex) + " " + core::StackTrace() + "\n");
  std::_Exit(125);
}

}  // namespace orv::xnet
