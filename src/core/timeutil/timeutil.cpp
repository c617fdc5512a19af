/*
 * Supplies tickers, epoch-aligned one-shot timers and random hexadecimal text. NewTicker chooses
 * one of two private Ticker classes by the sign of the period, and ToBoundary turns the arithmetic
 * of NextBoundary into a wait on the process clock. Rand stands apart and draws its bytes from
 * OpenSSL.
 */
#include "core/timeutil/timeutil.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>
#include <vector>

namespace orv::core::timeutil {
namespace {

class clockTicker : public Ticker {
 public:
  explicit clockTicker(Duration period) : t_(clock::NewTicker(period)) {}
  Chan<clock::Time> C() const override { return t_->C(); }
  void Stop() override { t_->Stop(); }

 private:
  std::shared_ptr<clock::Timer> t_;
};

// The ticker of a non-positive period: an open queue that never receives a tick.
class idleTicker : public Ticker {
 public:
  Chan<clock::Time> C() const override { return ch_; }
  void Stop() override {}

 private:
  Chan<clock::Time> ch_{1};
};

}  // namespace

std::shared_ptr<Ticker> NewTicker(Duration period) {
  if (period <= Duration::zero()) return std::make_shared<idleTicker>();
  return std::make_shared<clockTicker>(period);
}

clock::Time NextBoundary(clock::Time t, Duration d) {
  if (d <= Duration::zero()) return t;
  // With d = 60s and t = 1700000000s the remainder is 20s, so the result lies 40s later. The
  // remainder takes the sign of t, so a time before the epoch gives rem <= 0.
  std::int64_t rem = clock::UnixNano(t) % d.count();
  if (rem <= 0) return t;
  return t + std::chrono::duration_cast<clock::Time::duration>(Duration(d.count() - rem));
}

std::shared_ptr<clock::Timer> ToBoundary(Duration d) {
  auto now = clock::Now();
  auto wait = std::chrono::duration_cast<Duration>(NextBoundary(now, d) - now);
  return clock::NewTimer(wait);
}

std::string Rand(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0) {
    // RAND_bytes takes an int length, so a larger n throws instead of being narrowed.
    if (n > static_cast<std::size_t>(INT_MAX) || RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
      throw std::runtime_error("random source failed: " + std::to_string(ERR_get_error()));
    }
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

}  // namespace orv::core::timeutil
