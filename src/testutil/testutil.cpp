/*
 * Gives tests real peers to talk to: certificates signed by a throwaway CA, two recording HTTP
 * servers, helper processes on loopback ports, and a capture of the log. Each server runs on its
 * own thread and appends requests to a list under a mutex; the accessors return copies, so a test
 * can inspect them while the server still runs. The proxy starters chain the process helpers: find
 * the program, pick a port, spawn it, then wait until the port accepts. Destructors end the thread
 * or process before the resources it uses are released.
 */
#include "testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/format.h"

extern char** environ;

namespace orv::testutil {

// ---- certificates -------------------------------------------------------------------------------

namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EC key generation failed");
  return k;
}

// Builds the extension from its textual value. The context carries both certificates because
// values such as "hash" and "keyid" are computed from the subject's public key and the issuer's
// key identifier.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed, with its own name and key serving as the
// issuer's. The public key must be set before the extensions, since the key identifier is hashed
// from it. The caller owns the result.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orv test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (ca) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" extension takes its value from this identifier, so the CA
    // has to carry it.
    addExt(c, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, iss, NID_key_usage, "critical,digitalSignature");
    addExt(c, iss, NID_ext_key_usage, "serverAuth");
    addExt(c, iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExt(c, iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the fields and extensions set above; X509_sign
  // returns 0 on failure.
  if (X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  return c;
}

std::string pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

TestCert MakeTestCert() {
  // Shared by all calls in the process and atomic, so calls on different threads get different
  // serials. A first call running alone uses 1000 for its CA and 1001 for its server certificate.
  static std::atomic<long> serial{1000};
  std::unique_ptr<EVP_PKEY, PKeyFree> caKey(newKey());
  std::unique_ptr<X509, X509Free> ca(newCert(caKey.get(), "orv test CA", nullptr, nullptr, serial++, true));
  TestCert t;
  t.key.reset(newKey());
  t.cert.reset(newCert(t.key.get(), "127.0.0.1", ca.get(), caKey.get(), serial++, false));
  t.caPEM = pem(ca.get());
  t.certPEM = pem(t.cert.get());
  return t;
}

// ---- HTTP(S) server -----------------------------------------------------------------------------

std::string TestServer::Seen::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

TestServer::TestServer(bool tls, int keepAlive) {
  if (tls) {
    // The server is given bare pointers while cert_ keeps ownership; cert_ is declared before srv_
    // and is therefore destroyed after it.
    cert_ = MakeTestCert();
    srv_ = std::make_unique<httplib::SSLServer>(cert_.cert.get(), cert_.key.get());
  } else {
    srv_ = std::make_unique<httplib::Server>();
  }
  if (!srv_->is_valid()) throw std::runtime_error("test server cannot start");
  srv_->set_keep_alive_max_count(static_cast<std::size_t>(keepAlive));
  srv_->set_keep_alive_timeout(1);
  // Records the request before the handler runs, so a test that has received its answer finds the
  // request in Requests().
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      Seen s;
      s.method = req.method;
      s.target = req.target;
      s.path = req.path;
      s.headers = req.headers;
      s.body = req.body;
      s.remoteAddr = req.remote_addr;
      s.remotePort = req.remote_port;
      seen_.push_back(std::move(s));
      // The handler is copied under the lock but called without it, so it can run for long, or
      // call Handle() or Requests() itself, without deadlock or holding up other requests.
      h = handler_;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 200;
    }
  };
  srv_->Get(".*", route);
  srv_->Post(".*", route);
  srv_->Put(".*", route);
  srv_->Patch(".*", route);
  srv_->Delete(".*", route);
  srv_->Options(".*", route);
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // stop() only takes effect once the server runs; the library has no readiness signal to wait on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!srv_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The route reaches mu_, handler_ and seen_ through this, so the listening thread must have ended
// before the members are destroyed.
TestServer::~TestServer() {
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::Handle(Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(h);
}

std::string TestServer::URL() const {
  return core::Sprintf("%s://127.0.0.1:%d", cert_.cert ? "https" : "http", port_);
}

std::vector<TestServer::Seen> TestServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

// ---- raw server ---------------------------------------------------------------------------------

std::string RawServer::Seen::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// The port in the address stays 0, so the kernel picks a free one, which getsockname then reports.
// stopFd_ has to exist before the thread starts, because serve() polls it from its first round.
RawServer::RawServer(std::string response) : response_(std::move(response)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("raw server cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

// The write makes stopFd_ readable, which ends the poll in serve(). The descriptors are closed
// only after the join, so the thread never polls a closed or reused number. A connection already
// being served is finished first.
RawServer::~RawServer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  ::close(listenFd_);
}

std::string RawServer::URL() const { return core::Sprintf("http://127.0.0.1:%d", port_); }

std::vector<RawServer::Seen> RawServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

void RawServer::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) return;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read the head, then Content-Length bytes; every wait is bounded.
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t want = std::string::npos;
    char buf[4096];
    for (;;) {
      // The request is complete when head, blank line and body are all there: with the head ending
      // at offset 50 and a Content-Length of 10, that takes 50 + 4 + 10 = 64 bytes. Until the head
      // is found, want holds no length and is not consulted.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t r = ::read(c, buf, sizeof buf);
      if (r <= 0) break;
      data.append(buf, static_cast<std::size_t>(r));
      // Searches everything received so far, because the blank line may be split between two
      // reads. The head is parsed once, when first found.
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        Seen s;
        std::istringstream head(data.substr(0, headEnd));
        std::string line;
        std::getline(head, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        s.requestLine = line;
        while (std::getline(head, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          s.headers.emplace_back(line.substr(0, colon), v);
        }
        std::string cl = s.Header("Content-Length");
        want = cl.empty() ? 0 : std::stoul(cl);
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(std::move(s));
      }
    }
    if (headEnd != std::string::npos) {
      std::lock_guard<std::mutex> l(mu_);
      // The entry was added without a body when the head was parsed. Connections are served one at
      // a time, so it is still the last one. It is completed before the response goes out, so a
      // client holding its answer finds the body recorded.
      seen_.back().body = data.substr(headEnd + 4, want);
    }
    [[maybe_unused]] auto w = ::write(c, response_.data(), response_.size());
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 15 selects the largest window, and the added 16 makes zlib accept gzip framing only, so plain
  // zlib data ends in the error text.
  inflateInit2(&z, 15 + 16);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc;
  // Each round produces up to 16384 bytes and appends them; Z_OK means there may be more.
  // Truncated or empty input leads to a round without progress, which returns Z_BUF_ERROR and so
  // gives "<not gzip>".
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return "<not gzip>";
  return out;
}

// ---- processes ----------------------------------------------------------------------------------

namespace {

bool bindsLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// A port chosen by bind(0) comes from the kernel's ephemeral range, where every other test's
// bind(0) and every outgoing connection also take theirs: between this call and the server's own
// bind, another program can get the same port and answer in the server's place. Ports just below
// that range are never handed out by the kernel, so only another caller of this function could
// take one, and it picks at random among thousands.
int FreePort() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    int lo = 0, hi = 0;
    if (range >> lo >> hi && lo > 1024) low = lo;
  }
  // With low = 32768 this gives first = 20768 and count = 12000, so ports 20768 to 32767. With low
  // = 10000 the floor applies: first = 1024 and count = 8976.
  const int first = std::max(1024, low - 12000), count = low - first;
  if (count >= 100) {
    // Seeded from the process id and the clock so that test programs running side by side try
    // different ports; atomic so that threads do not share a step.
    static std::atomic<std::uint64_t> state{static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                                            static_cast<std::uint64_t>(
                                                std::chrono::steady_clock::now().time_since_epoch().count())};
    for (int i = 0; i < 200; i++) {
      // fetch_add returns the old value, so the constant is added once more to get this step's
      // value. The shifts and multiplications then mix its bits, so successive steps land on
      // scattered ports.
      std::uint64_t x = state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
      x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
      x ^= x >> 31;
      int port = first + static_cast<int>(x % static_cast<std::uint64_t>(count));
      if (bindsLoopback(port)) return port;
    }
  }
  // Fallback when the range is too small or every try failed. The result stays 0 if this bind
  // fails too.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Each try is a real connection, closed at once, so the helper sees it as a client. A limit of
// zero returns false without trying.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    // Nothing announces that a helper is listening: retry shortly, within the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string FindBinary(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) dirs.push_back(d);
  }
  dirs.push_back("/usr/sbin");
  dirs.push_back("/usr/bin");
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

core::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv, const std::string& logPath,
                                                      const std::vector<std::string>& extraEnv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child performs these actions in order: open the log as standard output, duplicate it as
  // standard error so that both share one file position, then take input from /dev/null.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {nullptr, core::Errorf("cannot start %s: %s", argv[0], std::strerror(rc))};
  return {std::unique_ptr<Process>(new Process(pid, logPath)), core::Error()};
}

Process::~Process() { Stop(); }

// Does nothing once pid_ is -1, that is, after an earlier Stop() or after TryWait() reaped the
// child. Until it is reaped, the child's pid cannot pass to another process, so the signals reach
// the right one.
void Process::Stop() {
  if (pid_ <= 0) return;
  // A pidfd becomes readable when the process ends, which allows a wait with a time limit. If it
  // cannot be opened, ended stays false and SIGKILL follows SIGTERM right away.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  ::kill(pid_, SIGTERM);
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = ::poll(&p, 1, 2000) > 0;
    ::close(pidfd);
  }
  if (!ended) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// An exit with code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137. The result is
// delivered once: pid_ is then -1, and later calls return -1.
int Process::TryWait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
  pid_ = -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string Process::Output() const { return ReadFile(logPath_); }

// ---- log capture --------------------------------------------------------------------------------

class LogCapture::sink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  bool DateTime() const override { return true; }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// Keeps the sink and level in force so that the destructor can put them back; nested captures must
// therefore end in reverse order.
LogCapture::LogCapture(log::LogLevel level) : sink_(std::make_shared<sink>()) {
  prevLevel_ = log::GetLevel();
  prev_ = log::SetSink(sink_);
  log::SetLevel(level);
}

LogCapture::~LogCapture() {
  log::SetSink(prev_);
  log::SetLevel(prevLevel_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> l(sink_->mu);
  return sink_->lines;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l;
  return out;
}

// Failures are recorded with non-fatal gtest checks, so the function still returns, and the caller
// has to check proc before using it.
ProxyPeer StartMicrosocks(const std::string& dir, const std::vector<std::string>& extra) {
  std::string bin = FindBinary("microsocks");
  if (bin.empty()) {
    ADD_FAILURE() << "microsocks is not installed (package microsocks, scripts/install-deps.sh)";
    return {};
  }
  ProxyPeer p;
  p.port = FreePort();
  std::vector<std::string> argv = {bin, "-i", "127.0.0.1", "-p", std::to_string(p.port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto [proc, err] = Process::Start(argv, dir + "/microsocks.log");
  EXPECT_FALSE(err) << err.text();
  p.proc = std::move(proc);
  EXPECT_TRUE(WaitForPort(p.port)) << "microsocks did not start listening";
  return p;
}

ProxyPeer StartTinyproxy(const std::string& dir) {
  std::string bin = FindBinary("tinyproxy");
  if (bin.empty()) {
    ADD_FAILURE() << "tinyproxy is not installed (package tinyproxy, scripts/install-deps.sh)";
    return {};
  }
  ProxyPeer p;
  p.port = FreePort();
  std::string conf = dir + "/tinyproxy.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before tinyproxy reads it.
  std::ofstream(conf) << "Port " << p.port << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                      << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
  // -d keeps tinyproxy in the foreground. As a daemon it would fork away, and Process would hold
  // the pid of a parent that has exited.
  auto [proc, err] = Process::Start({bin, "-d", "-c", conf}, dir + "/tinyproxy.log");
  EXPECT_FALSE(err) << err.text();
  p.proc = std::move(proc);
  EXPECT_TRUE(WaitForPort(p.port)) << "tinyproxy did not start listening";
  return p;
}

}  // namespace orv::testutil

// ThreadSanitizer: these libraries are not instrumented, so their own synchronisation (OpenSSL's
// atomic reference counts on shared TLS sessions, the test server's thread pool) is invisible to
// the sanitizer and their internal hand-overs between threads look like races.
extern "C" const char* __tsan_default_suppressions() {
  // The sanitizer's runtime finds this function by its unmangled name and calls it itself. Each
  // line of the text is one rule: a kind and a pattern.
  return "called_from_lib:libcpp-httplib.so\n"
         "race:libcpp-httplib.so\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n";
}
