/*
 * Keeps one process-wide record of the kernel release and answers from it whether file opens need
 * a lock. SetRelease parses the text, compares the numbers and stores the outcome, which the other
 * calls read. Until it has run, OpenLock takes no mutex.
 */
#include "sys/kernel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

namespace orv::sys {
namespace {

struct kernelState {
  std::mutex mu;  // guards version
  std::vector<unsigned> version;
  std::atomic<bool> supported{false};
  std::atomic<bool> lockActive{false};
  std::mutex openMu;  // the open lock on old kernels
};

kernelState& kernel() {
  static kernelState k;
  return k;
}

}  // namespace

namespace detail {

// Takes the leading digits and dots and drops trailing zeros: "5.15.0-91-generic" is cut to
// "5.15.0" and gives {5, 15}.
std::vector<unsigned> ParseRelease(std::string_view release) {
  std::size_t end = 0;
  while (end < release.size() && (std::isdigit(static_cast<unsigned char>(release[end])) || release[end] == '.')) end++;
  std::string_view prefix = release.substr(0, end);
  while (!prefix.empty() && prefix.back() == '.') prefix.remove_suffix(1);
  std::vector<unsigned> v;
  std::size_t pos = 0;
  for (;;) {
    auto dot = prefix.find('.', pos);
    std::string_view piece = prefix.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // An empty piece, as in "5..1", or a number too large for unsigned makes the whole release
    // unparsable.
    if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size()) return {};
    v.push_back(n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  while (!v.empty() && v.back() == 0) v.pop_back();
  return v;
}

bool Supported(const std::vector<unsigned>& version) {
  static const unsigned min[] = {2, 6, 23};
  std::size_t n = std::min<std::size_t>(version.size(), 3);
  for (std::size_t i = 0; i < n; i++) {
    if (version[i] != min[i]) return version[i] > min[i];
  }
  // Reached when all compared parts are equal: {2, 6, 23} passes, {2, 6} fails, and so does the
  // empty version of an unparsable release, which therefore turns the lock on.
  return version.size() >= 3;
}

}  // namespace detail

void SetRelease(const std::string& release) {
  auto& k = kernel();
  auto v = detail::ParseRelease(release);
  bool supported = detail::Supported(v);
  {
    std::lock_guard<std::mutex> l(k.mu);
    k.version = v;
  }
  k.supported.store(supported);
  k.lockActive.store(!supported);
}

std::vector<unsigned> KernelVersion() {
  auto& k = kernel();
  std::lock_guard<std::mutex> l(k.mu);
  return k.version;
}

bool KernelSupported() { return kernel().supported.load(); }

std::unique_lock<std::mutex> OpenLock() {
  auto& k = kernel();
  // A default unique_lock owns no mutex, so callers hold and drop the result the same way in both
  // cases.
  if (!k.lockActive.load()) return {};
  return std::unique_lock<std::mutex>(k.openMu);
}

}  // namespace orv::sys
