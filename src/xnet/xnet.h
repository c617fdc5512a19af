// The agent's network layer: the process-wide HTTP transport and client with the agent's proxy
// mode, certificate policy and time-outs; the time-out dialer; bind strings; the crash handler.
//
//   if (auto err = xnet::NetSetup(opts.ProxyURI(), opts.OverrideOsCerts(), opts.SkipCerts())) {
//     ... "bad proxy: %s" ...
//   }
//   auto [resp, err] = xnet::DefaultClient()->Do(req);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/provider.h"
#include "xnet/conn.h"
#include "xnet/http.h"
#include "xnet/ip.h"
#include "xnet/url.h"

namespace orv::xnet {

// Network settings, filled from the options proxy-uri, override-os-certs and skip-certs; the
// time-outs are fixed values that tests may shorten.
struct Settings {
  std::string proxyURI;
  bool overrideOsCerts = false;
  bool skipCerts = false;

  core::Duration dialTimeout = std::chrono::seconds(30);
  core::Duration tlsHandshakeTimeout = std::chrono::seconds(15);
  core::Duration responseHeaderTimeout = std::chrono::seconds(30);
  core::Duration idleConnTimeout = std::chrono::seconds(180);
  core::Duration clientTimeout = std::chrono::seconds(60);
};

// The read/write time-out given to every dial (0: none).
extern core::Var<core::Duration> ReadWriteTimeout;

// Sets up the process-wide transport, the shared HTTP client and the direct dialer. proxyURI is
// empty (no proxy), "auto" (the environment), an http/https proxy URL or a socks/socks5 URL.
// Errors: "unknown scheme X", a URL parse error, or a proxy URL error.
core::Error NetSetup(const Settings& s);
core::Error NetSetup(std::string_view proxyURI, bool overrideOsCerts, bool skipCerts);

// Dials with a fixed connect time-out and the current ReadWriteTimeout.
class timeoutCapableDialer : public Dialer {
 public:
  explicit timeoutCapableDialer(core::Duration dialTimeout) : dialTimeout_(dialTimeout) {}
  core::Result<ConnPtr> Dial(std::string_view network, std::string_view address) override;
  core::Duration DialTimeout() const { return dialTimeout_; }

 private:
  core::Duration dialTimeout_;
};

// The built-in root certificates (PEM certificate blocks) trusted instead of the system's under
// override-os-certs. Tests may replace the text.
extern core::Var<std::string_view> BuiltinRoots;
// The number of certificates that parse in a PEM text.
int CountPEMCertificates(std::string_view pem);
// The built-in roots, checked once: a bundle without any certificate stops the program with
// "invalid PEM".
std::shared_ptr<const std::string> LoadBuiltinRoots();

// ---- bind strings -------------------------------------------------------------------------------

// The address of "a.b.c.d", "v6" or "[v6]"; IPv4 and IPv4-mapped addresses in 4-byte form.
std::optional<IP> GetIP(std::string_view text);
// The canonical text of GetIP's result, or empty.
std::string GetIPStr(std::string_view text);
// (canonical address, port) of "ip:port", "[v6]:port" or "v6:port"; ("", 0) when it does not parse.
std::pair<std::string, int> GetIPandPortStr(std::string_view text);
// "a.b.c.d:port" or "[v6]:port"; "0:port" is "[::]:port"; empty when it does not parse.
std::string GetBindStr(std::string_view text);
// (host, port) of "host:port" or "[host]:port" without resolving the host; ("", 0) on failure.
std::pair<std::string, int> SplitHostAndPort(std::string_view text);
// GetBindStr's result alone, or one bind string per resolved address of the host; empty on failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// Resolves a host name to address texts in the resolver's order.
extern core::Var<std::function<core::Result<std::vector<std::string>>(const std::string&)>> LookupHost;

// ---- crash handler ------------------------------------------------------------------------------

// The main routine's last exit action. Called inside a catch handler (with an exception in
// flight) it logs "PANIC: <what> <stack>" as a fatal line and ends the process with status 125; a
// watchdog ends it with status 125 after PanicWatchdogDelay should logging hang. Without an
// exception it does nothing.
//
//   int main() { try { return run(); } catch (...) { xnet::CatchPanic(); } }
void CatchPanic();
extern core::Var<core::Duration> PanicWatchdogDelay;

}  // namespace orv::xnet
