// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::core {

// The pieces of s between the separators, empty pieces kept: "a,,b" gives {"a", "", "b"} and ""
// gives {""}. An empty separator gives s as one piece.
inline std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) return {std::string(s)};
  for (;;) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

}  // namespace orv::core
