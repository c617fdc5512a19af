/*
 * Parses version texts into a normalised three-number form and orders them. New and NewGeneric
 * both split at dots, check the pieces with parsePart and print the numbers back with %d, which
 * drops leading zeros. Compare works on text: it pads both sides through Padded and compares the
 * strings, so it also accepts a Version that never parsed.
 */
#include "core/version/version.h"

#include <charconv>
#include <optional>
#include <vector>

#include "core/format.h"

namespace orv::core::version {
namespace {

constexpr int maxPart = 9999;

// A whole text as a base-10 number from 0 to 9999 (an optional "+" sign and leading zeros
// allowed, as integer parsing accepts them).
std::optional<int> parsePart(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring p to reach the end rejects trailing characters, so "3-rc1" fails instead of reading
  // as 3.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > maxPart) return std::nullopt;
  return static_cast<int>(v);
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    // Without a dot, substr takes the rest. So "" gives one empty part and "5." gives "5" and "",
    // which parsePart then rejects.
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

Error invalid(std::string_view text) { return Error::New("invalid version string '" + std::string(text) + "'"); }

}  // namespace

Result<Version> New(std::string_view text) {
  auto parts = split(text);
  if (parts.size() != 3) return {Version(), invalid(text)};
  int n[3];
  for (int i = 0; i < 3; i++) {
    auto v = parsePart(parts[static_cast<std::size_t>(i)]);
    if (!v) return {Version(), invalid(text)};
    n[i] = *v;
  }
  return {Version(Sprintf("%d.%d.%d", n[0], n[1], n[2])), Error()};
}

Result<Version> NewGeneric(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) end++;
  std::string_view cut = text.substr(0, end);
  auto parts = split(cut);
  int n[3] = {0, 0, 0};
  // Parts after the third are never parsed: "1.2.3.99999" still gives 1.2.3.
  for (std::size_t i = 0; i < parts.size() && i < 3; i++) {
    auto v = parsePart(parts[i]);
    if (!v) return {Version(), invalid(cut)};
    n[i] = *v;
  }
  return {Version(Sprintf("%d.%d.%d", n[0], n[1], n[2])), Error()};
}

std::string Padded(const Version& v, int width) {
  if (width < 1) width = 4;
  // Read "%d.%d.%d" as far as it goes.
  int n[3] = {0, 0, 0};
  std::string_view s = v.String();
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') break;
      s.remove_prefix(1);
    }
    std::size_t d = 0;
    while (d < s.size() && s[d] >= '0' && s[d] <= '9') d++;
    auto part = parsePart(s.substr(0, d));
    if (!part) break;
    n[i] = *part;
    s.remove_prefix(d);
  }
  // The doubled percent signs survive the first pass: width 4 builds "%04d.%04d.%04d".
  std::string format = Sprintf("%%0%dd.%%0%dd.%%0%dd", width, width, width);
  return Sprintf(format, n[0], n[1], n[2]);
}

int Compare(const Version& a, const Version& b) {
  // Text order equals numeric order because no part exceeds four digits: "0001.0010.0000" sorts
  // above "0001.0009.0000", though "1.10.0" sorts below "1.9.0".
  int c = Padded(a).compare(Padded(b));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace orv::core::version
