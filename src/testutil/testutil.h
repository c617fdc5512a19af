// Test helpers: a loopback HTTP/HTTPS server, a certificate authority made on the fly, a starter
// for helper processes (proxies) and a log capture. Compiled into the test binary only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/error.h"
#include "log/log.h"
#include "testutil/basics.h"

namespace orv::testutil {

// ---- certificates -------------------------------------------------------------------------------

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A fresh CA and a server certificate it signed for 127.0.0.1, ::1 and localhost.
struct TestCert {
  std::string caPEM;
  std::string certPEM;
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
};
TestCert MakeTestCert();

// ---- HTTP(S) server -----------------------------------------------------------------------------

// An HTTP or HTTPS server on 127.0.0.1 and a free port, running until destroyed. Every request of
// any method and path goes to one handler and is recorded.
class TestServer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    httplib::Headers headers;
    std::string body;  // decoded when it was sent gzip-compressed
    std::string remoteAddr;
    int remotePort = 0;
    std::string Header(const std::string& name) const;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // keepAlive: requests per connection (1: every answer closes its connection).
  explicit TestServer(bool tls = false, int keepAlive = 1);
  ~TestServer();

  void Handle(Handler h);
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;
  std::vector<Seen> Requests() const;
  const TestCert& Cert() const { return cert_; }

 private:
  TestCert cert_;
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

// A bare HTTP/1.1 server on 127.0.0.1 that records each request byte for byte (bodies as sent,
// also on GET) and answers every one with the same raw response, closing the connection.
class RawServer {
 public:
  struct Seen {
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;                                          // Content-Length bytes, undecoded
    std::string Header(const std::string& name) const;         // case-insensitive; empty when absent
  };
  explicit RawServer(std::string response);
  ~RawServer();
  int Port() const { return port_; }
  std::string URL() const;
  std::vector<Seen> Requests() const;

 private:
  void serve();
  std::string response_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// gunzip for checking compressed bodies.
std::string Gunzip(const std::string& data);

// ---- processes ----------------------------------------------------------------------------------

// A free TCP port on 127.0.0.1 for a test peer to bind, chosen outside the kernel's ephemeral
// range so that no bind(0) or outgoing connection elsewhere can take it first.
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The program's path from PATH, /usr/sbin or /usr/bin; empty when not installed.
std::string FindBinary(const std::string& name);

// A helper process with its standard output and error in a file; stopped by pid when destroyed.
class Process {
 public:
  // argv[0] is the program path; extraEnv ("NAME=VALUE") is added to this process's environment.
  static core::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv, const std::string& logPath,
                                                      const std::vector<std::string>& extraEnv = {});
  ~Process();
  // SIGTERM, then SIGKILL when it has not ended after two seconds; waits for it.
  void Stop();
  // When it has ended: its exit status, or 128 plus the signal that ended it (it is reaped then).
  // -1 while it runs.
  int TryWait();
  pid_t Pid() const { return pid_; }
  // What the process wrote so far.
  std::string Output() const;

 private:
  Process(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  pid_t pid_;
  std::string logPath_;
};

// A proxy program started for one test, on 127.0.0.1 and a free port, with its log in the given
// directory; stopped by its pid when destroyed. A missing program is a test failure naming its
// package (proc is then null).
struct ProxyPeer {
  std::unique_ptr<Process> proc;
  int port = 0;
  std::string Output() const { return proc ? proc->Output() : std::string(); }
};
// microsocks (SOCKS5); extra arguments such as {"-u", "user", "-P", "password"}.
ProxyPeer StartMicrosocks(const std::string& dir, const std::vector<std::string>& extra = {});
// tinyproxy (HTTP with CONNECT) accepting clients from 127.0.0.1.
ProxyPeer StartTinyproxy(const std::string& dir);

// ---- log capture --------------------------------------------------------------------------------

// Replaces the log sink (and level) while alive and keeps every line.
class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::DEBUG);
  ~LogCapture();
  std::vector<std::string> Lines() const;
  std::string Text() const;

 private:
  class sink;
  std::shared_ptr<sink> sink_;
  std::shared_ptr<log::Sink> prev_;
  log::LogLevel prevLevel_;
};

}  // namespace orv::testutil
