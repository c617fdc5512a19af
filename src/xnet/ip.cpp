#include "xnet/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/format.h"

namespace orv::xnet {

namespace {
constexpr std::uint8_t v4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IP IP::V4(std::uint8_t a, std::uint8_t b2, std::uint8_t c, std::uint8_t d) {
  IP ip;
  ip.len = 4;
  ip.b[0] = a;
  ip.b[1] = b2;
  ip.b[2] = c;
  ip.b[3] = d;
  return ip;
}

std::optional<IP> IP::To4() const {
  if (len == 4) return *this;
  if (len == 16 && std::memcmp(b.data(), v4Prefix, 12) == 0) return V4(b[12], b[13], b[14], b[15]);
  return std::nullopt;
}

IP IP::To16() const {
  if (len == 16) return *this;
  IP ip;
  ip.len = 16;
  std::memcpy(ip.b.data(), v4Prefix, 12);
  std::memcpy(ip.b.data() + 12, b.data(), 4);
  return ip;
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return v4->b[0] == 127;
  if (len != 16) return false;
  for (int i = 0; i < 15; i++) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool IP::IsUnspecified() const {
  if (len == 0) return false;
  auto s = To16();
  for (auto x : s.b) {
    if (x != 0) return false;
  }
  return true;
}

bool IP::Equal(const IP& o) const {
  if (len == 0 || o.len == 0) return false;
  return To16().b == o.To16().b;
}

std::string IP::String() const {
  if (len == 0) return "<nil>";
  if (auto v4 = To4()) return core::Sprintf("%d.%d.%d.%d", v4->b[0], v4->b[1], v4->b[2], v4->b[3]);
  // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (b[2 * i] == 0 && b[2 * i + 1] == 0) {
      int j = i;
      while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) j++;
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    } else {
      i++;
    }
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += core::Sprintf("%x", (b[2 * i] << 8) | b[2 * i + 1]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string z(s);
  IP ip;
  if (z.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, z.c_str(), &a) != 1) return std::nullopt;
    ip.len = 4;
    std::memcpy(ip.b.data(), &a, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, z.c_str(), &a6) != 1) return std::nullopt;
  ip.len = 16;
  std::memcpy(ip.b.data(), &a6, 16);
  return ip;
}

bool IPNet::Contains(const IP& addr) const {
  IP a = addr;
  IP n = ip;
  if (n.len == 4) {
    auto v4 = addr.To4();
    if (!v4) return false;
    a = *v4;
  } else if (addr.len == 4) {
    return false;
  }
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; i++) {
    if (a.b[i] != n.b[i]) return false;
  }
  if (rest > 0) {
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((a.b[full] & mask) != (n.b[full] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  auto bitsText = s.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int maxBits = ip->len * 8;
  if (bits > maxBits) return std::nullopt;
  IPNet n;
  n.ip = *ip;
  n.bits = bits;
  int full = bits / 8, rest = bits % 8;
  for (int i = full; i < ip->len; i++) {
    if (i == full && rest > 0) {
      n.ip.b[i] &= static_cast<std::uint8_t>(0xff << (8 - rest));
    } else {
      n.ip.b[i] = 0;
    }
  }
  return n;
}

}  // namespace orv::xnet
