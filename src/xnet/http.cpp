#include "xnet/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/format.h"
#include "core/provider.h"
#include "log/log.h"
#include "xnet/ip.h"

namespace orv::xnet {

using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Header

std::string Header::Canonical(std::string_view name) {
  // Gives the map key for a header name: a letter is upper-cased at the start and after each '-',
  // and lower-cased elsewhere, so "content-TYPE" becomes "Content-Type". The accessors below all
  // go through here, which is what makes lookups ignore case. A name with a space or a non-ASCII
  // byte is used as given, so it stays case-sensitive.
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    // This check has its own loop because it must finish before the first letter is changed; a
    // name is either converted whole or not at all.
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(name);  // left as it is
  }
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Returns the first value only. An absent header and one with an empty first value both give an
// empty string; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  auto it = m_.find(Canonical(name));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = m_.find(Canonical(name));
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}

bool Header::Has(std::string_view name) const { return m_.count(Canonical(name)) > 0; }

// Replaces all earlier values of the name, while Add keeps them and appends.
void Header::Set(std::string_view name, std::string value) { m_[Canonical(name)] = {std::move(value)}; }

void Header::Add(std::string_view name, std::string value) { m_[Canonical(name)].push_back(std::move(value)); }

void Header::Del(std::string_view name) { m_.erase(Canonical(name)); }

// ---------------------------------------------------------------------------------------------
// Errors

std::string MethodWord(std::string_view method) {
  // Keeps the first letter and lower-cases the rest: "POST" gives "Post". The loop starts at 1, so
  // an empty method stays empty.
  std::string out(method);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (std::size_t i = 1; i < out.size(); i++) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

namespace {
// Carries a ready-made message together with the error that caused it, so callers can still reach
// the underlying error through Cause() after the method and URL were put in front of the text.
class requestError : public core::ErrorRep {
 public:
  requestError(std::string text, core::Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  const core::Error* Cause() const override { return &cause_; }

 private:
  std::string text_;
  core::Error cause_;
};

// Lower-cases the first letter of a message unless it starts an acronym ("SSL ...").
std::string lowerFirst(std::string s) {
  // The second letter decides: "Could not connect" becomes "could not connect", while "SSL connect
  // error" is left alone. A one-letter text is left alone too.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) && !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}
}  // namespace

// Puts the method and URL in front of the cause's text. User information is stripped from the URL
// first so that passwords don't end up in error messages or logs.
core::Error RequestError(std::string_view method, std::string_view url, const core::Error& cause) {
  return core::Error::Make<requestError>(core::Sprintf("%s %q: %s", MethodWord(method), StripUserinfo(url), cause), cause);
}

// ---------------------------------------------------------------------------------------------
// Transport

namespace {

// libcurl's global set-up must run before its handles are created. The share constructor calls
// this, so having a Transport implies that it has run; later calls do nothing.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Knows both spellings of the SOCKS5 scheme because curlProxyString asks after rewriting "socks5"
// to "socks5h", while RoundTrip asks with the scheme as configured. Unknown schemes get 80.
std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") return "1080";
  return "80";
}

// Everything but unreserved characters percent-encoded (for user information in a proxy URL).
std::string escapeUserinfo(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // The unsigned value keeps the shift and mask below within 0 to 15. '@' is 0x40, so it is
    // written as "%40" and can't be taken for the end of the user information.
    auto uc = static_cast<unsigned char>(c);
    if (std::isalnum(uc) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[uc >> 4];
      out += hex[uc & 15];
    }
  }
  return out;
}

// An IPv6 address contains colons and needs brackets, or its last group would read as the port:
// "::1" becomes "[::1]".
std::string bracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The proxy URL as libcurl takes it, with an explicit port.
std::string curlProxyString(const URL& p) {
  std::string scheme = p.scheme.empty() ? "http" : p.scheme;
  if (scheme == "socks5" || scheme == "socks") scheme = "socks5h";  // the proxy resolves names
  std::string out = scheme + "://";
  if (p.user) {
    out += escapeUserinfo(*p.user);
    if (p.password) out += ":" + escapeUserinfo(*p.password);
    out += "@";
  }
  std::string port = p.Port();
  out += bracketHost(p.Hostname()) + ":" + (port.empty() ? defaultPort(scheme) : port);
  return out;
}

// Owns a libcurl string list. The list must stay alive until the transfer that uses it has ended,
// because libcurl keeps only the pointer.
struct curlSlist {
  curl_slist* l = nullptr;
  ~curlSlist() {
    if (l) curl_slist_free_all(l);
  }
  void add(const std::string& s) {
    // On failure curl_slist_append returns null and leaves the old list as it was. Assigning only
    // a non-null result keeps that list owned here, so the destructor can still free it.
    if (auto* n = curl_slist_append(l, s.c_str())) l = n;
  }
};

// State of one exchange, reached from libcurl's callbacks.
struct exchange {
  // Borrowed pointers: the configuration and the request must outlive the transfer, which holds
  // because RoundTrip performs it before returning.
  const TransportConfig* cfg = nullptr;
  const Request* req = nullptr;
  CURL* easy = nullptr;

  // dialing
  bool byName = false;      // dial dialTarget through cfg->dialer
  std::string dialTarget;   // host:port
  // Failure of the latest dial attempt, kept because libcurl would only report that it could not
  // connect.
  core::Error dialErr;

  // answer
  Response resp;
  bool statusSeen = false;
  bool headersDone = false;
  bool tooLarge = false;
  core::Error writerErr;
  core::Error readerErr;    // of req->bodyReader
  bool streamDone = false;  // req->bodyReader has given its last byte

  // timing
  std::optional<steady::time_point> deadline;
  steady::time_point startedAt;                    // the exchange began (name resolution first)
  bool dialStarted = false;                        // a connection is being opened
  std::optional<steady::time_point> connectedAt;   // a new TCP connection is up (TLS may follow)
  bool tlsTimeout = false;
  bool resolveTimeout = false;
  std::string host;                                // of the URL (or proxy) being resolved
  std::optional<steady::time_point> connReadyAt;  // connection established or reused
  std::optional<steady::time_point> sentAt;       // request fully written
  curl_off_t bodySize = 0;
  bool headerTimeout = false;
  bool cancelled = false;
  steady::time_point cancelStart;
  std::uint64_t abortGen = 0;  // the abort generation the exchange started in
  bool aborted = false;
  std::string requestURI;

  // A 3xx without a Location, such as a usual 304, does not count, so its body still goes to the
  // body writer.
  bool isRedirect() const { return resp.StatusCode / 100 == 3 && resp.Header.Has("Location"); }
};

curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
  auto* x = static_cast<exchange*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  x->dialStarted = true;
  core::Result<ConnPtr> r;
  if (x->byName) {
    r = x->cfg->dialer->Dial("tcp", x->dialTarget);
  } else if (x->cfg->dial) {
    r = x->cfg->dial(SockaddrText(&addr->addr));
  } else {
    r = Dial(nullptr, "tcp", SockaddrText(&addr->addr), x->cfg->dialTimeout, core::Duration::zero());
  }
  if (r.second) {
    x->dialErr = r.second;
    return CURL_SOCKET_BAD;
  }
  x->dialErr = {};
  x->connectedAt = steady::now();
  return r.first->Release();
}

// Tells libcurl to skip its own connect(), as onOpenSocket returns sockets that are connected.
int onSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int onPrereq(void* p, char*, char*, int, int) {
  auto* x = static_cast<exchange*>(p);
  // libcurl calls this once the connection is ready, fresh or reused, and just before it sends the
  // request. The wait for response headers is therefore not charged for dialing or the TLS
  // handshake.
  x->connReadyAt = steady::now();
  return CURL_PREREQFUNC_OK;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::size_t onHeader(char* b, std::size_t size, std::size_t n, void* p) {
  // Receives one header line per call. For "HTTP/1.1 200 OK" the status text is "200 OK" and the
  // code 200; a blank line ends the block; other lines are split at the first colon, so values may
  // contain colons themselves.
  auto* x = static_cast<exchange*>(p);
  std::string_view line(b, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer's headers are forgotten.
    x->resp = Response{};
    x->statusSeen = true;
    x->headersDone = false;
    auto sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    x->resp.Status = std::string(status);
    int code = 0;
    // Reads at most three leading digits, so the code can't overflow. A status text that doesn't
    // begin with a digit gives 0.
    for (std::size_t i = 0; i < status.size() && i < 3 && std::isdigit(static_cast<unsigned char>(status[i])); i++) {
      code = code * 10 + (status[i] - '0');
    }
    x->resp.StatusCode = code;
  } else if (line.empty()) {
    // The blank line after an interim answer such as 100 doesn't count; the final status line is
    // still to come.
    if (x->resp.StatusCode >= 200) x->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    x->resp.Header.Add(trimSpace(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  }
  // Anything other than the full length would make libcurl abort the transfer.
  return size * n;
}

std::size_t onBody(char* b, std::size_t size, std::size_t n, void* p) {
  // Streams the body to the request's writer if it has one, otherwise collects it in the response.
  // Returning 0 for a non-empty chunk makes libcurl fail the transfer; writerErr or tooLarge then
  // tells RoundTrip the real reason.
  auto* x = static_cast<exchange*>(p);
  std::size_t len = size * n;
  if (x->req->bodyWriter) {
    if (x->isRedirect()) return len;  // a redirect's own body is not the answer
    if (auto err = x->req->bodyWriter(x->resp.StatusCode, std::string_view(b, len))) {
      x->writerErr = err;
      return 0;
    }
    return len;
  }
  // Tested before appending, so the stored body never exceeds the limit. With a limit of 10 and 8
  // bytes stored, a chunk of 2 is taken and a chunk of 3 stops the transfer, leaving the 8 bytes.
  if (x->resp.Body.size() + len > x->req->maxBodyBytes) {
    x->tooLarge = true;
    return 0;
  }
  x->resp.Body.append(b, len);
  return len;
}

std::size_t onRead(char* b, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<exchange*>(p);
  auto [got, err] = x->req->bodyReader(b, size * n);
  if (err) {
    x->readerErr = err;
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) x->streamDone = true;
  return got;
}

// Requests are aborted in generations: AbortRequests ends every exchange of the generation before.
std::atomic<std::uint64_t> abortGeneration{0};

const core::Error errAborted = core::Error::Fixed("request aborted: the agent is stopping");

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<exchange*>(p);
  if (abortGeneration.load() != x->abortGen) {
    x->aborted = true;
    return 1;
  }
  auto now = steady::now();
  if (x->deadline && now >= *x->deadline) {
    log::Warnf("Cancelling request with uri %q", x->requestURI);
    x->cancelled = true;
    x->cancelStart = now;
    return 1;
  }
  // Name resolution is part of dialing: it gets no more than the dial time-out.
  const auto dialLimit = x->cfg->dialTimeout;
  if (dialLimit > core::Duration::zero() && !x->dialStarted && !x->connReadyAt && now - x->startedAt >= dialLimit) {
    x->resolveTimeout = true;
    return 1;
  }
  // The TLS handshake (and a proxy's tunnel before it) has a limit of its own, after the connect.
  const auto tlsLimit = x->cfg->tlsHandshakeTimeout;
  if (tlsLimit > core::Duration::zero() && x->connectedAt && !x->connReadyAt && now - *x->connectedAt >= tlsLimit) {
    x->tlsTimeout = true;
    return 1;
  }
  auto limit = x->cfg->responseHeaderTimeout;
  const bool sent = x->req->bodyReader ? x->streamDone : ulnow >= x->bodySize;
  if (limit > core::Duration::zero() && !x->headersDone && !x->statusSeen && x->connReadyAt && sent) {
    if (!x->sentAt) x->sentAt = now;
    if (now - *x->sentAt >= limit) {
      x->headerTimeout = true;
      return 1;
    }
  }
  return 0;
}

// Connections kept open for later requests: up to kIdleHandles idle request handles, each with
// up to kConnectionsPerHandle connections (the API host and the download host, say).
constexpr std::size_t kIdleHandles = 5;
constexpr long kConnectionsPerHandle = 2;

long millis(core::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// What the requests of one transport share. libcurl cannot share a connection cache between
// threads safely, so connections stay with request handles instead: a request takes an idle
// handle (the one used last, whose connection is the most likely to be alive), is the only user of
// it while it runs, and gives it back with its connections kept open. Requests made one after
// another (a poll, then a check-in) therefore go over one connection. The share holds what may be
// shared across threads: TLS sessions (a new connection resumes an earlier session) and the
// name cache.
struct Transport::share {
  CURLSH* sh = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own lock number.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  struct idleHandle {
    CURL* e;
    steady::time_point since;
  };
  std::mutex mu;
  std::vector<idleHandle> idle;  // the most recently used last

  share() {
    globalInit();
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~share() {
    // Handles go first: a share still in use by one cannot be cleaned up.
    for (auto& h : idle) curl_easy_cleanup(h.e);
    if (sh) curl_share_cleanup(sh);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<share*>(p)->locks[static_cast<std::size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<share*>(p)->locks[static_cast<std::size_t>(d)].unlock();
  }

  // A handle no other request uses, idle ones first. Handles left idle longer than maxIdle are
  // closed on the way: their connections are too old to be reused.
  CURL* take(core::Duration maxIdle) {
    std::vector<CURL*> stale;
    CURL* e = nullptr;
    {
      std::lock_guard<std::mutex> l(mu);
      auto now = steady::now();
      std::erase_if(idle, [&](const idleHandle& h) {
        if (now - h.since <= maxIdle) return false;
        stale.push_back(h.e);
        return true;
      });
      if (!idle.empty()) {
        e = idle.back().e;
        idle.pop_back();
      }
    }
    for (CURL* s : stale) curl_easy_cleanup(s);
    return e ? e : curl_easy_init();
  }

  // Back after a request: its options (and pointers into the finished request) are dropped, its
  // connections stay open for the next request, unless enough handles are idle already.
  void give(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard<std::mutex> l(mu);
      if (idle.size() < kIdleHandles) {
        idle.push_back({e, steady::now()});
        return;
      }
    }
    curl_easy_cleanup(e);
  }
};

Transport::Transport(TransportConfig cfg) : cfg_(std::move(cfg)), share_(std::make_unique<share>()) {}

Transport::~Transport() = default;

ResponseResult Transport::RoundTrip(const Request& req, std::optional<steady::time_point> deadline) {
  auto [u, perr] = ParseURL(req.url);
  if (perr) return {std::nullopt, perr};
  if (u.scheme != "http" && u.scheme != "https") {
    return {std::nullopt, core::Errorf("unsupported protocol scheme %q", u.scheme)};
  }
  if (u.host.empty()) return {std::nullopt, core::Error::New("http: no Host in request URL")};
  // A line break in a header would start a header of its own (or the body) on the wire.
  for (const auto& [name, values] : req.header.All()) {
    if (name.empty() || name.find_first_of(":\r\n\0 ", 0, 5) != std::string::npos) {
      return {std::nullopt, core::Errorf("net/http: invalid header field name %q", name)};
    }
    for (const auto& v : values) {
      if (v.find_first_of("\r\n\0", 0, 3) != std::string::npos) {
        return {std::nullopt, core::Errorf("net/http: invalid header field value for %q", name)};
      }
    }
  }

  exchange x;
  x.abortGen = abortGeneration.load();
  // A handle taken from the share for this request, given back at the end.
  struct easyHandle {
    share& sh;
    CURL* e;
    ~easyHandle() {
      if (e) sh.give(e);
    }
  } h{*share_, share_->take(cfg_.idleConnTimeout)};
  if (!h.e) return {std::nullopt, core::Error::New("cannot create a request handle")};
  CURL* e = h.e;
  x.cfg = &cfg_;
  x.req = &req;
  x.easy = e;
  x.deadline = deadline;
  {
    // The request URI as it was written: path and query.
    auto rest = std::string_view(req.url);
    auto schemeEnd = rest.find("://");
    if (schemeEnd != std::string_view::npos) {
      rest.remove_prefix(schemeEnd + 3);
      auto slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      auto hash = rest.find('#');
      if (hash != std::string_view::npos) rest = rest.substr(0, hash);
      x.requestURI = std::string(rest);
    }
  }

  std::optional<URL> proxy;
  if (cfg_.proxy) proxy = cfg_.proxy(u);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curlSlist headers, resolve;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long>(1, millis(cfg_.idleConnTimeout) / 1000)));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);

  // Proxy: always explicit, so libcurl never reads the proxy variables of the environment.
  std::string proxyString = proxy ? curlProxyString(*proxy) : std::string();
  curl_easy_setopt(e, CURLOPT_PROXY, proxyString.c_str());

  // Every connection goes through our dialing.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSockopt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &x);
  if (cfg_.dialer) {
    // Dial by name: the dialer (a SOCKS proxy) resolves the name, libcurl must not. Its own lookup
    // is answered with a placeholder address that is never connected to.
    std::string host = proxy ? proxy->Hostname() : u.Hostname();
    std::string port = proxy ? proxy->Port() : u.Port();
    if (port.empty()) port = proxy ? defaultPort(proxy->scheme) : defaultPort(u.scheme);
    x.byName = true;
    x.dialTarget = JoinHostPort(host, port);
    if (!ParseIP(host)) resolve.add(core::Sprintf("%s:%s:192.0.2.1", host, port));
    if (resolve.l) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.l);
  }
  if (cfg_.dialTimeout > core::Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(cfg_.dialTimeout + cfg_.tlsHandshakeTimeout));
  }

  // TLS.
  curl_blob roots{};
  if (cfg_.skipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (cfg_.rootsPEM) {
    roots.data = const_cast<char*>(cfg_.rootsPEM->data());
    roots.len = cfg_.rootsPEM->size();
    roots.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }

  // Method and body.
  const std::string& m = req.method;
  bool bodyMethod = m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  const bool streamed = m != "HEAD" && !req.body && req.bodyReader;
  if (streamed) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
  } else if (m != "HEAD" && (req.body || bodyMethod)) {
    static const char empty[] = "";
    const char* data = req.body ? req.body->data() : empty;
    x.bodySize = req.body ? static_cast<curl_off_t>(req.body->size()) : 0;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, x.bodySize);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
  }

  // Headers: ours exactly; libcurl's defaults (Accept, Expect) removed.
  bool ownEncoding = req.header.Has("Accept-Encoding");
  for (const auto& [name, values] : req.header.All()) {
    for (const auto& v : values) headers.add(v.empty() ? name + ";" : name + ": " + v);
  }
  if (streamed) headers.add("Transfer-Encoding: chunked");
  if (!req.header.Has("Accept")) headers.add("Accept:");
  headers.add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.l);
  if (ownEncoding) {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  if (deadline) {
    // A backstop only: the progress callback cancels first and logs it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - steady::now()).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 0) + 2000));
  }

  // An aborted transfer does not wait for a name lookup still running in libcurl's resolver thread.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  x.host = proxy ? proxy->Hostname() : u.Hostname();
  x.startedAt = steady::now();
  CURLcode rc = curl_easy_perform(e);

  core::Error err;
  if (rc != CURLE_OK) {
    if (x.aborted) {
      err = errAborted;
    } else if (x.cancelled) {
      log::Warnf("Request with uri %q successfully cancelled after %v", x.requestURI,
                 std::chrono::duration_cast<core::Duration>(steady::now() - x.cancelStart));
      err = core::Error::New(x.headersDone ? "net/http: request canceled (Client.Timeout exceeded while reading body)"
                                           : "net/http: request canceled (Client.Timeout exceeded while awaiting headers)");
    } else if (x.headerTimeout) {
      err = core::Error::New("net/http: timeout awaiting response headers");
    } else if (x.tlsTimeout) {
      err = core::Error::New("net/http: TLS handshake timeout");
    } else if (x.resolveTimeout) {
      err = core::Errorf("dial tcp: lookup %s: %s", x.host, ErrTimeout);
    } else if (x.tooLarge) {
      err = core::Errorf("http: response body larger than %d bytes", req.maxBodyBytes);
    } else if (x.writerErr) {
      err = x.writerErr;
    } else if (x.readerErr) {
      err = x.readerErr;
    } else if (x.dialErr && !x.statusSeen) {
      err = x.dialErr;
    } else {
      err = core::Error::New(lowerFirst(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    }
    if (!x.headersDone) return {std::nullopt, err};
  }
  if (!x.statusSeen) return {std::nullopt, err ? err : core::Error::New("malformed HTTP response")};

  // Length of the body as the caller sees it.
  Response& r = x.resp;
  if (m == "HEAD") {
    std::string cl = r.Header.Get("Content-Length");
    r.ContentLength = cl.empty() ? -1 : std::strtoll(cl.c_str(), nullptr, 10);
  } else if (r.StatusCode / 100 == 1 || r.StatusCode == 204 || r.StatusCode == 304) {
    r.ContentLength = 0;
  } else {
    std::string cl = r.Header.Get("Content-Length");
    r.ContentLength = cl.empty() ? -1 : std::strtoll(cl.c_str(), nullptr, 10);
    std::string enc = r.Header.Get("Content-Encoding");
    for (auto& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!ownEncoding && enc == "gzip") {
      // Decoded on the way in: the length and encoding of the wire no longer apply.
      r.Header.Del("Content-Encoding");
      r.Header.Del("Content-Length");
      r.ContentLength = -1;
    }
  }
  return {std::move(x.resp), err};
}

// ---------------------------------------------------------------------------------------------
// HttpClient

ResponseResult HttpClient::Do(Request req) const {
  std::optional<steady::time_point> deadline;
  if (timeout > core::Duration::zero()) deadline = steady::now() + timeout;
  auto t = transport ? transport : DefaultTransport();
  const std::string firstMethod = req.method;
  for (int hops = 0;; hops++) {
    auto [resp, err] = t->RoundTrip(req, deadline);
    if (err) return {std::move(resp), RequestError(firstMethod, req.url, err)};
    if (!resp || resp->StatusCode / 100 != 3) return {std::move(resp), {}};
    std::string loc = resp->Header.Get("Location");
    if (loc.empty()) return {std::move(resp), {}};

    // Resolve the location against the request URL.
    CURLU* h = curl_url();
    std::string next;
    if (h && curl_url_set(h, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(h, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK) {
      char* s = nullptr;
      if (curl_url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
        next = s;
        curl_free(s);
      }
    }
    if (h) curl_url_cleanup(h);
    if (next.empty()) {
      return {std::move(resp), RequestError(firstMethod, req.url, core::Errorf("failed to parse Location header %q", loc))};
    }

    Request nreq = req;
    nreq.url = next;
    int code = resp->StatusCode;
    if (code == 301 || code == 302 || code == 303) {
      if (req.method != "GET" && req.method != "HEAD") nreq.method = "GET";
      nreq.body.reset();
      nreq.bodyReader = nullptr;
      nreq.header.Del("Content-Type");
      nreq.header.Del("Content-Encoding");
      nreq.header.Del("Content-Length");
    }
    // Credentials are not handed to another host.
    auto [cur, e1] = ParseURL(req.url);
    auto [nu, e2] = ParseURL(next);
    if (e1 || e2 || cur.Hostname() != nu.Hostname()) {
      nreq.header.Del("Authorization");
      nreq.header.Del("Cookie");
      nreq.header.Del("Www-Authenticate");
    }

    core::Error refuse;
    if (nreq.bodyReader && !nreq.body) {
      // The streamed body is gone: it cannot be sent a second time.
      refuse = core::Error::New("a streamed request body cannot follow a redirect");
    } else if (checkRedirect) {
      refuse = checkRedirect(nreq, hops + 1);
    } else if (hops + 1 >= 10) {
      refuse = core::Error::New("stopped after 10 redirects");
    }
    if (refuse) return {std::move(resp), RequestError(firstMethod, loc, refuse)};
    req = std::move(nreq);
  }
}

// ---------------------------------------------------------------------------------------------
// Environment proxy rule

namespace {

// A parsed list of hosts to reach without a proxy. Entries are sorted once into networks, single
// addresses and domains, and useProxy then tests a host against each group.
struct noProxyRule {
  bool all = false;
  struct ipMatch {
    IP ip;
    std::string port;
  };
  struct domainMatch {
    std::string host;  // with a leading "."
    std::string port;
    bool matchHost = false;
  };
  std::vector<IPNet> nets;
  std::vector<ipMatch> ips;
  std::vector<domainMatch> domains;

  explicit noProxyRule(const std::string& text) {
    std::string_view rest = text;
    while (true) {
      auto comma = rest.find(',');
      std::string p(trimSpace(rest.substr(0, comma)));
      for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!p.empty()) add(p);
      // A "*" already covers every host, so the entries after it are not read.
      if (all || comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  // Tries the forms from the most specific: "*", a network, then an optional port split off, then
  // an address, and finally a domain. A bare IPv6 address fails the port split because of its
  // colons and reaches ParseIP whole.
  void add(const std::string& p) {
    if (p == "*") {
      all = true;
      return;
    }
    if (auto n = ParseCIDR(p)) {
      nets.push_back(*n);
      return;
    }
    std::string host = p, port;
    if (auto [hp, err] = SplitHostPort(p); !err) {
      if (hp.first.empty()) return;
      host = hp.first;
      port = hp.second;
    }
    if (auto ip = ParseIP(host)) {
      ips.push_back({*ip, port});
      return;
    }
    if (host.empty()) return;
    // "*.example.com" becomes ".example.com", which covers subdomains only.
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    bool matchHost = false;
    // Without a leading dot the entry covers the domain itself too: "example.com" is stored as
    // ".example.com" with matchHost set, and matches both "example.com" and "a.example.com".
    if (host[0] != '.') {
      matchHost = true;
      host = "." + host;
    }
    domains.push_back({host, port, matchHost});
  }

  // True means the proxy is to be used. "localhost" and loopback addresses go direct whatever the
  // list says. Names are not resolved here, so network and address entries apply only when the URL
  // holds an address literal.
  bool useProxy(const std::string& hostIn, const std::string& port) const {
    if (hostIn == "localhost") return false;
    auto ip = ParseIP(hostIn);
    if (ip && ip->IsLoopback()) return false;
    if (all) return false;
    std::string host(trimSpace(hostIn));
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ip) {
      for (const auto& n : nets) {
        if (n.Contains(*ip)) return false;
      }
      for (const auto& m : ips) {
        if (m.ip.Equal(*ip) && (m.port.empty() || m.port == port)) return false;
      }
    }
    for (const auto& d : domains) {
      // Compares the end of the host with the dotted form. The dot makes the match fall on a label
      // boundary: ".example.com" fits "a.example.com" but not "badexample.com".
      bool suffix = host.size() >= d.host.size() && host.compare(host.size() - d.host.size(), d.host.size(), d.host) == 0;
      if (suffix || (d.matchHost && host == d.host.substr(1))) {
        // An entry without a port covers all ports; a different port doesn't end the search, as a
        // later entry may still match.
        if (d.port.empty() || d.port == port) return false;
      }
    }
    return true;
  }
};

std::optional<URL> parseProxyValue(const std::string& v) {
  if (v.empty()) return std::nullopt;
  auto [u, err] = ParseURL(v);
  if (err || u.scheme.empty() || u.host.empty() ||
      (u.scheme != "http" && u.scheme != "https" && u.scheme != "socks5" && u.scheme != "socks5h")) {
    // Without a scheme the value is a host[:port] of an HTTP proxy.
    auto [u2, err2] = ParseURL("http://" + v);
    if (err2) return std::nullopt;
    return u2;
  }
  return u;
}

}  // namespace

ProxyFunc ProxyFromEnvironment(const std::function<std::string(const std::string&)>& getenv) {
  // The first name wins unless it is unset or empty.
  auto first = [&](const char* a, const char* b) {
    std::string v = getenv(a);
    return v.empty() ? getenv(b) : v;
  };
  // The variables are read here, once; the returned function works on these copies and doesn't
  // notice later changes to the environment.
  auto httpProxy = parseProxyValue(first("HTTP_PROXY", "http_proxy"));
  auto httpsProxy = parseProxyValue(first("HTTPS_PROXY", "https_proxy"));
  // Shared, so that copies of the returned function use one parsed list.
  auto rule = std::make_shared<noProxyRule>(first("NO_PROXY", "no_proxy"));
  return [httpProxy, httpsProxy, rule](const URL& u) -> std::optional<URL> {
    const auto& p = u.scheme == "https" ? httpsProxy : httpProxy;
    if (!p) return std::nullopt;
    std::string port = u.Port();
    if (port.empty()) port = defaultPort(u.scheme);
    if (!rule->useProxy(u.Hostname(), port)) return std::nullopt;
    return p;
  };
}

// ---------------------------------------------------------------------------------------------
// Process-wide transport and client

namespace {

std::string realGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // std::getenv returns null for an unset variable, which must not reach std::string.
  return v ? v : "";
}

std::shared_ptr<Transport> platformTransport() {
  TransportConfig cfg;
  cfg.proxy = ProxyFromEnvironment(realGetenv);
  cfg.idleConnTimeout = std::chrono::seconds(90);
  cfg.tlsHandshakeTimeout = std::chrono::seconds(10);
  cfg.responseHeaderTimeout = core::Duration::zero();
  return std::make_shared<Transport>(std::move(cfg));
}

std::mutex defaultsMu;
std::shared_ptr<Transport>& transportRef() {
  static std::shared_ptr<Transport> t;
  return t;
}
std::shared_ptr<Transport>& localTransportRef() {
  static std::shared_ptr<Transport> t;
  return t;
}
std::shared_ptr<const HttpClient>& clientRef() {
  static std::shared_ptr<const HttpClient> c;
  return c;
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard<std::mutex> l(defaultsMu);
  if (!transportRef()) transportRef() = platformTransport();
  // Returns a shared copy, so a transport replaced later stays alive until the requests using it
  // have finished.
  return transportRef();
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard<std::mutex> l(defaultsMu);
  // Setting null makes the next DefaultTransport build a new platform transport, which reads the
  // proxy variables again.
  transportRef() = std::move(t);
}

std::shared_ptr<Transport> LocalTransport() {
  std::lock_guard<std::mutex> l(defaultsMu);
  if (!localTransportRef()) {
    TransportConfig cfg = transportRef() ? transportRef()->Config() : TransportConfig{};
    cfg.proxy = nullptr;
    cfg.dialer = nullptr;
    localTransportRef() = std::make_shared<Transport>(std::move(cfg));
  }
  return localTransportRef();
}

void SetLocalTransport(std::shared_ptr<Transport> t) {
  std::lock_guard<std::mutex> l(defaultsMu);
  localTransportRef() = std::move(t);
}

std::shared_ptr<const HttpClient> DefaultClient() {
  std::lock_guard<std::mutex> l(defaultsMu);
  // A client without a transport of its own asks for DefaultTransport on each Do, so replacing the
  // default transport also affects clients handed out earlier.
  if (!clientRef()) clientRef() = std::make_shared<const HttpClient>();
  return clientRef();
}

void SetDefaultClient(std::shared_ptr<const HttpClient> c) {
  std::lock_guard<std::mutex> l(defaultsMu);
  clientRef() = std::move(c);
}

void AbortRequests() { abortGeneration.fetch_add(1); }

bool IsAborted(const core::Error& err) { return core::Is(err, errAborted); }

}  // namespace orv::xnet
