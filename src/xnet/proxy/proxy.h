// Proxy dialers: a SOCKS5 client, a per-host dialer that sends some destinations direct, and
// their constructors from a URL or from the environment.
//
//   auto [d, err] = proxy::FromURL(url, proxy::Direct.Get());
//   auto [conn, derr] = d->Dial("tcp", "db1:5432");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/provider.h"
#include "xnet/conn.h"
#include "xnet/ip.h"
#include "xnet/url.h"

namespace orv::xnet::proxy {

// The dialer used when no proxy applies and to reach proxies. A plain dialer at first; NetSetup
// replaces it with its time-out dialer.
extern core::Var<std::shared_ptr<Dialer>> Direct;

// Reads an environment variable (empty when unset); tests replace it.
extern core::Var<std::function<std::string(const std::string&)>> Getenv;

// A SOCKS5 dialer for the proxy at url (schemes "socks5" and "socks"; port 1080 when none is
// given), reached through forward.
core::Result<std::shared_ptr<Dialer>> FromURL(const URL& url, std::shared_ptr<Dialer> forward);

// The SOCKS proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (the first usable one), with the
// exceptions of NO_PROXY/no_proxy; Direct's dialer itself when there is none.
std::shared_ptr<Dialer> FromEnvironment();

// Sends destinations that match its exception lists to bypass and all others to def.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);

  // Adds comma-separated exceptions: "10.0.0.0/8", "192.168.1.1", "*.example.com", "db1".
  void AddFromString(std::string_view text);
  void AddNetwork(const IPNet& net) { bypassNetworks_.push_back(net); }
  void AddIP(const IP& ip) { bypassIPs_.push_back(ip); }
  // zone: a domain suffix such as ".example.com" (a leading "." is added when missing).
  void AddZone(std::string zone);
  void AddHost(std::string host) { bypassHosts_.push_back(std::move(host)); }

  core::Result<ConnPtr> Dial(std::string_view network, std::string_view address) override;

  // The dialer a host goes to.
  Dialer* DialerFor(std::string_view host) const;

 private:
  std::shared_ptr<Dialer> def_, bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// The SOCKS5 client (CONNECT only, optional username/password authentication).
class socks5 : public Dialer {
 public:
  socks5(std::string addr, std::string user, std::string password, std::shared_ptr<Dialer> forward);

  core::Result<ConnPtr> Dial(std::string_view network, std::string_view address) override;

  const std::string& Addr() const { return addr_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::shared_ptr<Dialer>& Forward() const { return forward_; }

  // Limit of the whole handshake on a connection to the proxy.
  static constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

 private:
  core::Error connect(Conn& conn, std::string_view target);

  std::string user_, password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

}  // namespace orv::xnet::proxy
