#include "xnet/proxy/proxy.h"

#include <cstdlib>

#include "core/format.h"

namespace orv::xnet::proxy {

namespace {

// Dials with the platform's defaults: no time limit of our own, no read/write limit.
class plainDialer : public Dialer {
 public:
  core::Result<ConnPtr> Dial(std::string_view network, std::string_view address) override {
    return xnet::Dial(nullptr, network, address, core::Duration::zero(), core::Duration::zero());
  }
};

std::string realGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string_view trim(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

core::Var<std::shared_ptr<Dialer>> Direct{std::make_shared<plainDialer>()};
core::Var<std::function<std::string(const std::string&)>> Getenv{realGetenv};

// ---------------------------------------------------------------------------------------------

core::Result<std::shared_ptr<Dialer>> FromURL(const URL& url, std::shared_ptr<Dialer> forward) {
  if (url.host.empty() || url.scheme.empty()) return {nullptr, core::Error::New("proxy: invalid URL")};
  std::string user, password;
  if (url.user) {
    user = *url.user;
    if (url.password) password = *url.password;
  }
  std::string hostPart = url.host;
  auto [hp, err] = SplitHostPort(hostPart);
  if (err) {
    auto [hp2, err2] = SplitHostPort(hostPart + ":1080");
    if (err2) return {nullptr, core::Error::New("proxy: invalid Host " + hostPart)};
    hostPart += ":1080";
  } else {
    const std::string& port = hp.second;
    bool ok = allDigits(port) && port.size() <= 5 && std::atoi(port.c_str()) >= 1 && std::atoi(port.c_str()) <= 65535;
    if (!ok) return {nullptr, core::Error::New("proxy: invalid port in " + hostPart)};
  }
  if (url.scheme == "socks5" || url.scheme == "socks") {
    return {std::make_shared<socks5>(hostPart, user, password, std::move(forward)), {}};
  }
  return {nullptr, core::Error::New("proxy: unknown scheme: " + url.scheme)};
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string v = Getenv(std::string(name));
    if (v.empty()) continue;
    if (v.find("://") == std::string::npos) v = "socks://" + v;
    auto [u, perr] = ParseURL(v);
    if (perr) continue;
    auto [d, err] = FromURL(u, Direct.Get());
    if (err) continue;
    std::string noProxy = Getenv(std::string("NO_PROXY"));
    if (noProxy.empty()) noProxy = Getenv(std::string("no_proxy"));
    if (noProxy.empty()) return d;
    auto perHost = std::make_shared<PerHost>(d, Direct.Get());
    perHost->AddFromString(noProxy);
    return perHost;
  }
  return Direct.Get();
}

// ---------------------------------------------------------------------------------------------

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

void PerHost::AddZone(std::string zone) {
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  if (zone.empty() || zone[0] != '.') zone = "." + zone;
  bypassZones_.push_back(std::move(zone));
}

void PerHost::AddFromString(std::string_view text) {
  while (true) {
    auto comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      if (entry.find('/') != std::string_view::npos) {
        if (auto net = ParseCIDR(entry)) AddNetwork(*net);
      } else if (auto ip = ParseIP(entry)) {
        AddIP(*ip);
      } else if (entry.substr(0, 2) == "*.") {
        AddZone(std::string(entry.substr(1)));
      } else {
        if (entry.back() == '.') entry.remove_suffix(1);
        AddHost(std::string(entry));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

Dialer* PerHost::DialerFor(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : bypassNetworks_) {
      if (n.Contains(*ip)) return bypass_.get();
    }
    for (const auto& b : bypassIPs_) {
      if (b.Equal(*ip)) return bypass_.get();
    }
    return def_.get();
  }
  for (const auto& zone : bypassZones_) {
    if (host.size() >= zone.size() && host.substr(host.size() - zone.size()) == zone) return bypass_.get();
    if (host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  for (const auto& h : bypassHosts_) {
    if (h == host) return bypass_.get();
  }
  return def_.get();
}

core::Result<ConnPtr> PerHost::Dial(std::string_view network, std::string_view address) {
  auto [hp, err] = SplitHostPort(address);
  if (err) return {nullptr, err};
  return DialerFor(hp.first)->Dial(network, address);
}

// ---------------------------------------------------------------------------------------------

socks5::socks5(std::string addr, std::string user, std::string password, std::shared_ptr<Dialer> forward)
    : user_(std::move(user)), password_(std::move(password)), addr_(std::move(addr)), forward_(std::move(forward)) {}

core::Result<ConnPtr> socks5::Dial(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return {nullptr, core::Error::New("proxy: no support for SOCKS5 proxy connections of type " + std::string(network))};
  }
  auto [conn, err] = forward_->Dial(network_, addr_);
  if (err) return {nullptr, err};
  // A proxy that stops answering must not hold the caller forever.
  conn->SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  if (auto cerr = connect(*conn, address)) {
    conn->Close();
    return {nullptr, cerr};
  }
  conn->SetDeadline(std::nullopt);
  return {std::move(conn), core::Error()};
}

core::Error socks5::connect(Conn& conn, std::string_view target) {
  auto [hp, err] = SplitHostPort(target);
  if (err) return err;
  const std::string& host = hp.first;
  const std::string& portText = hp.second;

  // The port as a signed decimal number, as the usual integer parser reads it.
  std::string_view digits = portText;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits) || digits.size() > 18) return core::Error::New("proxy: failed to parse port number: " + portText);
  long long port = std::atoll(std::string(digits).c_str());
  if (negative) port = -port;
  if (port < 1 || port > 0xffff) return core::Error::New("proxy: port number out of range: " + portText);

  const std::string& a = addr_;
  std::string buf;
  buf += '\x05';
  if (!user_.empty() && user_.size() < 256 && password_.size() < 256) {
    buf += std::string("\x02\x00\x02", 3);
  } else {
    buf += std::string("\x01\x00", 2);
  }
  if (auto e = conn.Write(buf)) return core::Errorf("proxy: failed to write greeting to SOCKS5 proxy at %s: %s", a, e);
  unsigned char reply[4];
  if (auto e = conn.ReadFull(reply, 2)) {
    return core::Errorf("proxy: failed to read greeting from SOCKS5 proxy at %s: %s", a, e);
  }
  if (reply[0] != 5) return core::Errorf("proxy: SOCKS5 proxy at %s has unexpected version %d", a, reply[0]);
  if (reply[1] == 0xff) return core::Errorf("proxy: SOCKS5 proxy at %s requires authentication", a);

  if (reply[1] == 2) {
    buf.clear();
    buf += '\x01';
    buf += static_cast<char>(static_cast<unsigned char>(user_.size()));
    buf += user_;
    buf += static_cast<char>(static_cast<unsigned char>(password_.size()));
    buf += password_;
    if (auto e = conn.Write(buf)) {
      return core::Errorf("proxy: failed to write authentication request to SOCKS5 proxy at %s: %s", a, e);
    }
    if (auto e = conn.ReadFull(reply, 2)) {
      return core::Errorf("proxy: failed to read authentication reply from SOCKS5 proxy at %s: %s", a, e);
    }
    if (reply[1] != 0) return core::Errorf("proxy: SOCKS5 proxy at %s rejected username/password", a);
  }

  buf.assign("\x05\x01\x00", 3);
  if (auto ip = ParseIP(host)) {
    if (auto v4 = ip->To4()) {
      buf += '\x01';
      buf.append(reinterpret_cast<const char*>(v4->b.data()), 4);
    } else {
      buf += '\x04';
      buf.append(reinterpret_cast<const char*>(ip->b.data()), 16);
    }
  } else {
    if (host.size() > 255) return core::Error::New("proxy: destination hostname too long: " + host);
    buf += '\x03';
    buf += static_cast<char>(static_cast<unsigned char>(host.size()));
    buf += host;
  }
  buf += static_cast<char>((port >> 8) & 0xff);
  buf += static_cast<char>(port & 0xff);
  if (auto e = conn.Write(buf)) {
    return core::Errorf("proxy: failed to write connect request to SOCKS5 proxy at %s: %s", a, e);
  }
  if (auto e = conn.ReadFull(reply, 4)) {
    return core::Errorf("proxy: failed to read connect reply from SOCKS5 proxy at %s: %s", a, e);
  }
  static const char* reasons[] = {"",
                                  "general failure",
                                  "connection forbidden",
                                  "network unreachable",
                                  "host unreachable",
                                  "connection refused",
                                  "TTL expired",
                                  "command not supported",
                                  "address type not supported"};
  if (reply[1] != 0) {
    const char* why = reply[1] <= 8 ? reasons[reply[1]] : "unknown error";
    return core::Errorf("proxy: SOCKS5 proxy at %s failed to connect: %s", a, why);
  }

  std::size_t skip = 0;
  switch (reply[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      unsigned char len = 0;
      if (auto e = conn.ReadFull(&len, 1)) {
        return core::Errorf("proxy: failed to read domain length from SOCKS5 proxy at %s: %s", a, e);
      }
      skip = len;
      break;
    }
    default:
      return core::Errorf("proxy: got unknown address type %d from SOCKS5 proxy at %s", reply[3], a);
  }
  char discard[256];
  if (skip > 0) {
    if (auto e = conn.ReadFull(discard, skip)) {
      return core::Errorf("proxy: failed to read address from SOCKS5 proxy at %s: %s", a, e);
    }
  }
  if (auto e = conn.ReadFull(discard, 2)) {
    return core::Errorf("proxy: failed to read port from SOCKS5 proxy at %s: %s", a, e);
  }
  return {};
}

}  // namespace orv::xnet::proxy
