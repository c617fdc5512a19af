/*
 * Converts durations to text such as 1h2m3.5s and back. Formatting fills a buffer from its right
 * end, smallest unit first, while parsing adds up number and unit pairs from the left. Both work
 * on an unsigned magnitude with the sign held apart, so the lowest 64-bit value, whose magnitude
 * has no positive counterpart, can be converted in both directions.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/format.h"

namespace orv::core {
namespace {

// Writes the fraction of v (prec decimal digits) into buf ending at w, dropping trailing zeros.
// Returns the new w and v without the fraction.
int fmtFrac(char* buf, int w, std::uint64_t v, int prec, std::uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Turns on at the first nonzero digit from the right. For v = 1500 and prec 3 this writes .5
    // and leaves 1; a fraction of zeros writes no point either.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

int fmtInt(char* buf, int w, std::uint64_t v) {
  // The loop below would write nothing for zero, yet one hour has to read 1h0m0s.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives 2^63 for the lowest value, where negating n would
  // overflow.
  if (neg) u = ~u + 1;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, u);
    w = fmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // For 3723500000000 ns this writes .5 and leaves 3723 seconds, which then split into 3s, 2m
    // and 1h. Hours are not folded into days.
    w = fmtFrac(buf, w, u, 9, u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Result<Duration>{Duration{}, Errorf("time: invalid duration %s", Quote(orig))}; };
  std::string_view s = orig;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return {Duration{0}, Error()};
  if (s.empty()) return invalid();
  // The magnitude of the lowest value, 2^63. A positive result must stay one below it, which is
  // checked at the end.
  constexpr std::uint64_t kMax = 1ULL << 63;
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag stays set because v may wrap on later digits and look small again.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool ovf = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!ovf) {
          if (f > (std::numeric_limits<std::uint64_t>::max() / 10) - 10) {
            ovf = true;  // further digits cannot matter
          } else {
            f = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
            // scale grows in step with f, so f / scale remains the fraction even when further
            // digits are ignored.
            scale *= 10;
          }
        }
        i++;
      }
      post = i != 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return {Duration{}, Errorf("time: missing unit in duration %s", Quote(orig))};
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return {Duration{}, Errorf("time: unknown unit %s in duration %s", Quote(u), Quote(orig))};
    }
    // Dividing the limit avoids a multiplication that could wrap past the check.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale 10, so half an hour, 1800000000000 ns, is added. The cast drops
      // any part of a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Subtracting 1 before the cast and again after it reaches the lowest value without overflow.
  // For -0s, d - 1 wraps, casts to -1, and the result is 0.
  if (neg) return {Duration{-static_cast<std::int64_t>(d - 1) - 1}, Error()};
  if (d > kMax - 1) return invalid();
  return {Duration{static_cast<std::int64_t>(d)}, Error()};
}

}  // namespace orv::core
