// The HTTP side of the service: server set-up, request bodies, faults, the request log.
#include <dirent.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/format.h"
#include "core/ts/ts.h"
#include "service.h"
#include "tls.h"

namespace orv::localservice {

namespace {

// The library reads a body only for methods that usually carry one, and decompresses it without
// a bound. Before routing, a GET with a body is therefore handed over as a POST and the content
// encoding is moved aside; these headers keep the originals.
constexpr const char* kMethodHeader = "X-Localservice-Method";
constexpr const char* kEncodingHeader = "X-Localservice-Content-Encoding";

// What the handler learnt about the request it served, for the log line written after the answer
// went out (on the same thread).
struct callState {
  // Tells which request the state belongs to. It is compared and not followed, so that handle and
  // logRequest do not take over what an earlier request left on this thread.
  const httplib::Request* req = nullptr;
  // The decoded body, cut a little above the logging limit; if decoding failed, the bytes as they
  // came.
  std::string body;
  // Bytes received before any decompression.
  std::size_t rawSize = 0;
  // The id of the fault that matched, as text; empty when none did.
  std::string fault;
  // Set when the socket was shut down instead of answered; the log then shows status 0.
  bool dropped = false;
};
// Per thread and therefore without a lock: the pre-routing handler, handle and logRequest run one
// after the other on the worker that serves the request.
thread_local callState tl;

// The connection the current worker thread serves: the server runs each accepted connection, its
// TLS handshake and all its requests, on one worker from start to end.
struct connState {
  std::uint64_t id = 0;  // 1 for the first connection accepted, and so on
  // Stays false on a plain HTTP connection, where the log then leaves out "tlsResumed".
  bool handshakeDone = false;
  // Has a meaning once handshakeDone is set.
  bool resumed = false;
};
thread_local connState tlConn;

// The server's worker pool, numbering the connections it is handed.
class countingPool : public httplib::TaskQueue {
 public:
  // The counter is held by reference and belongs to the service, so it has to outlive the pool.
  countingPool(std::size_t threads, std::atomic<std::uint64_t>& counter) : pool_(threads), counter_(counter) {}
  void enqueue(std::function<void()> fn) override {
    // Drawn when the connection is handed over, not when a worker gets to it, so the numbers
    // follow the order of accepting even while connections wait for a free thread.
    std::uint64_t id = ++counter_;
    pool_.enqueue([id, fn = std::move(fn)] {
      // Must be set before fn runs, because the TLS handshake takes place inside it and onTLSInfo
      // writes to tlConn.
      tlConn = connState{id};
      fn();
      // The thread goes on to serve other connections, so nothing of this one may stay behind.
      tlConn = connState{};
    });
  }
  void shutdown() override { pool_.shutdown(); }
  void on_idle() override { pool_.on_idle(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::uint64_t>& counter_;
};

// The TLS handshakes of a server context are counted through its info callback, into the
// service's counters that hang on the context.
int tlsCountersIndex() {
  // A static local reserves the slot once per process, on the first call. Start stores the
  // counters under it and onTLSInfo reads them back, so both must use the same number.
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

void onTLSInfo(const SSL* ssl, int where, int) {
  // OpenSSL calls this for many steps of a handshake; the bit mask picks out its end.
  if (!(where & SSL_CB_HANDSHAKE_DONE) || tlConn.handshakeDone) return;
  // Once per connection: TLS 1.3 reports a "done" again after the session tickets it sends.
  auto* c = static_cast<Service::ConnCounters*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsCountersIndex()));
  if (!c) return;
  // Noted before counting, so that a later "done" on this connection returns at the top and the
  // counters go up once.
  tlConn.handshakeDone = true;
  tlConn.resumed = SSL_session_reused(ssl) == 1;
  ++c->tlsHandshakes;
  if (tlConn.resumed) ++c->tlsResumed;
}

bool isCtlPath(std::string_view path) {
  // The prefix has to end at a segment border: /_ctl and /_ctl/info belong to the control API,
  // /_ctlx does not.
  return path.substr(0, kCtlPrefix.size()) == kCtlPrefix &&
         (path.size() == kCtlPrefix.size() || path[kCtlPrefix.size()] == '/');
}

// Turns a socket address into numeric text without any name lookup. On failure it returns "" and
// leaves port as it was, which is why forEachConnection sets port to 0 first: that matches no
// bound port.
std::string hostText(const sockaddr_storage& a, socklen_t len, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  port = std::atoi(serv);
  return host;
}

// Calls fn(fd, peer address, peer port) for every connection accepted on localPort until it
// answers true.
template <class F>
void forEachConnection(int localPort, F fn) {
  // The descriptors of the process are read from /proc, which gives the sockets of connections the
  // server's workers are serving. The socket addresses then tell which of them belong to
  // localPort.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    auto n = ParseU64(e->d_name);
    // Skips "." and "..", which are not numbers.
    if (!n) continue;
    int fd = static_cast<int>(*n);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int port = 0;
    // Fails for files, pipes and other descriptors that are not sockets.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    hostText(a, len, port);
    if (port != localPort) continue;
    // getsockname has changed len to the size it wrote; getpeername needs the full size of the
    // buffer again.
    len = sizeof a;
    // The listening socket has the same local port but no peer, so it drops out here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    std::string peer = hostText(a, len, port);
    if (fn(fd, peer, port)) break;
  }
  closedir(d);
}

// Shuts down the server's socket of req's connection, so that the client gets no answer at all.
bool dropConnection(const httplib::Request& req, int localPort) {
  bool found = false;
  forEachConnection(localPort, [&](int fd, const std::string& peer, int peerPort) {
    // Peer address and port together pick out one connection. It is shut down and not closed,
    // since the descriptor still belongs to the server, which closes it when its worker is done.
    if (peer != req.remote_addr || peerPort != req.remote_port) return false;
    ::shutdown(fd, SHUT_RDWR);
    found = true;
    return true;
  });
  return found;
}

std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  // An empty text is found at every position, so without this return a token that is not set would
  // keep the loop going forever.
  if (what.empty()) return s;
  // Goes on behind the inserted text, so a replacement that contains the searched text is not
  // replaced again.
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

// Hides host credentials and sensitive configuration values of a logged body.
void mask(Json& j) {
  if (j.is_object()) {
    // Matches objects such as {"name": "x", "value": "abc", "sensitive": true}. The flag has to be
    // the JSON value true, and the value a text.
    if (j.contains("sensitive") && j["sensitive"] == true && j.contains("value") && j["value"].is_string()) {
      j["value"] = "[masked]";
    }
    for (auto& [k, v] : j.items()) {
      if (k == "credentials" && v.is_object()) {
        // The names are kept, so the log still shows which credentials were sent. Each value is
        // replaced whatever its type.
        for (auto& [ck, cv] : v.items()) cv = "[masked]";
      } else {
        mask(v);
      }
    }
  } else if (j.is_array()) {
    // Goes down into the elements, since such objects often sit in lists. Plain values end the
    // recursion.
    for (auto& v : j) mask(v);
  }
}

}  // namespace

Reply JSONReply(int status, const Json& j) {
  Reply r;
  r.status = status;
  r.body = apiclient::Encode(j);
  r.contentType = "application/json";
  return r;
}

// The one shape for errors in this service: {"error": message}.
Reply ErrorReply(int status, const std::string& message) { return JSONReply(status, Json{{"error", message}}); }
// Relies on {host} being the first placeholder of the route, as it is in each route with a host.
// Gives nothing when the segment is not a number; handlers then answer with BadHost.
std::optional<std::uint64_t> HostParam(const Call& c) { return ParseU64(c.params.at(0)); }
Reply BadHost(const Call& c) { return ErrorReply(400, core::Sprintf("bad host id %q", c.params.at(0))); }

// A missing parameter and an empty one both give ""; use HasQuery where the difference matters.
std::string Call::Query(const std::string& name) const { return req ? req->get_param_value(name.c_str()) : ""; }
bool Call::HasQuery(const std::string& name) const { return req && req->has_param(name.c_str()); }

Service::Service(Options opts) : opts_(std::move(opts)) {}

// The accept thread works on this object, so it has to be joined before the members go away. A
// Stop made earlier by hand does no harm: the thread is then no longer joinable.
Service::~Service() { Stop(); }

std::string Service::BaseURL() const {
  std::string host = opts_.listenHost;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return core::Sprintf("%s://%s:%d", opts_.https ? "https" : "http", host, port_);
}

// To be called after Start, which sets the port, the certificate path and the signer. The lines
// have the form key=value, apart from the last.
std::vector<std::string> Service::Banner() const {
  std::string base = BaseURL();
  std::vector<std::string> lines{
      "api-uri=" + base + "/api",
      "cdn-uri=" + base + std::string(kCDNPrefix) + "/",
      "ctl-uri=" + base + std::string(kCtlPrefix),
      "sg-uri=" + base + std::string(kSGPrefix),
  };
  if (!certFile_.empty()) lines.push_back("cert-file=" + certFile_);
  // Printed for the default token alone; a token that came from another source is not repeated in
  // the output.
  if (opts_.tokenSource == Options::TokenSource::Default) lines.push_back("api-token=" + opts_.token);
  if (signer_) lines.push_back("release-key=" + signer_->PublicKey());
  if (opts_.demo) {
    if (auto rel = findRelease(opts_.demoAgent, opts_.demoVersion)) {
      lines.push_back(core::Sprintf("demo=%s %s %s%s", rel->name, rel->version, rel->sha256,
                                    rel->minisig ? " signed" : ""));
    }
  }
  // Comes last, so whoever reads the output knows that the lines before it are complete.
  lines.push_back("ready");
  return lines;
}

// Everything that can fail comes before the accept thread starts: loading, TLS set-up and binding.
// An error is thus returned to the caller and no thread is left running. The routes are filled in
// before the thread starts as well, and workers then read them without a lock.
core::Error Service::Start() {
  if (auto err = loadSigner()) return err;
  if (auto err = loadFiles()) return err;
  if (auto err = loadDemo()) return err;

  if (!opts_.https) {
    srv_ = std::make_unique<httplib::Server>();
  } else if (!opts_.certFile.empty()) {
    srv_ = std::make_unique<httplib::SSLServer>(opts_.certFile.c_str(), opts_.keyFile.c_str());
    if (!srv_->is_valid()) {
      return core::Errorf("cannot use the certificate %s with the key %s", opts_.certFile, opts_.keyFile);
    }
    certFile_ = opts_.certFile;
  } else {
    auto [cert, err] = MakeSelfSigned(opts_.listenHost);
    if (err) return err;
    // With no path given, the certificate goes into a fresh temporary directory, which Stop
    // removes through tempDir_. A path chosen by the caller is left in place.
    std::string path = opts_.writeCert;
    if (path.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "orv-localservice-XXXXXX").string();
      // mkdtemp writes the final name over the XXXXXX, so it gets the string's own buffer and tmpl
      // holds the real path afterwards.
      if (!mkdtemp(tmpl.data())) return core::Errorf("cannot create a directory for the certificate: %s", std::strerror(errno));
      tempDir_ = tmpl;
      path = tmpl + "/cert.pem";
    }
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << cert.certPEM;
      // Closed before the check, because an error such as a full disk may show up only when the
      // buffered bytes are written out.
      out.close();
      if (!out) return core::Errorf("cannot write the certificate to %s", path);
    }
    // Banner prints this path for other processes, which may run in another directory, so it must
    // not be relative.
    certFile_ = std::filesystem::absolute(path).string();
    srv_ = std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get());
    if (!srv_->is_valid()) return core::Error::New("cannot set up TLS with the generated certificate");
  }

  if (opts_.https) {
    // The cast holds because both branches with https on create an SSLServer.
    auto* ctx = static_cast<httplib::SSLServer&>(*srv_).ssl_context();
    // The counters and the callback are attached before any connection is accepted, so the first
    // handshake is counted too.
    SSL_CTX_set_ex_data(ctx, tlsCountersIndex(), &counters_);
    SSL_CTX_set_info_callback(ctx, &onTLSInfo);
  }

  auto& s = *srv_;
  // The server takes ownership of the pool. A connection keeps its worker until it ends, so with
  // 64 open ones the next has to wait.
  s.new_task_queue = [this] { return new countingPool(64, counters_.connections); };
  // The library's own limit on the body as sent. handle checks the same limit while reading, and
  // again for the decompressed size.
  s.set_payload_max_length(opts_.maxBody);
  // With no keep-alive, every answer says "Connection: close".
  s.set_keep_alive_max_count(opts_.keepAliveSeconds > 0 ? 100 : 1);
  s.set_keep_alive_timeout(std::max(opts_.keepAliveSeconds, 1));
  // Answers go out in several writes (head, body); without this each small answer waits for the
  // client's delayed acknowledgement.
  s.set_tcp_nodelay(true);
  // A client that stops sending or reading for ten seconds gives its worker back.
  s.set_read_timeout(10, 0);
  s.set_write_timeout(10, 0);
  s.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    // The request object is the server's own, not a constant: adjusting it here is how the body
    // of a GET gets read and how its encoding stays ours to decode.
    auto& req = const_cast<httplib::Request&>(creq);
    // Clears what the previous request on this kept-alive connection or thread may have left.
    tl = callState{};
    tl.req = &creq;
    // A length of 0 does not count as a body, so such a GET stays a GET. A chunked body announces
    // no length and is recognised by its transfer encoding.
    bool hasBody = (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
                   req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (hasBody && (req.method == "GET" || req.method == "OPTIONS")) {
      req.headers.emplace(kMethodHeader, req.method);
      req.method = "POST";
    }
    if (auto it = req.headers.find("Content-Encoding"); it != req.headers.end()) {
      // Copied first, since erasing the header ends the life of what the iterator points to.
      std::string enc = it->second;
      req.headers.erase(it);
      req.headers.emplace(kEncodingHeader, enc);
    }
    // Lets the library go on to its normal routing, now with the adjusted method and headers.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One pattern takes each path, and the choice of handler is left to handle and dispatch. The
  // library passes HEAD requests through its GET handlers as well; req.method still says HEAD,
  // which is how the HEAD route for /ping is found.
  s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    handle(req, res, &reader);
  };
  s.Post(".*", withBody);
  s.Put(".*", withBody);
  s.Patch(".*", withBody);
  s.Delete(".*", withBody);
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // Answers that already have a body, whole or streamed, stay as they are. What remains are
    // errors with an empty body, such as those the library makes itself, and these get the usual
    // JSON form.
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(apiclient::Encode(Json{{"error", core::Sprintf("HTTP status %d", res.status)}}),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) { logRequest(req, res); });

  // Patterns are matched against the path without its prefix. Handlers fetch placeholders by
  // position, {host} as 0 and {agent} as 1, so changing their order in a pattern breaks the
  // handler behind it.
  apiRoutes_ = {
      {"HEAD", "/ping", &Service::ping},
      {"GET", "/ping", &Service::ping},
      {"GET", "/installtokens", &Service::installTokens},
      {"POST", "/events", &Service::createEvent},
      {"GET", "/hosts", &Service::listHosts},
      {"POST", "/hosts", &Service::createHost},
      {"PUT", "/hosts", &Service::registerMultiple},
      {"GET", "/hosts/{host}", &Service::getHost},
      {"PUT", "/hosts/{host}", &Service::modifyHost},
      {"DELETE", "/hosts/{host}", &Service::deleteHost},
      {"GET", "/hosts/{host}/config", &Service::hostConfig},
      {"GET", "/hosts/{host}/agents", &Service::listAgents},
      {"PUT", "/hosts/{host}/agents", &Service::putAgents},
      {"POST", "/hosts/{host}/agents/{agent}/checkin", &Service::checkin},
      {"GET", "/hosts/{host}/agents/{agent}/commands", &Service::listCommands},
      {"PUT", "/hosts/{host}/agents/{agent}/commands/{command}", &Service::updateCommand},
      {"GET", "/hosts/{host}/agents/{agent}/config", &Service::agentConfig},
      {"GET", "/hosts/{host}/agents/{agent}/config/current", &Service::currentConfig},
      {"PUT", "/hosts/{host}/agents/{agent}/config/current", &Service::reportConfig},
      {"POST", "/hosts/{host}/agents/{agent}/log", &Service::sendLog},
      {"POST", "/hosts/{host}/agents/{agent}/profiles/{kind}", &Service::sendProfile},
  };
  // Matched like apiRoutes_, but reached through ctl, which checks the control token first.
  ctlRoutes_ = {
      {"GET", "/info", &Service::ctlInfo},
      {"GET", "/hosts", &Service::ctlHosts},
      {"GET", "/hosts/{host}/agents", &Service::ctlGetAgents},
      {"PUT", "/hosts/{host}/agents", &Service::ctlSetAgents},
      {"PATCH", "/hosts/{host}/agents/{agent}", &Service::ctlPatchAgent},
      {"PUT", "/hosts/{host}/agents/{agent}/config", &Service::ctlSetConfig},
      {"PUT", "/hosts/{host}/agents/{agent}/config/current", &Service::ctlSetCurrentConfig},
      {"POST", "/hosts/{host}/agents/{agent}/commands", &Service::ctlQueueCommand},
      {"GET", "/hosts/{host}/agents/{agent}/commands", &Service::ctlInstanceCommands},
      {"GET", "/commands", &Service::ctlCommands},
      {"GET", "/requests", &Service::ctlRequests},
      {"DELETE", "/requests", &Service::ctlClearRequests},
      {"GET", "/events", &Service::ctlEvents},
      {"GET", "/checkins", &Service::ctlCheckins},
      {"GET", "/logs", &Service::ctlLogs},
      {"GET", "/profiles", &Service::ctlProfiles},
      {"GET", "/configs", &Service::ctlConfigs},
      {"POST", "/faults", &Service::ctlAddFault},
      {"GET", "/faults", &Service::ctlFaults},
      {"DELETE", "/faults", &Service::ctlClearFaults},
      {"POST", "/deactivate", &Service::ctlDeactivate},
      {"GET", "/releases", &Service::ctlReleases},
      {"PUT", "/releases/{name}/{version}", &Service::ctlPublish},
      {"PUT", "/installtoken", &Service::ctlInstallToken},
  };

  // Port 0 lets the system choose a free port, which is then kept for BaseURL and for finding the
  // server's sockets. Binding here and not in the thread means port_ is known when Start returns.
  if (opts_.listenPort == 0) {
    port_ = s.bind_to_any_port(opts_.listenHost);
    if (port_ <= 0) return core::Errorf("cannot listen on %s: no free port", opts_.listenHost);
  } else {
    if (!s.bind_to_port(opts_.listenHost, opts_.listenPort)) {
      return core::Errorf("cannot listen on %s port %d", opts_.listenHost, opts_.listenPort);
    }
    port_ = opts_.listenPort;
  }
  // Closed by the thread when the accept loop has ended; Stop watches it to know when it can quit
  // asking.
  auto done = core::Signal::New();
  done_ = done;
  thread_ = std::thread([this, done] {
    srv_->listen_after_bind();
    done.Close();
  });
  return {};
}

void Service::Stop() {
  // Closed first, because a worker may be sitting out a fault's delay in handle. That wait is on
  // this signal and ends at once, where it could otherwise last up to ten minutes.
  stop_.Close();
  if (thread_.joinable()) {
    // The server only takes a stop request once its accept loop runs, which may be a moment
    // after Start returned; ask again until the loop has ended.
    // Its workers wait for the next request on idle kept-alive connections without looking at
    // the stop request; ending the reading side of every connection wakes them, while answers
    // still being written go out.
    for (int i = 0; i < 500 && !done_.Closed(); ++i) {
      srv_->stop();
      forEachConnection(port_, [](int fd, const std::string&, int) {
        ::shutdown(fd, SHUT_RD);
        return false;
      });
      // 500 rounds of 10 ms make about five seconds of asking. The wait ends early when the loop
      // is done; after the last round join simply waits.
      done_.WaitFor(std::chrono::milliseconds(10));
    }
    thread_.join();
  }
  if (!tempDir_.empty()) {
    // With an error code a failed removal does not throw, which matters since the destructor calls
    // Stop too.
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
    tempDir_.clear();
  }
}

// Replaces both access tokens by a fixed text. logRequest passes paths, queries, headers and
// bodies through it before they are stored or printed.
std::string Service::redact(std::string s) const {
  s = replaceAll(std::move(s), opts_.token, "[token]");
  return replaceAll(std::move(s), opts_.ctlToken, "[token]");
}

// Finds the first fault, in the order they were added, that fits the request, and uses up one of
// its count. Matching and counting happen under one lock, so two requests at the same time cannot
// both take the last use. The caller gets a copy, which stays valid if the faults are cleared
// meanwhile.
std::optional<Fault> Service::takeFault(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // A used-up fault stays in the list, so that its hits can still be read.
    if (it->count == 0) continue;
    // An empty method and "*" both fit any method; names are compared without regard to case.
    if (!it->method.empty() && it->method != "*" && strcasecmp(it->method.c_str(), method.c_str()) != 0) continue;
    if (!GlobMatch(it->path, path)) continue;
    // A count of 2 goes to 1 and then 0, and the third request passes by. A negative count is not
    // changed, so that fault keeps firing.
    if (it->count > 0) --it->count;
    ++it->hits;
    return *it;
  }
  return std::nullopt;
}

// Works in a fixed order: read the body, decode it, apply a fault, report a body error, route the
// request. A fault can therefore hide a body error, and the log has the body even when a fault
// answers.
void Service::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  // The method the client sent; req.method may have been turned into POST before routing.
  std::string method = req.has_header(kMethodHeader) ? req.get_header_value(kMethodHeader) : req.method;
  std::string encoding = req.get_header_value(kEncodingHeader);
  if (tl.req != &req) {
    tl = callState{};
    tl.req = &req;
  }

  // The body as sent, within the limit.
  std::string raw;
  if (reader) {
    bool over = false;
    bool ok = (*reader)([&](const char* d, std::size_t n) {
      // Checked before appending, so raw does not grow past the limit: with a limit of 10 and 8
      // bytes read, 2 more are taken but 3 more end the reading.
      if (raw.size() + n > opts_.maxBody) {
        over = true;
        return false;
      }
      raw.append(d, n);
      return true;
    });
    if (!ok) {
      // Either this reader or the library's own limit may have stopped the reading; both are
      // reported as 413.
      bool tooLarge = over || res.status == 413;
      tl.rawSize = raw.size();
      Reply r = tooLarge ? ErrorReply(413, core::Sprintf("request body larger than %d bytes", opts_.maxBody))
                         : ErrorReply(400, "cannot read the request body");
      // Part of the body may still be on its way, so the client is told not to send another
      // request on this connection.
      r.headers.emplace_back("Connection", "close");
      send(req, res, std::move(r));
      return;
    }
  }
  tl.rawSize = raw.size();

  // Its decoded form; an error is answered after the faults had their turn.
  std::optional<Reply> bodyError;
  std::string body;
  bool gzipped = false;
  if (encoding.empty() || encoding == "identity") {
    body = std::move(raw);
  } else if (encoding == "gzip" || encoding == "x-gzip") {
    // The limit applies to the decompressed size as well, since a small gzip body can unpack to a
    // very large one.
    auto [plain, err] = Gunzip(raw, opts_.maxBody);
    if (err == ErrTooLarge) {
      bodyError = ErrorReply(413, core::Sprintf("decoded request body larger than %d bytes", opts_.maxBody));
    } else if (err) {
      bodyError = ErrorReply(400, core::Sprintf("request body is not valid gzip: %s", err));
    }
    gzipped = !err;
    // When decompression fails the raw bytes are kept, so that the log can show what was sent.
    body = err ? std::move(raw) : std::move(plain);
  } else {
    bodyError = ErrorReply(415, core::Sprintf("unsupported Content-Encoding %q", encoding));
    body = std::move(raw);
  }
  // The one byte above the limit lets logRequest see that a body is longer than what it logs.
  tl.body = body.substr(0, kMaxLoggedBody + 1);

  bool ctlPath = isCtlPath(req.path);
  // Control calls are exempt from faults; a fault that matches each path could otherwise block the
  // very call that clears it.
  if (!ctlPath) {
    if (auto f = takeFault(method, req.path)) {
      tl.fault = core::Sprintf("%d", f->id);
      // Waits on the stop signal instead of sleeping, so that Stop can cut the delay short. A
      // fault with nothing but a delay builds no reply below, and the request then gets its normal
      // answer.
      if (f->delayMs > 0) stop_.WaitFor(std::chrono::milliseconds(f->delayMs));
      std::optional<Reply> injected;
      if (f->drop) {
        tl.dropped = dropConnection(req, port_);
        // Returns without a reply, as the socket has been shut down in both directions.
        if (tl.dropped) return;
        injected = ErrorReply(500, "fault: the connection could not be dropped");
      } else if (!f->redirect.empty()) {
        injected = Reply{};
        injected->status = f->status ? f->status : 302;
        injected->headers.emplace_back("Location", f->redirect);
      } else if (f->nonJson) {
        injected = Reply{};
        injected->status = f->status ? f->status : 200;
        injected->body = f->body.empty() ? "<html><body>Service Unavailable</body></html>\n" : f->body;
        injected->contentType = "text/html";
      } else if (f->status || f->size) {
        // Reached when a status or a size is set. With a size alone the status is 200 and the
        // default JSON text is repeated up to that size.
        injected = Reply{};
        injected->status = f->status ? f->status : 200;
        injected->body = f->body.empty() ? apiclient::Encode(Json{{"error", "injected fault"}}) : f->body;
        injected->contentType = "application/json";
      }
      // send streams the body again and again up to this length instead of building it in memory.
      if (injected && f->size) injected->repeatTo = f->size;
      if (injected) {
        for (const auto& [k, v] : f->headers) injected->headers.emplace_back(k, v);
        send(req, res, std::move(*injected));
        return;
      }
    }
  }
  if (bodyError) {
    send(req, res, std::move(*bodyError));
    return;
  }

  Call c;
  c.method = method;
  // Points to the library's request, which lives as long as this handler runs.
  c.req = &req;
  c.body = std::move(body);
  c.gzipped = gzipped;
  Reply r;
  // Turns an exception from any handler, such as one from params.at or a JSON access, into a 500
  // answer with the usual error body.
  try {
    const std::string& p = req.path;
    if (ctlPath) {
      // /_ctl/hosts becomes /hosts. The bare prefix leaves an empty path, which fits no route and
      // ends in 404.
      c.path = p.substr(kCtlPrefix.size());
      r = ctl(c);
    } else if (p.rfind(std::string(kAPIPrefix) + "/", 0) == 0) {
      c.path = p.substr(kAPIPrefix.size());
      r = api(c);
    } else if (p == std::string(kSGPrefix) + "/v1/queries/ping" && method == "GET") {
      r = gatewayPing(c);
    } else if (p.rfind(std::string(kCDNPrefix) + "/", 0) == 0) {
      c.path = p.substr(kCDNPrefix.size());
      r = download(c);
    } else {
      r = ErrorReply(404, "not found");
    }
  } catch (const std::exception& e) {
    r = ErrorReply(500, core::Sprintf("internal error: %s", e.what()));
  }
  send(req, res, std::move(r));
}

// Compares the path segment by segment with each route and calls the first that fits in path and
// method. A path that fits under another method gives 405, an unknown one 404. Placeholder values
// are collected from left to right into c.params.
Reply Service::dispatch(const std::vector<Route>& routes, Call& c) {
  auto split = [](std::string_view p) {
    std::vector<std::string> out;
    // A path without a leading slash gives no segments and therefore fits no route.
    if (p.empty() || p.front() != '/') return out;
    p.remove_prefix(1);
    for (;;) {
      auto slash = p.find('/');
      // /hosts/7 gives "hosts" and "7". A trailing slash leaves an empty last segment, so /hosts/
      // has two and does not fit /hosts.
      out.emplace_back(p.substr(0, slash));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    return out;
  };
  auto segs = split(c.path);
  bool pathKnown = false;
  for (const auto& r : routes) {
    auto pat = split(r.pattern);
    if (pat.size() != segs.size()) continue;
    std::vector<std::string> params;
    bool ok = true;
    for (std::size_t i = 0; i < pat.size() && ok; ++i) {
      if (pat[i].size() > 2 && pat[i].front() == '{') {
        // A placeholder needs a value, so /hosts/ does not count as /hosts/{host} with an empty
        // id.
        if (segs[i].empty()) ok = false;
        params.push_back(segs[i]);
      } else if (pat[i] != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    pathKnown = true;
    // Goes on searching, as a later route may have the same path with this method.
    if (r.method != c.method) continue;
    c.params = std::move(params);
    return (this->*r.fn)(c);
  }
  if (pathKnown) return ErrorReply(405, core::Sprintf("method %s not allowed on %s", c.method, c.path));
  return ErrorReply(404, core::Sprintf("no such resource: %s", c.path));
}

// Copies a Reply into the library's response. Content that is streamed is fetched after this
// returns, so the lambdas below hold shared ownership of their data and no reference to r.
void Service::send(const httplib::Request& req, httplib::Response& res, Reply r) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v);
  if (r.download) {
    auto rel = r.download;
    if (rel->bytes) {
      auto bytes = rel->bytes;
      // Sharing the bytes keeps them alive until the transfer ends, even if ctlPublish replaces
      // the release in between.
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes->data() + offset, std::min(length, bytes->size() - offset));
                               });
      return;
    }
    // Opened before the answer starts, so a missing file can still be reported as 404. It is held
    // by a shared pointer because the library stores the lambda in a std::function, which has to
    // be copyable.
    auto in = std::make_shared<std::ifstream>(rel->file, std::ios::binary);
    std::error_code ec;
    auto size = std::filesystem::file_size(rel->file, ec);
    if (!*in || ec) {
      res.status = 404;
      res.set_content(apiclient::Encode(Json{{"error", "program file is gone"}}), "application/json");
      return;
    }
    res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Sends at most 64 KiB a call; the library calls again with the
                               // next offset until the announced size is reached.
                               char buf[65536];
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
                               auto n = static_cast<std::size_t>(in->gcount());
                               // Reading nothing means that the file has become shorter than
                               // announced. Returning false then ends the transfer instead of
                               // asking for the same offset again and again.
                               return n > 0 && sink.write(buf, n);
                             });
    return;
  }
  std::string type = r.contentType.empty() ? "application/octet-stream" : r.contentType;
  if (r.repeatTo > 0 && !r.body.empty()) {
    // Streamed from a block of whole copies of the body of at least 64 KiB: a body of a gigabyte
    // costs no more memory than that block.
    auto block = std::make_shared<std::string>();
    // Rounds up to whole copies: a body of 100 bytes gives (65536 + 99) / 100 = 656 copies, or
    // 65600 bytes. A body above 64 KiB gives one. The check for an empty body above keeps this
    // from dividing by zero.
    std::size_t copies = ((64u << 10) + r.body.size() - 1) / r.body.size();
    block->reserve(copies * r.body.size());
    for (std::size_t i = 0; i < copies; ++i) block->append(r.body);
    std::size_t period = r.body.size();
    res.set_content_provider(static_cast<std::size_t>(r.repeatTo), type,
                             [block, period](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // The block repeats every period bytes, so the remainder is enough
                               // to find the right place: with a period of 100, offset 250
                               // continues at 50. As at is smaller than the block, there is at
                               // least one byte to send.
                               std::size_t at = offset % period;
                               std::size_t n = std::min(length, block->size() - at);
                               return sink.write(block->data() + at, n);
                             });
    return;
  }
  // Without a body the response stays empty, which lets the error handler set in Start add one for
  // an error status.
  if (!r.body.empty()) res.set_content(r.body, type);
  (void)req;
}

// Runs on the worker thread once the answer is out, and turns the request and what handle left in
// tl into one log entry, which ctlRequests reads.
void Service::logRequest(const httplib::Request& req, const httplib::Response& res) {
  // False when the state on this thread is not from this request; an empty state is then logged
  // instead of another request's body.
  bool known = tl.req == &req;
  callState st = known ? std::move(tl) : callState{};
  // Cleared before the return for control calls, so that their bodies do not linger either.
  tl = callState{};
  if (isCtlPath(req.path)) return;

  std::string method = req.has_header(kMethodHeader) ? req.get_header_value(kMethodHeader) : req.method;
  Json query = Json::object();
  // When a parameter is repeated, the last value stays.
  for (const auto& [k, v] : req.params) query[redact(k)] = redact(v);
  Json headers = Json::object();
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    // The four address names are entries the library adds itself, and the method header was added
    // before routing. The client sent none of them.
    if (name == kMethodHeader || name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    // Gives the header that was moved aside its real name back, so the log shows the request as
    // sent.
    if (name == kEncodingHeader) name = "Content-Encoding";
    std::string value = redact(v);
    // Repeated headers are joined with commas, as HTTP allows, because a JSON object has room for
    // one value per name.
    if (headers.contains(name)) {
      headers[name] = headers[name].get<std::string>() + ", " + value;
    } else {
      headers[name] = value;
    }
  }
  Json e = Json::object();
  std::string body = redact(st.body);
  bool truncated = body.size() > kMaxLoggedBody;
  if (truncated) body.resize(kMaxLoggedBody);
  // 0 stands for a connection that was dropped: the client saw no status, whatever the response
  // object holds.
  int status = st.dropped ? 0 : res.status;
  e["method"] = method;
  e["path"] = redact(req.path);
  e["query"] = std::move(query);
  e["headers"] = std::move(headers);
  // A JSON body is kept parsed (and masked), any other as text.
  std::optional<Json> parsed;
  // A cut body is not parsed, since its end is missing. Parsing without exceptions gives a
  // discarded value for text that is not JSON, which is then logged as text.
  if (!truncated && !body.empty()) {
    Json j = Json::parse(body, nullptr, false);
    if (!j.is_discarded()) {
      mask(j);
      parsed = std::move(j);
    }
  }
  if (parsed) {
    e["json"] = std::move(*parsed);
  } else {
    e["body"] = body;
  }
  // The size as sent, so for a compressed body it differs from the length of the logged text.
  e["bodySize"] = st.rawSize;
  if (truncated) e["bodyTruncated"] = true;
  e["status"] = status;
  if (!st.fault.empty()) e["fault"] = st.fault;
  if (st.dropped) e["dropped"] = true;
  e["time"] = core::ts::Now();
  e["conn"] = tlConn.id;
  if (tlConn.handshakeDone) e["tlsResumed"] = tlConn.resumed;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The number is drawn and the entry stored under the same lock, so the log stays in the order
    // of seq. Beyond kMaxLogged the oldest entries go, which a reader notices by a gap in the
    // numbers.
    e["seq"] = nextRequest_++;
    requests_.push_back(e);
    while (requests_.size() > kMaxLogged) requests_.pop_front();
  }
  if (opts_.verbose) {
    // Written outside the lock, so a slow terminal does not hold up other requests. e is still
    // whole here because the log got a copy.
    std::fprintf(stderr, "%s %s %s -> %d (conn %llu)%s\n", e["seq"].dump().c_str(), method.c_str(),
                 redact(req.target).c_str(), status, static_cast<unsigned long long>(tlConn.id),
                 st.fault.empty() ? "" : (" (fault " + st.fault + ")").c_str());
  }
}

}  // namespace orv::localservice
