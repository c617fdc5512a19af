// IP addresses and networks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::xnet {

// An IPv4 address in 4 bytes or an IPv6 address in 16 bytes.
struct IP {
  std::uint8_t len = 0;  // 4 or 16
  std::array<std::uint8_t, 16> b{};

  static IP V4(std::uint8_t a, std::uint8_t b2, std::uint8_t c, std::uint8_t d);
  // The 4-byte form of an IPv4 or IPv4-mapped address, else nullopt.
  std::optional<IP> To4() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  IP To16() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // Same address, whatever the form.
  bool Equal(const IP& o) const;
  // Canonical text: dotted decimal for IPv4 (and IPv4-mapped), RFC 5952 for IPv6.
  std::string String() const;
};

// A literal IPv4 or IPv6 address (no zone, no brackets); the result is in 16-byte form for IPv6
// and 4-byte form for IPv4 text.
std::optional<IP> ParseIP(std::string_view s);

struct IPNet {
  IP ip;  // masked network address
  int bits = 0;
  bool Contains(const IP& addr) const;
};

// "10.0.0.0/8", "fd00::/8".
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace orv::xnet
